// LZO1X-1 compressor: greedy single-probe hashing over 4-byte sequences, in
// chunks short enough that every distance fits the far-match encoding.
#include <kovra/decompress/lzo.h>

#include "lzodefs.h"

namespace {

using namespace lzo;

// Where compressed bytes go. The checked form tests the capacity before every
// write and copies exactly; the unchecked one relies on the caller's
// worst-case buffer and copies in 16-byte blocks.
template <bool Checked> struct lzo_sink {
    u8 *op;
    u8 *end;
    bool overrun = false;

    bool room(size_t n)
    {
        if (!Checked)
            return true;
        if (overrun || size_t(end - op) < n) {
            overrun = true;
            return false;
        }
        return true;
    }

    void put(u8 b)
    {
        if (room(1))
            *op++ = b;
    }

    // A count above 18 (or the given base) as a zero byte per 255 and the rest.
    void put_255_run(size_t n)
    {
        put(0);
        while (n > 255) {
            n -= 255;
            put(0);
        }
        put(u8(n));
    }

    void copy(const u8 *src, size_t n)
    {
        if (!room(n))
            return;
        if (!Checked && n <= 16)
            memcpy(op, src, 16);
        else
            memcpy(op, src, n);
        op += n;
    }
};

// Emits the literals [ii, ip): a count of up to 3 rides in the previous
// instruction's state bits.
template <bool Checked>
void emit_literals(lzo_sink<Checked> &out, const u8 *ii, size_t t, long state_offset)
{
    if (t == 0)
        return;
    if (t <= 3) {
        if (out.overrun)
            return;
        out.op[state_offset] |= u8(t);
    } else if (t <= 18) {
        out.put(u8(t - 3));
    } else {
        out.put_255_run(t - 18);
    }
    out.copy(ii, t);
}

template <bool Checked>
size_t match_length(const u8 *ip, const u8 *m_pos, const u8 *ip_end)
{
    size_t m_len = 4;
    while (ip + m_len < ip_end) {
        u64 diff = load_le64(ip + m_len) ^ load_le64(m_pos + m_len);
        if (diff) {
            m_len += size_t(__builtin_ctzll(diff)) / 8;
            break;
        }
        m_len += 8;
    }
    return m_len;
}

template <bool Checked>
void emit_match(lzo_sink<Checked> &out, size_t m_len, size_t m_off)
{
    if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
        m_off -= 1;
        out.put(u8(((m_len - 1) << 5) | ((m_off & 7) << 2)));
        out.put(u8(m_off >> 3));
    } else if (m_off <= M3_MAX_OFFSET) {
        m_off -= 1;
        if (m_len <= M3_MAX_LEN) {
            out.put(u8(M3_MARKER | (m_len - 2)));
        } else {
            out.put(M3_MARKER);
            m_len -= M3_MAX_LEN;
            while (m_len > 255) {
                m_len -= 255;
                out.put(0);
            }
            out.put(u8(m_len));
        }
        out.put(u8(m_off << 2));
        out.put(u8(m_off >> 6));
    } else {
        m_off -= 0x4000;
        if (m_len <= M4_MAX_LEN) {
            out.put(u8(M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2)));
        } else {
            out.put(u8(M4_MARKER | ((m_off >> 11) & 8)));
            m_len -= M4_MAX_LEN;
            while (m_len > 255) {
                m_len -= 255;
                out.put(0);
            }
            out.put(u8(m_len));
        }
        out.put(u8(m_off << 2));
        out.put(u8(m_off >> 6));
    }
}

struct chunk_state {
    long state_offset;
};

