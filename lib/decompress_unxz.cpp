// xz front-end over liblzma's stream decoder, which verifies the integrity
// check every block and the index carry.
#include <kovra/decompress/unxz.h>
#include <kovra/slab.h>

#include <stddef.h>
#include <stdint.h>
#include <lzma.h>

namespace {

constexpr size_t XZ_IOBUF_SIZE = 4096;
constexpr uint64_t XZ_DICT_LIMIT = (uint64_t(1) << 32) - 1;

void *xz_alloc(void *, size_t nmemb, size_t size)
{
    if (size && nmemb > ~size_t(0) / size)
        return nullptr;
    return kvmalloc(nmemb * size, GFP_KERNEL);
}

void xz_free(void *, void *ptr)
{
    kvfree(ptr);
}

const lzma_allocator xz_allocator = {xz_alloc, xz_free, nullptr};

void report(decompress_error_fn error, const char *msg)
{
    if (error)
        error(msg);
}

struct xz_buffers {
    lzma_stream strm = LZMA_STREAM_INIT;
    unsigned char *in = nullptr;
    unsigned char *out = nullptr;
    ~xz_buffers()
    {
        lzma_end(&strm);
        kfree(in);
        kfree(out);
    }
};

int xz_result(lzma_ret ret, decompress_error_fn error)
{
    switch (ret) {
    case LZMA_STREAM_END:
        return 0;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        report(error, "XZ decompressor ran out of memory");
        break;
    case LZMA_FORMAT_ERROR:
        report(error, "Input is not in the XZ format (wrong magic bytes)");
        break;
    case LZMA_OPTIONS_ERROR:
        report(error, "Input was encoded with settings that are not supported by this XZ decoder");
        break;
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR:
        report(error, "XZ-compressed data is corrupt");
        break;
    default:
        report(error, "Bug in the XZ decompressor");
        break;
    }
    return -1;
}

} // namespace

int unxz(unsigned char *in, long in_size, decompress_fill_fn fill, decompress_flush_fn flush,
         unsigned char *out, long *in_used, decompress_error_fn error)
{
    xz_buffers b;
    lzma_stream *strm = &b.strm;
    const bool single_call = !fill && !flush;
    long used = 0;

    if (in_used)
        *in_used = 0;
    strm->allocator = &xz_allocator;
    if (lzma_stream_decoder(strm, single_call ? UINT64_MAX : XZ_DICT_LIMIT, 0) != LZMA_OK) {
        report(error, "XZ decompressor ran out of memory");
        return -1;
    }

    if (flush) {
        b.out = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (!b.out) {
            report(error, "XZ decompressor ran out of memory");
            return -1;
        }
        strm->next_out = b.out;
        strm->avail_out = XZ_IOBUF_SIZE;
    } else {
        strm->next_out = out;
        strm->avail_out = ~uintptr_t(0) - uintptr_t(out);
    }
    unsigned char *in_buf = in;
    if (!in) {
        b.in = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (!b.in) {
            report(error, "XZ decompressor ran out of memory");
            return -1;
        }
        in_buf = b.in;
        in_size = 0;
    }
    strm->next_in = in_buf;
    strm->avail_in = in_size > 0 ? size_t(in_size) : 0;

    // Without fill the whole input is present; with it, the end of input is
    // only known once fill reports it.
    lzma_action action = fill ? LZMA_RUN : LZMA_FINISH;
    lzma_ret ret;
    do {
        if (strm->avail_in == 0 && fill) {
            used += long(strm->next_in - in_buf);
            long n = fill(in_buf, XZ_IOBUF_SIZE);
            if (n < 0) {
                ret = LZMA_BUF_ERROR;
                break;
            }
            if (n == 0)
                action = LZMA_FINISH;
            strm->next_in = in_buf;
            strm->avail_in = size_t(n);
        }
        ret = lzma_code(strm, action);
        if (flush && (strm->avail_out == 0 || ret != LZMA_OK)) {
            long n = long(strm->next_out - b.out);
            if (n && flush(b.out, (unsigned long)n) != n)
                ret = LZMA_BUF_ERROR;
            strm->next_out = b.out;
            strm->avail_out = XZ_IOBUF_SIZE;
        }
    } while (ret == LZMA_OK);

    used += long(strm->next_in - in_buf);
    if (in_used)
        *in_used = used;
    return xz_result(ret, error);
}
