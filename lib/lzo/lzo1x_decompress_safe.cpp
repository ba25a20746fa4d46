// LZO1X decoder for both stream versions. Every read of the input and every
// write of the output is checked against the buffers it was given.
#include <kovra/decompress/lzo.h>

#include "lzodefs.h"

namespace {

using namespace lzo;

// Extended lengths: a zero byte per 255, then the remainder. The bound keeps
// base + 255 * zeros + 255 within a size_t.
constexpr size_t MAX_255_COUNT = (~size_t(0)) / 255 - 2;

struct lzo_reader {
    const u8 *ip;
    const u8 *const ip_end;
    u8 *op;
    u8 *const out;
    u8 *const op_end;

    size_t in_left() const { return size_t(ip_end - ip); }
    size_t out_left() const { return size_t(op_end - op); }

    int read_length(size_t base, size_t &len)
    {
        const u8 *start = ip;
        while (ip < ip_end && *ip == 0)
            ip++;
        if (ip >= ip_end)
            return LZO_E_INPUT_OVERRUN;
        size_t zeros = size_t(ip - start);
        if (zeros > MAX_255_COUNT)
            return LZO_E_ERROR;
        len = base + zeros * 255 + *ip++;
        return LZO_E_OK;
    }

    // A literal run must leave room for at least the end marker behind it.
    int copy_literals(size_t t)
    {
        if (t > in_left() || in_left() - t < 3)
            return LZO_E_INPUT_OVERRUN;
        if (t > out_left())
            return LZO_E_OUTPUT_OVERRUN;
        memcpy(op, ip, t);
        op += t;
        ip += t;
        return LZO_E_OK;
    }

    int copy_match(size_t dist, size_t len)
    {
        if (dist > size_t(op - out))
            return LZO_E_LOOKBEHIND_OVERRUN;
        if (len > out_left())
            return LZO_E_OUTPUT_OVERRUN;
        const u8 *m = op - dist;
        if (dist >= len) {
            memcpy(op, m, len);
            op += len;
        } else {
            while (len--)
                *op++ = *m++;
        }
        return LZO_E_OK;
    }
};

int finish(lzo_reader &r, size_t *out_len, int err)
{
    *out_len = size_t(r.op - r.out);
    return err;
}

} // namespace

int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
                          size_t *out_len)
{
    lzo_reader r{in, in + in_len, out, out, out + *out_len};
    bool rle = false;
    size_t state = 0;
    size_t next = 0;
    size_t t;
    int err;

    if (in_len < 3)
        return finish(r, out_len, LZO_E_INPUT_OVERRUN);
    if (in_len >= 5 && in[0] == 17) {
        rle = in[1] != 0;
        r.ip += 2;
    }
    if (*r.ip > 17) {
        t = size_t(*r.ip++) - 17;
        if (t < 4) {
            next = t;
            goto trailing;
        }
        if ((err = r.copy_literals(t)))
            return finish(r, out_len, err);
        state = 4;
    }

    for (;;) {
        size_t len;
        size_t dist;
        if (r.ip >= r.ip_end)
            return finish(r, out_len, LZO_E_INPUT_OVERRUN);
        t = *r.ip++;
        if (t < 16) {
            if (state == 0) {
                len = t + 3;
                if (t == 0 && (err = r.read_length(18, len)))
                    return finish(r, out_len, err);
                if ((err = r.copy_literals(len)))
                    return finish(r, out_len, err);
                state = 4;
                continue;
            }
            if (r.ip >= r.ip_end)
                return finish(r, out_len, LZO_E_INPUT_OVERRUN);
            next = t & 3;
            dist = 1 + (t >> 2) + (size_t(*r.ip++) << 2);
            if (state == 4) {
                dist += M2_MAX_OFFSET;
                len = 3;
            } else {
                len = 2;
            }
        } else if (t >= 64) {
            if (r.ip >= r.ip_end)
                return finish(r, out_len, LZO_E_INPUT_OVERRUN);
            next = t & 3;
            dist = 1 + ((t >> 2) & 7) + (size_t(*r.ip++) << 3);
            len = (t >> 5) + 1;
        } else if (t >= 32) {
            len = (t & 31) + 2;
            if ((t & 31) == 0 && (err = r.read_length(33, len)))
                return finish(r, out_len, err);
            if (r.in_left() < 2)
                return finish(r, out_len, LZO_E_INPUT_OVERRUN);
            size_t w = load_le16(r.ip);
            r.ip += 2;
            next = w & 3;
            dist = 1 + (w >> 2);
        } else {
            if (rle && t >= 24 && r.in_left() >= 2 && (load_le16(r.ip) & 0xfffc) == 0xfffc) {
                if (r.in_left() < 3)
                    return finish(r, out_len, LZO_E_INPUT_OVERRUN);
                len = ((size_t(r.ip[2]) << 3) | (t & 7)) + MIN_ZERO_RUN_LENGTH;
                next = r.ip[0] & 3;
                r.ip += 3;
                if (len > r.out_left())
                    return finish(r, out_len, LZO_E_OUTPUT_OVERRUN);
                memset(r.op, 0, len);
                r.op += len;
                goto trailing;
            }
            len = (t & 7) + 2;
            if ((t & 7) == 0 && (err = r.read_length(9, len)))
                return finish(r, out_len, err);
            if (r.in_left() < 2)
                return finish(r, out_len, LZO_E_INPUT_OVERRUN);
            size_t w = load_le16(r.ip);
            r.ip += 2;
            next = w & 3;
            dist = ((t & 8) << 11) + (w >> 2);
            if (dist == 0) {
                // The end marker: a far match of length 3 to distance 16384.
                if (len != 3)
                    return finish(r, out_len, LZO_E_ERROR);
                if (r.ip == r.ip_end)
                    return finish(r, out_len, LZO_E_OK);
                return finish(r, out_len, r.ip < r.ip_end ? LZO_E_INPUT_NOT_CONSUMED
                                                          : LZO_E_INPUT_OVERRUN);
            }
            dist += 0x4000;
        }
        if ((err = r.copy_match(dist, len)))
            return finish(r, out_len, err);
    trailing:
        state = next;
        if (next) {
            if (r.in_left() < next + 3)
                return finish(r, out_len, LZO_E_INPUT_OVERRUN);
            if (next > r.out_left())
                return finish(r, out_len, LZO_E_OUTPUT_OVERRUN);
            for (size_t i = 0; i < next; i++)
                *r.op++ = *r.ip++;
        }
    }
}
