// gzip front-end over zlib's raw inflate. The header is parsed here; the
// trailer's CRC-32 and length are checked against what was produced, so a
// damaged member never unpacks as a success.
#include <kovra/decompress/inflate.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include <stddef.h>
#include <zlib.h>

namespace {

constexpr unsigned long GZIP_IOBUF_SIZE = 16 * 1024;
constexpr unsigned long GZIP_OUTBUF_SIZE = 32 * 1024;

// inflate's allocations come from one workspace taken up front: its state
// record and, when output is flushed in chunks, its own 32 KiB window.
constexpr size_t INFLATE_STATE_ROOM = 16 * 1024;
constexpr size_t INFLATE_WINDOW_SIZE = size_t(1) << 15;
constexpr size_t INFLATE_WORKSPACE_SIZE = INFLATE_STATE_ROOM + INFLATE_WINDOW_SIZE + 64;

struct inflate_workspace {
    size_t used;
    alignas(16) unsigned char mem[INFLATE_WORKSPACE_SIZE];
};

voidpf workspace_alloc(voidpf opaque, uInt items, uInt size)
{
    auto *ws = static_cast<inflate_workspace *>(opaque);
    size_t n = size_t(items) * size;
    n = (n + 15) & ~size_t(15);
    if (n > sizeof(ws->mem) - ws->used)
        return Z_NULL;
    void *p = ws->mem + ws->used;
    ws->used += n;
    return p;
}

void workspace_free(voidpf, voidpf) {}

long nofill(void *, unsigned long)
{
    return -1;
}

void report(decompress_error_fn error, const char *msg)
{
    if (error)
        error(msg);
}

struct gunzip_buffers {
    unsigned char *out_buf = nullptr;
    unsigned char *zbuf = nullptr;
    z_stream *strm = nullptr;
    inflate_workspace *ws = nullptr;
    bool own_out = false;
    bool own_in = false;

