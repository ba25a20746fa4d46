// zstd front-end. The library checks each frame's content size and, when
// the frame carries one, its checksum.
#include <kovra/decompress/unzstd.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include <stddef.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

constexpr size_t ZSTD_IOBUF_SIZE = 128 * 1024;
// The largest window a stream may ask for: the library's own default limit
// for decoders, which is what the host's compressor stays within unless told
// otherwise.
constexpr unsigned long long ZSTD_WINDOWSIZE_MAX = 1ULL << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

void report(decompress_error_fn error, const char *msg)
{
    if (error)
        error(msg);
}

// Maps a library result to -1 with a message when it is an error, else 0.
int handle_zstd_error(size_t ret, decompress_error_fn error)
{
    if (!ZSTD_isError(ret))
        return 0;
    switch (ZSTD_getErrorCode(ret)) {
    case ZSTD_error_memory_allocation:
        report(error, "ZSTD decompressor ran out of memory");
        break;
    case ZSTD_error_prefix_unknown:
        report(error, "Input is not in the ZSTD format (wrong magic bytes)");
        break;
    case ZSTD_error_dstSize_tooSmall:
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
        report(error, "ZSTD-compressed data is corrupt");
        break;
    default:
        report(error, "ZSTD-compressed data is probably corrupt");
        break;
    }
    return -1;
}

struct zstd_buffers {
    void *wksp = nullptr;
    unsigned char *in = nullptr;
    unsigned char *out = nullptr;
    ~zstd_buffers()
    {
        kvfree(wksp);
        kvfree(in);
        kvfree(out);
    }
};

int decompress_single(const unsigned char *in_buf, long in_len, unsigned char *out_buf,
                      unsigned long long content_size, long *in_pos,
                      decompress_error_fn error)
{
    zstd_buffers b;
    size_t wksp_size = ZSTD_estimateDCtxSize();
    b.wksp = kvmalloc(wksp_size, GFP_KERNEL);
    ZSTD_DCtx *dctx = b.wksp ? ZSTD_initStaticDCtx(b.wksp, wksp_size) : nullptr;
    if (!dctx) {
        report(error, "Out of memory while allocating zstd_dctx");
        return -1;
    }
    size_t in_size = in_len > 0 ? size_t(in_len) : 0;
    size_t frame = ZSTD_findFrameCompressedSize(in_buf, in_size);
    if (handle_zstd_error(frame, error))
        return -1;
    size_t ret = ZSTD_decompressDCtx(dctx, out_buf, size_t(content_size), in_buf, frame);
    if (handle_zstd_error(ret, error))
        return -1;
    if (in_pos)
        *in_pos = long(frame);
    return 0;
}

} // namespace

int unzstd(unsigned char *in_buf, long in_len, decompress_fill_fn fill,
           decompress_flush_fn flush, unsigned char *out_buf, long *in_pos,
           decompress_error_fn error)
{
    // In one call only when the frame states its size: the library's fast
    // paths may write scratch bytes anywhere within the capacity they are
    // given, and the caller's buffer ends where the data ends.
    if (!fill && !flush && in_len > 0) {
        unsigned long long size = ZSTD_getFrameContentSize(in_buf, size_t(in_len));
        if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR)
            return decompress_single(in_buf, in_len, out_buf, size, in_pos, error);
    }

    // Otherwise stream through a chunk buffer of our own, handed to flush or
    // copied to the caller's buffer.
    zstd_buffers b;
    if (!in_buf) {
        b.in = static_cast<unsigned char *>(kvmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL));
        if (!b.in) {
            report(error, "Out of memory while allocating input buffer");
            return -1;
        }
        in_buf = b.in;
        in_len = 0;
    }
    if (fill) {
        in_len = fill(in_buf, ZSTD_IOBUF_SIZE);
        if (in_len < 0) {
            report(error, "ZSTD-compressed data is truncated");
            return -1;
        }
    }
    if (in_len < 0)
        in_len = 0;
    b.out = static_cast<unsigned char *>(kvmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL));
    if (!b.out) {
        report(error, "Out of memory while allocating output buffer");
        return -1;
    }

    ZSTD_frameHeader header;
    size_t ret = ZSTD_getFrameHeader(&header, in_buf, size_t(in_len));
    if (handle_zstd_error(ret, error))
        return -1;
    if (ret > 0) {
        report(error, "ZSTD-compressed data has an incomplete frame header");
        return -1;
    }
    if (header.windowSize > ZSTD_WINDOWSIZE_MAX) {
        report(error, "ZSTD-compressed data has too large a window size");
        return -1;
    }

    size_t wksp_size = ZSTD_estimateDStreamSize(size_t(header.windowSize));
    b.wksp = kvmalloc(wksp_size, GFP_KERNEL);
    ZSTD_DStream *dstream = b.wksp ? ZSTD_initStaticDStream(b.wksp, wksp_size) : nullptr;
    if (!dstream) {
        report(error, "Out of memory while allocating ZSTD_DStream");
        return -1;
    }

    ZSTD_inBuffer in = {in_buf, size_t(in_len), 0};
    ZSTD_outBuffer out = {b.out, ZSTD_IOBUF_SIZE, 0};
    if (in_pos)
        *in_pos = 0;
    for (;;) {
        if (in.pos == in.size) {
            if (in_pos)
                *in_pos += long(in.pos);
            // The frame is not complete: input that ends here is cut short.
            long n = fill ? fill(in_buf, ZSTD_IOBUF_SIZE) : -1;
            if (n <= 0) {
                report(error, "ZSTD-compressed data is truncated");
                return -1;
            }
            in.size = size_t(n);
            in.pos = 0;
        }
        ret = ZSTD_decompressStream(dstream, &out, &in);
        if (handle_zstd_error(ret, error))
            return -1;
        if (out.pos) {
            if (!flush) {
                memcpy(out_buf, out.dst, out.pos);
                out_buf += out.pos;
            } else if (flush(out.dst, out.pos) != long(out.pos)) {
                report(error, "Failed to flush()");
                return -1;
            }
            out.pos = 0;
        }
        if (ret == 0)
            break;
    }
    if (in_pos)
        *in_pos += long(in.pos);
    return 0;
}
