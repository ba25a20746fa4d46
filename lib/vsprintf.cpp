// The kernel's printf: format decoding, numbers, strings and the main loop.
// Pointer extensions live in vsprintf_pointer.cpp.
//
// Every emitter follows one cursor discipline: write only while buf < end,
// always advance, so the caller learns the full length of truncated output.

#include "vsprintf_internal.h"

#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/string.h>

namespace {

constexpr char digits_upper[] = "0123456789ABCDEF";

// The 100 two-digit pairs, least significant digit first.
struct decpair_table {
    char pairs[200];
    constexpr decpair_table() : pairs()
    {
        for (int i = 0; i < 100; i++) {
            pairs[2 * i] = static_cast<char>('0' + i % 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i / 10);
        }
    }
};
constexpr decpair_table decpairs;

// Writes the decimal digits of r (below 10^8), least significant first, two
// at a time; the divisions by 100 compile to reciprocal multiplications.
char *put_dec_trunc8(char *buf, unsigned r)
{
    while (r >= 100) {
        const unsigned q = r / 100;
        const unsigned pair = r - q * 100;
        *buf++ = decpairs.pairs[2 * pair];
        *buf++ = decpairs.pairs[2 * pair + 1];
        r = q;
    }
    if (r >= 10) {
        *buf++ = decpairs.pairs[2 * r];
        *buf++ = decpairs.pairs[2 * r + 1];
    } else {
        *buf++ = static_cast<char>('0' + r);
    }
    return buf;
}

// Exactly eight digits, zero-filled.
char *put_dec_full8(char *buf, unsigned r)
{
    for (int i = 0; i < 4; i++) {
        const unsigned q = r / 100;
        const unsigned pair = r - q * 100;
        *buf++ = decpairs.pairs[2 * pair];
        *buf++ = decpairs.pairs[2 * pair + 1];
        r = q;
    }
    return buf;
}

char *put_dec(char *buf, u64 n)
{
    if (n >= 100000000) {
        const u64 q = n / 100000000;
        buf = put_dec_full8(buf, static_cast<unsigned>(n - q * 100000000));
        n = q;
        if (n >= 100000000) {
            const u64 q2 = n / 100000000;
            buf = put_dec_full8(buf, static_cast<unsigned>(n - q2 * 100000000));
            n = q2;
        }
    }
    return put_dec_trunc8(buf, static_cast<unsigned>(n));
}

bool warned_format, warned_width, warned_precision, warned_size;

void warn_once(bool &flag, const char *fmt, int value)
{
    if (flag)
        return;
    flag = true;
    printk(fmt, value);
}

// Shifts the len characters at buf right by spaces within [buf, end) and
// fills the gap with blanks.
void move_right(char *buf, char *end, size_t len, size_t spaces)
{
    if (buf >= end)
        return;
    const size_t size = end - buf;
    if (size <= spaces) {
        memset(buf, ' ', size);
        return;
    }
    if (len) {
        if (len > size - spaces)
            len = size - spaces;
        memmove(buf + spaces, buf, len);
    }
    memset(buf, ' ', spaces);
}

} // namespace