    ~gunzip_buffers()
    {
        kfree(ws);
        kfree(strm);
        if (own_in)
            kfree(zbuf);
        if (own_out)
            kfree(out_buf);
    }
};

u32 get_le32(const unsigned char *p)
{
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Reads the 8-byte trailer that follows the deflate data, filling once more
// when it straddles the end of the input buffer.
bool read_trailer(z_stream *strm, unsigned char *zbuf, decompress_fill_fn fill,
                  unsigned char trailer[8])
{
    unsigned int have = 0;
    while (have < 8) {
        if (strm->avail_in == 0) {
            long n = fill(zbuf, GZIP_IOBUF_SIZE);
            if (n <= 0)
                return false;
            strm->next_in = zbuf;
            strm->avail_in = uInt(n);
        }
        unsigned int take = 8 - have < strm->avail_in ? 8 - have : strm->avail_in;
        memcpy(trailer + have, strm->next_in, take);
        strm->next_in += take;
        strm->avail_in -= take;
        have += take;
    }
    return true;
}

uInt avail_chunk(unsigned long left)
{
    return left > 0xffffffffUL ? 0xffffffffU : uInt(left);
}

} // namespace

int __gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill,
             decompress_flush_fn flush, unsigned char *out, long out_len, long *posp,
             decompress_error_fn error)
{
    gunzip_buffers b;
    unsigned long out_left;
    int rc = -1;

    if (flush) {
        out_left = GZIP_OUTBUF_SIZE;
        b.out_buf = static_cast<unsigned char *>(kmalloc(GZIP_OUTBUF_SIZE, GFP_KERNEL));
        b.own_out = true;
    } else {
        out_left = out_len ? (unsigned long)out_len : ~uintptr_t(0) - uintptr_t(out);
        b.out_buf = out;
    }
    if (!b.out_buf) {
        report(error, "Out of memory while allocating output buffer");
        return -1;
    }
    b.zbuf = inbuf;
    if (!inbuf) {
        b.zbuf = static_cast<unsigned char *>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
        b.own_in = true;
        len = 0;
        if (!b.zbuf) {
            report(error, "Out of memory while allocating input buffer");
            return -1;
        }
    }
    b.strm = static_cast<z_stream *>(kzalloc(sizeof(*b.strm), GFP_KERNEL));
    if (!b.strm) {
        report(error, "Out of memory while allocating z_stream");
        return -1;
    }
    b.ws = static_cast<inflate_workspace *>(kmalloc(sizeof(*b.ws), GFP_KERNEL));
    if (!b.ws) {
        report(error, "Out of memory while allocating workspace");
        return -1;
    }
    b.ws->used = 0;

    if (!fill)
        fill = nofill;
    if (len == 0)
        len = fill(b.zbuf, GZIP_IOBUF_SIZE);

    unsigned char *zbuf = b.zbuf;
    if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
        if (posp)
            *posp = 0;
        report(error, "Not a gzip file");
        return -1;
    }

    z_stream *strm = b.strm;
    strm->next_in = zbuf + 10;
    strm->avail_in = uInt(len - 10);
    if (zbuf[3] & 0x8) {
        do {
            if (strm->avail_in == 0) {
                report(error, "header error");
                return -1;
            }
            --strm->avail_in;
        } while (*strm->next_in++);
    }

    strm->next_out = b.out_buf;
    strm->avail_out = avail_chunk(out_left);
    out_left -= strm->avail_out;
    strm->zalloc = workspace_alloc;
    strm->zfree = workspace_free;
    strm->opaque = b.ws;
    rc = inflateInit2(strm, -MAX_WBITS);
    if (rc != Z_OK)
        return rc;

    uLong crc = crc32(0, Z_NULL, 0);
    unsigned long produced = 0;
    while (rc == Z_OK) {
        if (strm->avail_in == 0) {
            len = fill(zbuf, GZIP_IOBUF_SIZE);
            if (len < 0) {
                rc = -1;
                report(error, "read error");
                break;
            }
            strm->next_in = zbuf;
            strm->avail_in = uInt(len);
        }
        unsigned char *chunk = strm->next_out;
        rc = inflate(strm, Z_NO_FLUSH);
        uInt got = uInt(strm->next_out - chunk);
        crc = crc32(crc, chunk, got);
        produced += got;
        if (flush && strm->next_out > b.out_buf) {
            long l = strm->next_out - b.out_buf;
            if (l != flush(b.out_buf, (unsigned long)l)) {
                rc = -1;
                report(error, "write error");
                break;
            }
            strm->next_out = b.out_buf;
            strm->avail_out = GZIP_OUTBUF_SIZE;
        } else if (!flush && strm->avail_out == 0 && out_left) {
            // Outputs beyond 4 GiB continue in the caller's buffer.
            strm->avail_out = avail_chunk(out_left);
            out_left -= strm->avail_out;
        }
        if (rc == Z_STREAM_END) {
            rc = 0;
            break;
        }
        if (rc != Z_OK) {
            report(error, "uncompression error");
            rc = -1;
        }
    }

    bool trailer_read = false;
    if (rc == 0) {
        unsigned char trailer[8];
        if (!read_trailer(strm, zbuf, fill, trailer)) {
            report(error, "read error");
            rc = -1;
        } else if (get_le32(trailer) != u32(crc)) {
            report(error, "crc error");
            rc = -1;
        } else if (get_le32(trailer + 4) != u32(produced)) {
            report(error, "length error");
            rc = -1;
        }
        trailer_read = rc == 0;
    }
    inflateEnd(strm);
    if (posp)
        *posp = long(strm->next_in - zbuf) + (trailer_read ? 0 : 8);
    return rc;
}

int gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char *outbuf, long *posp, decompress_error_fn error)
{
    return __gunzip(inbuf, len, fill, flush, outbuf, 0, posp, error);
}