// Compresses one chunk; returns the literals still pending at its end.
template <bool Checked>
size_t do_compress(const u8 *in, size_t in_len, lzo_sink<Checked> &out, size_t ti,
                   u16 *dict, chunk_state &st, bool rle)
{
    const u8 *const in_end = in + in_len;
    const u8 *const ip_end = in + in_len - 20;
    const u8 *ip = in + (ti < 4 ? 4 - ti : 0);
    const u8 *ii = in - ti;

    for (;;) {
        ip += 1 + ((ip - ii) >> 5);
    probe:
        if (ip >= ip_end || out.overrun)
            break;
        u32 dv = load_le32(ip);
        size_t m_len;
        if (dv == 0 && rle) {
            const u8 *ir = ip + 4;
            const u8 *limit = ip + MAX_ZERO_RUN_LENGTH + 1 < ip_end
                                  ? ip + MAX_ZERO_RUN_LENGTH + 1 : ip_end;
            while (ir < limit && *ir == 0)
                ir++;
            size_t run = size_t(ir - ip);
            if (run > MAX_ZERO_RUN_LENGTH)
                run = MAX_ZERO_RUN_LENGTH;
            emit_literals(out, ii, size_t(ip - ii), st.state_offset);
            out.put(u8(M4_MARKER | 8 | ((run - MIN_ZERO_RUN_LENGTH) & 7)));
            out.put(0xfc);
            out.put(0xff);
            out.put(u8((run - MIN_ZERO_RUN_LENGTH) >> 3));
            ip += run;
            ii = ip;
            st.state_offset = -3;
            goto probe;
        }
        size_t t = ((dv * D_MULTIPLIER) >> (32 - D_BITS)) & D_MASK;
        const u8 *m_pos = in + dict[t];
        dict[t] = u16(ip - in);
        if (dv != load_le32(m_pos))
            continue;

        emit_literals(out, ii, size_t(ip - ii), st.state_offset);
        m_len = match_length<Checked>(ip, m_pos, ip_end);
        size_t m_off = size_t(ip - m_pos);
        // Keep a long far match from reading like a zero run to the decoder.
        if (rle && m_off > M3_MAX_OFFSET && ((m_off - 0x4000) & 0x403f) == 0x403f &&
            m_len >= 261 && m_len <= 264)
            m_len = 260;
        emit_match(out, m_len, m_off);
        ip += m_len;
        ii = ip;
        st.state_offset = -2;
        goto probe;
    }
    return size_t(in_end - ii);
}

template <bool Checked>
int generic_compress(const u8 *in, size_t in_len, u8 *out_buf, size_t *out_len,
                     void *wrkmem, int bitstream_version)
{
    lzo_sink<Checked> out{out_buf, Checked ? out_buf + *out_len : nullptr};
    const u8 *ip = in;
    size_t l = in_len;
    size_t t = 0;
    chunk_state st{-2};
    const bool rle = bitstream_version != 0;
    const size_t max_chunk = rle ? 49151 : 49152;
    auto *dict = static_cast<u16 *>(wrkmem);

    if (rle) {
        out.put(17);
        out.put(LZO_VERSION_RLE);
    }
    u8 *data_start = out.op;

    while (l > 20 && !out.overrun) {
        size_t ll = l <= max_chunk ? l : max_chunk;
        uintptr_t ll_end = uintptr_t(ip) + ll;
        if (ll_end + ((t + ll) >> 5) <= ll_end)
            break;
        memset(dict, 0, LZO1X_1_MEM_COMPRESS);
        t = do_compress(ip, ll, out, t, dict, st, rle);
        ip += ll;
        l -= ll;
    }
    t += l;

    if (t > 0) {
        const u8 *ii = in + in_len - t;
        if (out.op == data_start && t <= 238) {
            out.put(u8(17 + t));
        } else if (t <= 3) {
            if (!out.overrun)
                out.op[st.state_offset] |= u8(t);
        } else if (t <= 18) {
            out.put(u8(t - 3));
        } else {
            out.put_255_run(t - 18);
        }
        // The tail is copied exactly: nothing follows it but the end marker.
        if (out.room(t)) {
            memcpy(out.op, ii, t);
            out.op += t;
        }
    }
    out.put(M4_MARKER | 1);
    out.put(0);
    out.put(0);
    if (out.overrun)
        return LZO_E_OUTPUT_OVERRUN;
    *out_len = size_t(out.op - out_buf);
    return LZO_E_OK;
}

} // namespace

int lzogeneric1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                            size_t *dst_len, void *wrkmem, int bitstream_version)
{
    return generic_compress<false>(src, src_len, dst, dst_len, wrkmem, bitstream_version);
}

int lzogeneric1x_1_compress_safe(const unsigned char *src, size_t src_len,
                                 unsigned char *dst, size_t *dst_len, void *wrkmem,
                                 int bitstream_version)
{
    return generic_compress<true>(src, src_len, dst, dst_len, wrkmem, bitstream_version);
}

int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                     size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress(src, src_len, dst, dst_len, wrkmem, 0);
}

int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                        size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress(src, src_len, dst, dst_len, wrkmem, LZO_VERSION_RLE);
}

int lzo1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                          size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress_safe(src, src_len, dst, dst_len, wrkmem, 0);
}

int lzorle1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                             size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress_safe(src, src_len, dst, dst_len, wrkmem,
                                        LZO_VERSION_RLE);
}