char *vsp_number(char *buf, char *end, u64 num, conv_spec spec)
{
    char tmp[24];
    const char locase = (spec.flags & SPEC_LOWER);
    char sign = 0;
    int field_width = spec.field_width;
    int precision = spec.precision;

    if (spec.flags & SPEC_LEFT)
        spec.flags &= ~SPEC_ZEROPAD;
    if (spec.flags & SPEC_SIGNED) {
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            num = -num;
            field_width--;
        } else if (spec.flags & SPEC_PLUS) {
            sign = '+';
            field_width--;
        } else if (spec.flags & SPEC_SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    // Octal's "0" prefix is dropped for zero: the digit already shows it.
    const bool need_prefix = (spec.flags & SPEC_PREFIX) && spec.base != 10 &&
                             (spec.base == 16 || num != 0);
    if (need_prefix)
        field_width -= spec.base == 16 ? 2 : 1;

    int i = 0;
    if (num < spec.base) {
        tmp[i++] = digits_upper[num] | locase;
    } else if (spec.base != 10) {
        const unsigned shift = spec.base == 16 ? 4 : 3;
        const unsigned mask = spec.base - 1;
        do {
            tmp[i++] = digits_upper[num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = static_cast<int>(put_dec(tmp, num) - tmp);
    }

    if (i > precision)
        precision = i;
    field_width -= precision;

    if (!(spec.flags & (SPEC_ZEROPAD | SPEC_LEFT))) {
        while (--field_width >= 0) {
            if (buf < end)
                *buf = ' ';
            ++buf;
        }
    }
    if (sign) {
        if (buf < end)
            *buf = sign;
        ++buf;
    }
    if (need_prefix) {
        if (buf < end)
            *buf = '0';
        ++buf;
        if (spec.base == 16) {
            if (buf < end)
                *buf = static_cast<char>('X' | locase);
            ++buf;
        }
    }
    if (!(spec.flags & SPEC_LEFT)) {
        const char c = (spec.flags & SPEC_ZEROPAD) ? '0' : ' ';
        while (--field_width >= 0) {
            if (buf < end)
                *buf = c;
            ++buf;
        }
    }
    while (i <= --precision) {
        if (buf < end)
            *buf = '0';
        ++buf;
    }
    while (--i >= 0) {
        if (buf < end)
            *buf = tmp[i];
        ++buf;
    }
    while (--field_width >= 0) {
        if (buf < end)
            *buf = ' ';
        ++buf;
    }
    return buf;
}

// Pads the len characters just emitted (ending at buf) to the field width.
char *vsp_widen_string(char *buf, int n, char *end, conv_spec spec)
{
    if (n >= spec.field_width)
        return buf;
    int spaces = spec.field_width - n;
    if (!(spec.flags & SPEC_LEFT)) {
        move_right(buf - n, end, n, spaces);
        return buf + spaces;
    }
    while (spaces--) {
        if (buf < end)
            *buf = ' ';
        ++buf;
    }
    return buf;
}

char *vsp_string_nocheck(char *buf, char *end, const char *s, conv_spec spec)
{
    int len = 0;
    int lim = spec.precision;
    while (lim--) {
        const char c = *s++;
        if (!c)
            break;
        if (buf < end)
            *buf = c;
        ++buf;
        ++len;
    }
    return vsp_widen_string(buf, len, end, spec);
}

char *vsp_error_string(char *buf, char *end, const char *s, conv_spec spec)
{
    if (spec.precision == -1)
        spec.precision = 16;
    return vsp_string_nocheck(buf, end, s, spec);
}

// NULL and small or error-valued pointers are reported, never dereferenced.
const char *vsp_check_pointer_msg(const void *ptr)
{
    if (!ptr)
        return "(null)";
    if (reinterpret_cast<unsigned long>(ptr) < 4096 ||
        reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-4095))
        return "(efault)";
    return nullptr;
}

char *vsp_string(char *buf, char *end, const char *s, conv_spec spec)
{
    if (const char *err = vsp_check_pointer_msg(s))
        return vsp_error_string(buf, end, err, spec);
    return vsp_string_nocheck(buf, end, s, spec);
}

void vsp_set_field_width(conv_spec *spec, int width)
{
    spec->field_width = width;
    if (spec->field_width != width) {
        warn_once(warned_width, KERN_WARNING "field width %d too large\n", width);
        spec->field_width = width < -FIELD_WIDTH_MAX ? -FIELD_WIDTH_MAX : FIELD_WIDTH_MAX;
    }
}

void vsp_set_precision(conv_spec *spec, int prec)
{
    spec->precision = prec;
    if (spec->precision != prec) {
        warn_once(warned_precision, KERN_WARNING "precision %d too large\n", prec);
        spec->precision = prec < 0 ? 0 : PRECISION_MAX;
    }
}

int vsp_format_decode(const char *fmt, conv_spec *spec)
{
    const char *start = fmt;

    if (spec->type == CONV_WIDTH) {
        if (spec->field_width < 0) {
            spec->field_width = -spec->field_width;
            spec->flags |= SPEC_LEFT;
        }
        spec->type = CONV_NONE;
        goto precision;
    }
    if (spec->type == CONV_PRECISION) {
        if (spec->precision < 0)
            spec->precision = 0;
        spec->type = CONV_NONE;
        goto qualifier;
    }

    spec->type = CONV_NONE;
    for (; *fmt; ++fmt)
        if (*fmt == '%')
            break;
    if (fmt != start || !*fmt)
        return static_cast<int>(fmt - start);

    spec->flags = 0;
    for (;;) {
        ++fmt;
        switch (*fmt) {
        case '-': spec->flags |= SPEC_LEFT; continue;
        case '+': spec->flags |= SPEC_PLUS; continue;
        case ' ': spec->flags |= SPEC_SPACE; continue;
        case '#': spec->flags |= SPEC_PREFIX; continue;
        case '0': spec->flags |= SPEC_ZEROPAD; continue;
        default: break;
        }
        break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        int w = 0;
        while (isdigit(*fmt))
            w = w * 10 + (*fmt++ - '0');
        spec->field_width = w;
    } else if (*fmt == '*') {
        spec->type = CONV_WIDTH;
        return static_cast<int>(++fmt - start);
    }

precision:
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            int p = 0;
            while (isdigit(*fmt))
                p = p * 10 + (*fmt++ - '0');
            spec->precision = p;
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = CONV_PRECISION;
            return static_cast<int>(++fmt - start);
        }
    }

qualifier: {
    int qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        if (qualifier == *fmt) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c': spec->type = CONV_CHAR; return static_cast<int>(++fmt - start);
    case 's': spec->type = CONV_STR; return static_cast<int>(++fmt - start);
    case 'p': spec->type = CONV_PTR; return static_cast<int>(++fmt - start);
    case '%': spec->type = CONV_PERCENT; return static_cast<int>(++fmt - start);
    case 'o': spec->base = 8; break;
    case 'x': spec->flags |= SPEC_LOWER; spec->base = 16; break;
    case 'X': spec->base = 16; break;
    case 'd':
    case 'i': spec->flags |= SPEC_SIGNED; break;
    case 'u': break;
    default:
        if (!warned_format) {
            warned_format = true;
            printk(KERN_WARNING "Please remove unsupported %%%c in format string\n", *fmt);
        }
        spec->type = CONV_INVALID;
        return static_cast<int>(fmt - start);
    }

    switch (qualifier) {
    case 'L': spec->type = CONV_LONG_LONG; break;
    case 'l': spec->type = CONV_ULONG; break;
    case 'H': spec->type = CONV_UBYTE; break;
    case 'h': spec->type = CONV_USHORT; break;
    case 'z': spec->type = CONV_SIZE_T; break;
    case 't': spec->type = CONV_PTRDIFF; break;
    default: spec->type = CONV_UINT; break;
    }
    if ((spec->flags & SPEC_SIGNED) && spec->type != CONV_LONG_LONG && spec->type != CONV_SIZE_T &&
        spec->type != CONV_PTRDIFF)
        spec->type = static_cast<u8>(spec->type + 1);
    return static_cast<int>(++fmt - start);
}
}

