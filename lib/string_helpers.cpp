// Sizes as text, escaping and unescaping, and the overflow report of checked
// string operations. Nothing here allocates: the formatter's %pE uses the
// escaping, and printing must work before and without an allocator. The
// allocating helpers are in string_helpers_alloc.cpp.

#include <kovra/ctype.h>
#include <kovra/errno.h>
#include <kovra/kstrtox.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/string_helpers.h>
#include <kovra/vsprintf.h>

namespace {

__printf(3, 4) int format(char *buf, size_t size, const char *fmt, ...)
{
#ifdef KOVRA_HOST
    using kovra_libc::vsnprintf; // the kernel's formatter, not the host's
#endif
    va_list ap;
    va_start(ap, fmt);
    const int ret = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return ret;
}

bool is_printable(u8 c)
{
    return ctype_of(c) & (CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT | CTYPE_HARDSPACE);
}

bool is_ascii(u8 c)
{
    return c < 0x80;
}

constexpr char hex_asc[] = "0123456789abcdef";

} // namespace

// The two factors are first brought below 2^32 so that their product cannot
// overflow; every division counts one unit step.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len)
{
    static constexpr const char *units_10[] = {"B", "kB", "MB", "GB", "TB",
                                               "PB", "EB", "ZB", "YB"};
    static constexpr const char *units_2[] = {"B", "KiB", "MiB", "GiB", "TiB",
                                              "PiB", "EiB", "ZiB", "YiB"};
    static constexpr unsigned int rounding[] = {500, 50, 5};
    const unsigned int divisor = units == SIZE_UNITS_2 ? 1024 : 1000;
    unsigned int i = 0;
    char decimals[8] = "";

    if (blk_size == 0)
        size = 0;
    if (size != 0) {
        u32 remainder = 0;
        while (blk_size >> 32) {
            blk_size /= divisor;
            i++;
        }
        while (size >> 32) {
            size /= divisor;
            i++;
        }
        size *= blk_size;
        while (size >= divisor) {
            remainder = static_cast<u32>(size % divisor);
            size /= divisor;
            i++;
        }

        // Three significant digits: two decimals below 10, one below 100.
        unsigned int j = 0;
        for (u32 sf = static_cast<u32>(size); sf * 10 < 1000; j++)
            sf *= 10;

        if (units == SIZE_UNITS_2)
            remainder = remainder * 1000 / 1024;
        // Rounding may carry into the integer part, never into the next unit.
        remainder += rounding[j];
        if (remainder >= 1000) {
            remainder -= 1000;
            size += 1;
        }
        if (j) {
            format(decimals, sizeof(decimals), ".%03u", remainder);
            decimals[j + 1] = '\0';
        }
    }

    const char *unit = i < ARRAY_SIZE(units_2) ? (units == SIZE_UNITS_2 ? units_2 : units_10)[i]
                                               : "UNK";
    if (len > 0)
        format(buf, len, "%u%s %s", static_cast<u32>(size), decimals, unit);
}

namespace {

// Escaped output: bytes are stored while they fit, and counted always.
struct escape_out {
    char *dst;
    size_t size;
    size_t len;

    void put(char c)
    {
        if (len < size)
            dst[len] = c;
        len++;
    }
    void put2(char a, char b)
    {
        put(a);
        put(b);
    }
};

bool escape_space(u8 c, escape_out *o)
{
    char to;
    switch (c) {
    case '\t': to = 't'; break;
    case '\n': to = 'n'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    case '\r': to = 'r'; break;
    default: return false;
    }
    o->put2('\\', to);
    return true;
}

bool escape_special(u8 c, escape_out *o)
{
    char to;
    switch (c) {
    case '\\': to = '\\'; break;
    case '"': to = '"'; break;
    case '\a': to = 'a'; break;
    case 0x1b: to = 'e'; break;
    default: return false;
    }
    o->put2('\\', to);
    return true;
}

} // namespace

