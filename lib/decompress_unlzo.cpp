// lzop front-end: a header, then blocks of up to 256 KiB, each LZO1X-coded
// unless storing it was shorter. The header checksum and the per-block
// checksums the header's flags announce are verified.
#include <kovra/decompress/lzo.h>
#include <kovra/decompress/unlzo.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include <stddef.h>
#include <zlib.h>

namespace {

constexpr unsigned char lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

constexpr size_t LZO_BLOCK_SIZE = 256 * 1024;
constexpr size_t HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
constexpr size_t HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;
constexpr size_t INPUT_BUFFER_SIZE = lzo1x_worst_compress(LZO_BLOCK_SIZE);
static_assert(HEADER_SIZE_MIN == 33 && HEADER_SIZE_MAX == 297);
static_assert(INPUT_BUFFER_SIZE == 278597);

constexpr u32 F_ADLER32_D = 0x00000001;
constexpr u32 F_ADLER32_C = 0x00000002;
constexpr u32 F_H_FILTER = 0x00000800;
constexpr u32 F_H_CRC32 = 0x00001000;
constexpr u32 F_CRC32_D = 0x00000100;
constexpr u32 F_CRC32_C = 0x00000200;

u32 get_be32(const unsigned char *p)
{
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]);
}

u16 get_be16(const unsigned char *p)
{
    return u16(p[0] << 8 | p[1]);
}

void report(decompress_error_fn error, const char *msg)
{
    if (error)
        error(msg);
}

// The checksums a block carries after its two lengths: over the decoded data
// always, over the coded data only when the block is not stored.
struct lzop_checks {
    bool adler_d, crc_d, adler_c, crc_c;

    size_t bytes(bool stored) const
    {
        size_t n = 4 * (size_t(adler_d) + size_t(crc_d));
        if (!stored)
            n += 4 * (size_t(adler_c) + size_t(crc_c));
        return n;
    }
};

// Returns the header length, or 0 when the header is malformed or its
// checksum does not match.
size_t parse_header(const unsigned char *input, size_t in_len, lzop_checks *checks)
{
    const unsigned char *parse = input;
    const unsigned char *end = input + in_len;

    if (in_len < HEADER_SIZE_MIN)
        return 0;
    if (memcmp(parse, lzop_magic, sizeof(lzop_magic)))
        return 0;
    parse += sizeof(lzop_magic);
    u16 version = get_be16(parse);
    parse += 7;
    if (version >= 0x0940)
        parse++;
    u32 flags = get_be32(parse);
    parse += 4;
    if (flags & F_H_FILTER)
        parse += 4;
    if (end - parse <= 12)
        return 0;
    parse += version >= 0x0940 ? 12 : 8;
    if (end - parse < 1)
        return 0;
    size_t name_len = *parse++;
    if (size_t(end - parse) < name_len + 4)
        return 0;
    parse += name_len;

    uInt covered = uInt(parse - (input + sizeof(lzop_magic)));
    const unsigned char *hdr = input + sizeof(lzop_magic);
    u32 want = get_be32(parse);
    u32 sum = (flags & F_H_CRC32) ? u32(crc32(0, hdr, covered)) : u32(adler32(1, hdr, covered));
    if (sum != want)
        return 0;
    parse += 4;

    checks->adler_d = flags & F_ADLER32_D;
    checks->crc_d = flags & F_CRC32_D;
    checks->adler_c = flags & F_ADLER32_C;
    checks->crc_c = flags & F_CRC32_C;
    return size_t(parse - input);
}

// Verifies the checksums at p (adler32 first, then crc32) over data.
bool checks_match(const unsigned char *p, bool adler, bool crc, const unsigned char *data,
                  size_t len)
{
    if (adler) {
        if (get_be32(p) != u32(adler32(1, data, uInt(len))))
            return false;
        p += 4;
    }
    if (crc && get_be32(p) != u32(crc32(0, data, uInt(len))))
        return false;
    return true;
}

struct lzop_input {
    unsigned char *buf;   // start of the buffer (ours with fill)
    unsigned char *in;    // next unread byte
    size_t avail;         // unread bytes
    decompress_fill_fn fill;