static bool isalnum_latin1(unsigned char c)
{
    return isdigit(c) || (c | 0x20) - 'a' < 26u || (c >= 0xc0 && c != 0xd7 && c != 0xf7);
}

KOVRA_LIBC_BEGIN

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size > static_cast<size_t>(INT_MAX)) {
        if (!warned_size) {
            warned_size = true;
            printk(KERN_WARNING "WARNING: vsnprintf size %zu too large\n", size);
        }
        return 0;
    }

    char *str = buf;
    char *end = buf + size;
    if (end < buf) {
        end = reinterpret_cast<char *>(-1);
        size = end - buf;
    }

    conv_spec spec = {};
    while (*fmt) {
        const char *old_fmt = fmt;
        const int read = vsp_format_decode(fmt, &spec);
        fmt += read;

        switch (spec.type) {
        case CONV_NONE: {
            int copy = read;
            if (str < end) {
                if (copy > end - str)
                    copy = static_cast<int>(end - str);
                memcpy(str, old_fmt, copy);
            }
            str += read;
            break;
        }
        case CONV_WIDTH:
            vsp_set_field_width(&spec, va_arg(args, int));
            break;
        case CONV_PRECISION:
            vsp_set_precision(&spec, va_arg(args, int));
            break;
        case CONV_CHAR: {
            if (!(spec.flags & SPEC_LEFT)) {
                while (--spec.field_width > 0) {
                    if (str < end)
                        *str = ' ';
                    ++str;
                }
            }
            const char c = static_cast<unsigned char>(va_arg(args, int));
            if (str < end)
                *str = c;
            ++str;
            while (--spec.field_width > 0) {
                if (str < end)
                    *str = ' ';
                ++str;
            }
            break;
        }
        case CONV_STR:
            str = vsp_string(str, end, va_arg(args, char *), spec);
            break;
        case CONV_PTR:
            str = vsp_pointer(fmt, str, end, va_arg(args, void *), spec);
            while (isalnum_latin1(static_cast<unsigned char>(*fmt)))
                fmt++;
            break;
        case CONV_PERCENT:
            if (str < end)
                *str = '%';
            ++str;
            break;
        case CONV_INVALID:
            goto out;
        default: {
            u64 num;
            switch (spec.type) {
            case CONV_LONG_LONG: num = va_arg(args, long long); break;
            case CONV_ULONG: num = va_arg(args, unsigned long); break;
            case CONV_LONG: num = va_arg(args, long); break;
            case CONV_SIZE_T: num = va_arg(args, size_t); break;
            case CONV_PTRDIFF: num = va_arg(args, ptrdiff_t); break;
            case CONV_UBYTE: num = static_cast<unsigned char>(va_arg(args, int)); break;
            case CONV_BYTE: num = static_cast<signed char>(va_arg(args, int)); break;
            case CONV_USHORT: num = static_cast<unsigned short>(va_arg(args, int)); break;
            case CONV_SHORT: num = static_cast<short>(va_arg(args, int)); break;
            case CONV_INT: num = static_cast<s64>(va_arg(args, int)); break;
            default: num = va_arg(args, unsigned int); break;
            }
            str = vsp_number(str, end, num, spec);
        }
        }
    }

out:
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return static_cast<int>(str - buf);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (!size)
        return 0;
    const int i = vsnprintf(buf, size, fmt, args);
    if (likely(static_cast<size_t>(i) < size))
        return i;
    return static_cast<int>(size - 1);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int i = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return i;
}

KOVRA_LIBC_END

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
    char tmp[24];
    const int len = static_cast<int>(put_dec(tmp, num) - tmp);
    const int total = len > static_cast<int>(width) ? len : static_cast<int>(width);
    if (len > size || static_cast<int>(width) > size)
        return 0;
    int idx = 0;
    for (; idx < total - len; idx++)
        buf[idx] = ' ';
    for (int i = len - 1; i >= 0; i--)
        buf[idx++] = tmp[i];
    return total;
}
