// Sequence buffers: formatted text accumulated into a caller's buffer. A
// write that does not fit marks the record overflowed and leaves the text
// before it intact, so a caller can check once at the end.

#include <kovra/hexdump.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/string.h>

namespace {

// A record without storage is a caller's bug; say so and let the write fail
// as an overflow.
void check_size(const seq_buf *s)
{
    if (unlikely(s->size == 0))
        pr_warn("seq_buf: write to a buffer of size 0\n");
}

bool can_fit(const seq_buf *s, size_t len)
{
    return s->len + len <= s->size;
}

int overflow(seq_buf *s)
{
    seq_buf_set_overflow(s);
    return -1;
}

constexpr unsigned int MAX_MEMHEX_BYTES = 8;
constexpr char hex_asc[] = "0123456789abcdef";

} // namespace

int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args)
{
#ifdef KOVRA_HOST
    using kovra_libc::vsnprintf; // the kernel's formatter, not the host's
#endif
    check_size(s);
    if (s->len < s->size) {
        const int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
        // The formatter's NUL needs a byte of its own.
        if (len >= 0 && s->len + len < s->size) {
            s->len += len;
            return 0;
        }
    }
    return overflow(s);
}

int seq_buf_printf(seq_buf *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int ret = seq_buf_vprintf(s, fmt, ap);
    va_end(ap);
    return ret;
}

// The arguments were captured earlier by the binary printf.
int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary)
{
    check_size(s);
    if (s->len < s->size) {
        const int len = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
        if (len >= 0 && s->len + len < s->size) {
            s->len += len;
            return 0;
        }
    }
    return overflow(s);
}

int seq_buf_puts(seq_buf *s, const char *str)
{
    check_size(s);
    const size_t len = strlen(str);
    if (!can_fit(s, len + 1))
        return overflow(s);
    // The NUL is stored but not counted: the next write goes over it.
    memcpy(s->buffer + s->len, str, len + 1);
    s->len += len;
    return 0;
}

int seq_buf_putc(seq_buf *s, unsigned char c)
{
    check_size(s);
    if (!can_fit(s, 1))
        return overflow(s);
    s->buffer[s->len++] = static_cast<char>(c);
    return 0;
}

int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len)
{
    check_size(s);
    if (!can_fit(s, len))
        return overflow(s);
    memcpy(s->buffer + s->len, mem, len);
    s->len += len;
    return 0;
}

// Each chunk reads as one little-endian number, most significant digit first.
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len)
{
    const u8 *data = static_cast<const u8 *>(mem);
    char hex[MAX_MEMHEX_BYTES * 2 + 1];
    check_size(s);
    while (len) {
        const unsigned int chunk = len < MAX_MEMHEX_BYTES ? len : MAX_MEMHEX_BYTES;
        unsigned int j = 0;
        for (unsigned int i = chunk; i-- > 0;) {
            hex[j++] = hex_asc[data[i] >> 4];
            hex[j++] = hex_asc[data[i] & 15];
        }
        hex[j++] = ' ';
        seq_buf_putmem(s, hex, j);
        if (seq_buf_has_overflowed(s))
            return -1;
        len -= chunk;
        data += chunk;
    }
    return 0;
}

int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
                     int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    char linebuf[32 * 3 + 2 + 32 + 1];
    check_size(s);
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len; i += rowsize) {
        const size_t linelen = len - i < static_cast<size_t>(rowsize) ? len - i : rowsize;
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
                           ascii);
        int ret;
        switch (prefix_type) {
        case HEX_PREFIX_ADDRESS:
            ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
            break;
        case HEX_PREFIX_OFFSET:
            ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, static_cast<unsigned int>(i),
                                 linebuf);
            break;
        default:
            ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
            break;
        }
        if (ret)
            return ret;
    }
    return 0;
}