    // Makes n bytes available at in; with fill, moves what is left to the
    // buffer start and reads the rest (fill may deliver it in pieces).
    bool need(size_t n)
    {
        if (avail >= n)
            return true;
        if (!fill)
            return false;
        if (in != buf) {
            memmove(buf, in, avail);
            in = buf;
        }
        while (avail < n) {
            long got = fill(in + avail, (unsigned long)(n - avail));
            if (got <= 0)
                return false;
            avail += size_t(got);
        }
        return true;
    }

    void skip(size_t n)
    {
        in += n;
        avail -= n;
    }
};

struct lzop_buffers {
    unsigned char *out = nullptr;
    unsigned char *in = nullptr;
    ~lzop_buffers()
    {
        kfree(out);
        kfree(in);
    }
};

} // namespace

int unlzo(unsigned char *input, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
          unsigned char *output, long *posp, decompress_error_fn error)
{
    lzop_buffers b;
    unsigned char *out_buf = output;
    lzop_input rd{};
    lzop_checks checks{};

    if (!output) {
        if (!flush) {
            report(error, "NULL output pointer and no flush function provided");
            return -1;
        }
        b.out = static_cast<unsigned char *>(kmalloc(LZO_BLOCK_SIZE, GFP_KERNEL));
        if (!b.out) {
            report(error, "Could not allocate output buffer");
            return -1;
        }
        out_buf = b.out;
    }
    if (input && fill) {
        report(error, "Both input pointer and fill function provided, don't know what to do");
        return -1;
    } else if (input) {
        rd = {input, input, in_len > 0 ? size_t(in_len) : 0, nullptr};
    } else if (!fill) {
        report(error, "NULL input pointer and missing fill function");
        return -1;
    } else {
        b.in = static_cast<unsigned char *>(kmalloc(INPUT_BUFFER_SIZE, GFP_KERNEL));
        if (!b.in) {
            report(error, "Could not allocate input buffer");
            return -1;
        }
        rd = {b.in, b.in, 0, fill};
    }

    if (posp)
        *posp = 0;
    while (fill && rd.avail < HEADER_SIZE_MAX) {
        long got = fill(rd.in + rd.avail, HEADER_SIZE_MAX - rd.avail);
        if (got <= 0)
            break;
        rd.avail += size_t(got);
    }
    size_t skip = parse_header(rd.in, rd.avail, &checks);
    if (!skip) {
        report(error, "invalid header");
        return -1;
    }
    rd.skip(skip);
    if (posp)
        *posp = long(skip);

    for (;;) {
        if (!rd.need(4)) {
            report(error, "file corrupted");
            return -1;
        }
        u32 dst_len = get_be32(rd.in);
        if (dst_len == 0) {
            if (posp)
                *posp += 4;
            return 0;
        }
        if (dst_len > LZO_BLOCK_SIZE) {
            report(error, "dest len longer than block size");
            return -1;
        }
        if (!rd.need(8)) {
            report(error, "file corrupted");
            return -1;
        }
        u32 src_len = get_be32(rd.in + 4);
        if (src_len == 0 || src_len > dst_len) {
            report(error, "file corrupted");
            return -1;
        }
        const bool stored = src_len == dst_len;
        const size_t head = 8 + checks.bytes(stored);
        if (!rd.need(head + src_len)) {
            report(error, "file corrupted");
            return -1;
        }
        const unsigned char *sums = rd.in + 8;
        const unsigned char *data = rd.in + head;

        if (!stored && !checks_match(sums + 4 * (checks.adler_d + checks.crc_d),
                                     checks.adler_c, checks.crc_c, data, src_len)) {
            report(error, "Compressed data violation");
            return -1;
        }
        size_t tmp = dst_len;
        if (stored) {
            memcpy(out_buf, data, dst_len);
        } else {
            int r = lzo1x_decompress_safe(data, src_len, out_buf, &tmp);
            if (r != LZO_E_OK || tmp != dst_len) {
                report(error, "Compressed data violation");
                return -1;
            }
        }
        if (!checks_match(sums, checks.adler_d, checks.crc_d, out_buf, dst_len)) {
            report(error, "Compressed data violation");
            return -1;
        }
        if (flush) {
            if (flush(out_buf, dst_len) != long(dst_len))
                return -1;
        } else {
            out_buf += dst_len;
        }
        if (posp)
            *posp += long(head + src_len);
        rd.skip(head + src_len);
    }
}