// Returns the length of the whole escaped text even where it did not fit, so
// a first call with size 0 measures. No NUL is written.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only)
{
    escape_out o{dst, osz, 0};
    const size_t only_len = only ? strlen(only) : 0;
    const bool is_dict = only_len != 0;
    const bool is_append = flags & ESC_APPEND;

    while (isz--) {
        const u8 c = static_cast<u8>(*src++);
        const bool in_dict = is_dict && memchr(only, c, only_len);
        const bool may_pass = !(is_append && in_dict);

        if (is_dict && !in_dict && !is_append) {
            o.put(static_cast<char>(c));
        } else if (may_pass && (((flags & ESC_NAP) && is_ascii(c) && is_printable(c)) ||
                                ((flags & ESC_NP) && is_printable(c)) ||
                                ((flags & ESC_NA) && is_ascii(c)))) {
            o.put(static_cast<char>(c));
        } else if ((flags & ESC_SPACE) && escape_space(c, &o)) {
        } else if ((flags & ESC_SPECIAL) && escape_special(c, &o)) {
        } else if ((flags & ESC_NULL) && c == 0) {
            o.put2('\\', '0');
        } else if (flags & ESC_OCTAL) {
            o.put('\\');
            o.put(static_cast<char>('0' + (c >> 6)));
            o.put(static_cast<char>('0' + ((c >> 3) & 7)));
            o.put(static_cast<char>('0' + (c & 7)));
        } else if (flags & ESC_HEX) {
            o.put2('\\', 'x');
            o.put2(hex_asc[c >> 4], hex_asc[c & 15]);
        } else {
            o.put(static_cast<char>(c));
        }
    }
    return static_cast<int>(o.len);
}

namespace {

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// Each unescape step reads the text after the backslash at *src and, when it
// recognises it, stores one byte and advances *src past it.
bool unescape_space(char **src, char *out)
{
    switch (**src) {
    case 'n': *out = '\n'; break;
    case 'r': *out = '\r'; break;
    case 't': *out = '\t'; break;
    case 'v': *out = '\v'; break;
    case 'f': *out = '\f'; break;
    default: return false;
    }
    ++*src;
    return true;
}

// Up to three digits, but no more once the value reaches 32: a fourth octal
// digit would not fit in a byte.
bool unescape_octal(char **src, char *out)
{
    char *q = *src;
    if (!is_octal(*q))
        return false;
    u8 num = *q++ & 7;
    while (num < 32 && is_octal(*q) && q - *src < 3) {
        num = static_cast<u8>(num << 3 | (*q++ & 7));
    }
    *out = static_cast<char>(num);
    *src = q;
    return true;
}

bool unescape_hex(char **src, char *out)
{
    char *q = *src;
    if (*q++ != 'x')
        return false;
    int digit = hex_to_bin(static_cast<u8>(*q));
    if (digit < 0)
        return false;
    q++;
    u8 num = static_cast<u8>(digit);
    digit = hex_to_bin(static_cast<u8>(*q));
    if (digit >= 0) {
        q++;
        num = static_cast<u8>(num << 4 | digit);
    }
    *out = static_cast<char>(num);
    *src = q;
    return true;
}

bool unescape_special(char **src, char *out)
{
    switch (**src) {
    case '"': *out = '"'; break;
    case '\\': *out = '\\'; break;
    case 'a': *out = '\a'; break;
    case 'e': *out = 0x1b; break;
    default: return false;
    }
    ++*src;
    return true;
}

} // namespace

// Writes at most size - 1 characters and a NUL. An escape is only tried
// while there is room for both of its characters, should it turn out not to
// be one.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
    if (!size)
        return 0;
    char *out = dst;
    size_t room = size - 1;

    while (*src && room) {
        if (src[0] == '\\' && src[1] != '\0' && room > 1) {
            src++;
            if (((flags & UNESC_SPACE) && unescape_space(&src, out)) ||
                ((flags & UNESC_OCTAL) && unescape_octal(&src, out)) ||
                ((flags & UNESC_HEX) && unescape_hex(&src, out)) ||
                ((flags & UNESC_SPECIAL) && unescape_special(&src, out))) {
                out++;
                room--;
                continue;
            }
            *out++ = '\\';
            room--;
        }
        *out++ = *src++;
        room--;
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}

void fortify_panic(const char *name)
{
    pr_emerg("detected buffer overflow in %s\n", name);
    __builtin_trap();
}
