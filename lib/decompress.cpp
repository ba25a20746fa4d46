// Picks a decompressor by the two magic bytes at the start of an image.
#include <kovra/decompress/bunzip2.h>
#include <kovra/decompress/generic.h>
#include <kovra/decompress/inflate.h>
#include <kovra/decompress/unlz4.h>
#include <kovra/decompress/unlzma.h>
#include <kovra/decompress/unlzo.h>
#include <kovra/decompress/unxz.h>
#include <kovra/decompress/unzstd.h>
#include <kovra/printk.h>

namespace {

struct compress_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn decompressor;
};

constexpr compress_format compressed_formats[] = {
    {{0x1f, 0x8b}, "gzip", gunzip},
    {{0x1f, 0x9e}, "gzip", gunzip},
    {{0x42, 0x5a}, "bzip2", bunzip2},
    {{0x5d, 0x00}, "lzma", unlzma},
    {{0xfd, 0x37}, "xz", unxz},
    {{0x89, 0x4c}, "lzo", unlzo},
    {{0x02, 0x21}, "lz4", unlz4},
    {{0x28, 0xb5}, "zstd", unzstd},
    {{0, 0}, nullptr, nullptr},
};

} // namespace

decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
    if (len < 2) {
        if (name)
            *name = nullptr;
        return nullptr;
    }
    pr_debug("Compressed data magic: %#.2x %#.2x\n", inbuf[0], inbuf[1]);
    const compress_format *cf = compressed_formats;
    for (; cf->name; cf++)
        if (cf->magic[0] == inbuf[0] && cf->magic[1] == inbuf[1])
            break;
    if (name)
        *name = cf->name;
    return cf->decompressor;
}
