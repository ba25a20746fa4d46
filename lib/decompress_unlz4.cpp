// Front-end for the legacy LZ4 frame: a magic, then chunks of one LZ4 block
// each, prefixed by their compressed size. The format carries no checksum;
// damage is only caught where it breaks a block.
#include <kovra/decompress/unlz4.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include <lz4.h>

namespace {

constexpr u32 ARCHIVE_MAGICNUMBER = 0x184C2102;
constexpr long LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE = 8 << 20;
constexpr long LZ4_CHUNK_IN_SIZE = LZ4_COMPRESSBOUND(LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE);
static_assert(LZ4_CHUNK_IN_SIZE == 8421520);

u32 get_le32(const unsigned char *p)
{
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

void report(decompress_error_fn error, const char *msg)
{
    if (error)
        error(msg);
}

struct lz4_buffers {
    unsigned char *outp = nullptr;
    unsigned char *inp = nullptr;
    bool own_out = false;
    bool own_in = false;
    ~lz4_buffers()
    {
        if (own_out)
            kvfree(outp);
        if (own_in)
            kvfree(inp);
    }
};

// fill may deliver less than asked: keep asking until the bytes are there
// or the input ends.
long fill_exact(decompress_fill_fn fill, unsigned char *buf, long want)
{
    long have = 0;
    while (have < want) {
        long n = fill(buf + have, (unsigned long)(want - have));
        if (n <= 0)
            break;
        have += n;
    }
    return have;
}

} // namespace

int unlz4(unsigned char *input, long in_len, decompress_fill_fn fill,
          decompress_flush_fn flush, unsigned char *output, long *posp,
          decompress_error_fn error)
{
    lz4_buffers b;
    long size = in_len;
    long dest_len = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE;
    long pos = 0;
    unsigned char *inp;

    if (!output && !flush) {
        report(error, "NULL output pointer and no flush function provided");
        return -1;
    }
    // Blocks are decoded into a chunk buffer of our own even when the caller
    // gave one: the block decoder may write scratch bytes up to the capacity
    // it is told, and the caller's buffer ends where its data ends.
    b.outp = static_cast<unsigned char *>(kvmalloc(size_t(dest_len), GFP_KERNEL));
    b.own_out = true;
    if (!b.outp) {
        report(error, "Could not allocate output buffer");
        return -1;
    }
    unsigned char *outp = b.outp;

    if (input && fill) {
        report(error, "Both input pointer and fill function provided,");
        return -1;
    } else if (input) {
        inp = input;
    } else if (!fill) {
        report(error, "NULL input pointer and missing fill function");
        return -1;
    } else {
        b.inp = static_cast<unsigned char *>(kvmalloc(size_t(LZ4_CHUNK_IN_SIZE), GFP_KERNEL));
        b.own_in = true;
        if (!b.inp) {
            report(error, "Could not allocate input buffer");
            return -1;
        }
        inp = b.inp;
    }

    if (posp)
        *posp = 0;

    if (fill) {
        size = fill_exact(fill, inp, 4);
        if (size < 4) {
            report(error, "data corrupted");
            return -1;
        }
    } else if (size < 4) {
        report(error, "data corrupted");
        return -1;
    }
    if (get_le32(inp) != ARCHIVE_MAGICNUMBER) {
        report(error, "invalid header");
        return -1;
    }
    pos += 4;
    if (posp)
        *posp = pos;
    if (!fill) {
        inp += 4;
        size -= 4;
    }

    for (;;) {
        if (fill) {
            size = fill_exact(fill, inp, 4);
            if (size == 0)
                break;
            if (size < 4) {
                report(error, "data corrupted");
                return -1;
            }
        } else if (size == 0) {
            break;
        } else if (size < 4) {
            // Fewer bytes than a size field: the padding that follows an
            // archive, the end of the stream.
            break;
        }
        u32 chunksize = get_le32(inp);
        if (chunksize == ARCHIVE_MAGICNUMBER) {
            if (!fill) {
                inp += 4;
                size -= 4;
            }
            pos += 4;
            if (posp)
                *posp = pos;
            continue;
        }
        if (!fill && chunksize == 0)
            break;
        pos += 4;
        if (posp)
            *posp = pos;

        if (fill) {
            if (chunksize > (u32)LZ4_CHUNK_IN_SIZE) {
                report(error, "chunk length is longer than allocated");
                return -1;
            }
            size = fill_exact(fill, inp, long(chunksize));
            if (size < (long)chunksize) {
                report(error, "data corrupted");
                return -1;
            }
        } else {
            inp += 4;
            size -= 4;
            if (chunksize > (unsigned long)size) {
                report(error, "data corrupted");
                return -1;
            }
        }

        int ret = LZ4_decompress_safe(reinterpret_cast<const char *>(inp),
                                      reinterpret_cast<char *>(outp), int(chunksize),
                                      int(dest_len));
        if (ret < 0) {
            report(error, "Decoding failed");
            return ret;
        }
        if (flush) {
            if (flush(outp, (unsigned long)ret) != ret)
                return -1;
        } else {
            memcpy(output, outp, size_t(ret));
            output += ret;
        }
        pos += chunksize;
        if (posp)
            *posp = pos;

        if (!fill) {
            size -= chunksize;
            if (size == 0)
                break;
            inp += chunksize;
        }
    }
    return 0;
}
