// The kernel's printf: format decoding, numbers, strings and the main loop.
// Pointer extensions live in vsprintf_pointer.cpp.
//
// Every emitter follows one cursor discipline: write only while buf < end,
// always advance, so the caller learns the full length of truncated output.

#include "vsprintf_internal.h"

#include <kovra/ctype.h>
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

bool is_digit(char c)
{
    return ctype_of(c) & CTYPE_DIGIT;
}

// Reads a run of digits. The fields they land in are narrower than int and
// take the low bits, so the run is accumulated without overflow.
unsigned int skip_atoi(const char **s)
{
    unsigned int i = 0;
    do {
        i = i * 10 + static_cast<unsigned int>(*(*s)++ - '0');
    } while (is_digit(**s));
    return i;
}

char *put_spaces(char *buf, char *end, int n)
{
    while (n-- > 0)
        buf = put_char(buf, end, ' ');
    return buf;
}

} // namespace

char *number(char *buf, char *end, u64 num, conv_spec spec)
{
    char tmp[24];
    const char locase = static_cast<char>(spec.flags & SPEC_LOWER);
    char sign = 0;
    int width = spec.width;
    int precision = spec.precision;

    if (spec.flags & SPEC_LEFT)
        spec.flags &= ~SPEC_ZEROPAD;
    if (spec.flags & SPEC_SIGNED) {
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            num = -num;
            width--;
        } else if (spec.flags & SPEC_PLUS) {
            sign = '+';
            width--;
        } else if (spec.flags & SPEC_SPACE) {
            sign = ' ';
            width--;
        }
    }
    // Octal's "0" prefix is dropped for zero: the digit already shows it.
    const bool need_prefix = (spec.flags & SPEC_PREFIX) && spec.base != 10 &&
                             (spec.base == 16 || num != 0);
    if (need_prefix)
        width -= spec.base == 16 ? 2 : 1;

    int i = 0;
    if (num < spec.base) {
        tmp[i++] = static_cast<char>(digits_upper[num] | locase);
    } else if (spec.base != 10) {
        const unsigned shift = spec.base == 16 ? 4 : 3;
        const unsigned mask = spec.base - 1;
        do {
            tmp[i++] = static_cast<char>(digits_upper[num & mask] | locase);
            num >>= shift;
        } while (num);
    } else {
        i = static_cast<int>(put_dec(tmp, num) - tmp);
    }

    if (i > precision)
        precision = i;
    width -= precision;

    if (!(spec.flags & (SPEC_ZEROPAD | SPEC_LEFT))) {
        buf = put_spaces(buf, end, width);
        width = 0;
    }
    if (sign)
        buf = put_char(buf, end, sign);
    if (need_prefix) {
        buf = put_char(buf, end, '0');
        if (spec.base == 16)
            buf = put_char(buf, end, static_cast<char>('X' | locase));
    }
    if (!(spec.flags & SPEC_LEFT)) {
        const char c = (spec.flags & SPEC_ZEROPAD) ? '0' : ' ';
        for (; width > 0; width--)
            buf = put_char(buf, end, c);
    }
    for (; i < precision; precision--)
        buf = put_char(buf, end, '0');
    while (--i >= 0)
        buf = put_char(buf, end, tmp[i]);
    return put_spaces(buf, end, width);
}

// Pads the n characters just emitted (ending at buf) to the field width.
char *widen_string(char *buf, int n, char *end, conv_spec spec)
{
    if (n >= spec.width)
        return buf;
    const int spaces = spec.width - n;
    if (!(spec.flags & SPEC_LEFT)) {
        move_right(buf - n, end, n, spaces);
        return buf + spaces;
    }
    return put_spaces(buf, end, spaces);
}

char *string_nocheck(char *buf, char *end, const char *s, conv_spec spec)
{
    int len = 0;
    // No precision means no limit.
    for (unsigned int lim = static_cast<unsigned int>(spec.precision); lim; lim--) {
        const char c = *s++;
        if (!c)
            break;
        buf = put_char(buf, end, c);
        ++len;
    }
    return widen_string(buf, len, end, spec);
}

char *error_string(char *buf, char *end, const char *s, conv_spec spec)
{
    if (spec.precision == -1)
        spec.precision = 16;
    return string_nocheck(buf, end, s, spec);
}

// NULL and small or error-valued pointers are reported, never dereferenced.
const char *check_pointer_msg(const void *ptr)
{
    if (!ptr)
        return "(null)";
    if (reinterpret_cast<unsigned long>(ptr) < 4096 ||
        reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-4095))
        return "(efault)";
    return nullptr;
}

char *string(char *buf, char *end, const char *s, conv_spec spec)
{
    if (const char *err = check_pointer_msg(s))
        return error_string(buf, end, err, spec);
    return string_nocheck(buf, end, s, spec);
}

void set_field_width(conv_spec *spec, int width)
{
    spec->width = width;
    if (spec->width != width) {
        warn_once(warned_width, KERN_WARNING "field width %d too large\n", width);
        spec->width = width < -FIELD_WIDTH_MAX ? -FIELD_WIDTH_MAX : FIELD_WIDTH_MAX;
    }
}

void set_precision(conv_spec *spec, int prec)
{
    spec->precision = prec;
    if (spec->precision != prec) {
        warn_once(warned_precision, KERN_WARNING "precision %d too large\n", prec);
        spec->precision = prec < 0 ? 0 : PRECISION_MAX;
    }
}

bool is_pointer_ext_char(char c)
{
    return ctype_of(c) & (CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT);
}

int format_decode(const char *fmt, conv_spec *spec)
{
    const char *start = fmt;

    if (spec->kind == CONV_WIDTH) {
        if (spec->width < 0) {
            spec->width = -spec->width;
            spec->flags |= SPEC_LEFT;
        }
        goto precision;
    }
    if (spec->kind == CONV_PRECISION) {
        if (spec->precision < 0)
            spec->precision = 0;
        goto qualifier;
    }

    spec->kind = CONV_NONE;
    while (*fmt && *fmt != '%')
        ++fmt;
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

    spec->width = -1;
    if (is_digit(*fmt)) {
        spec->width = static_cast<int>(skip_atoi(&fmt));
    } else if (*fmt == '*') {
        spec->kind = CONV_WIDTH;
        return static_cast<int>(++fmt - start);
    }

precision:
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (is_digit(*fmt)) {
            spec->precision = static_cast<int>(skip_atoi(&fmt));
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->kind = CONV_PRECISION;
            return static_cast<int>(++fmt - start);
        }
    }

qualifier: {
    char qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        if (qualifier == *fmt && (qualifier == 'l' || qualifier == 'h')) {
            qualifier = qualifier == 'l' ? 'L' : 'H';
            ++fmt;
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c': spec->kind = CONV_CHAR; return static_cast<int>(++fmt - start);
    case 's': spec->kind = CONV_STR; return static_cast<int>(++fmt - start);
    case 'p': spec->kind = CONV_PTR; return static_cast<int>(++fmt - start);
    case '%': spec->kind = CONV_PERCENT; return static_cast<int>(++fmt - start);
    case 'o': spec->base = 8; break;
    case 'x': spec->flags |= SPEC_LOWER; spec->base = 16; break;
    case 'X': spec->base = 16; break;
    case 'd':
    case 'i': spec->flags |= SPEC_SIGNED; break;
    case 'u': break;
    default:
        warn_once(warned_format, KERN_WARNING "Please remove unsupported %%%c in format string\n",
                  *fmt);
        spec->kind = CONV_INVALID;
        return static_cast<int>(fmt - start);
    }

    switch (qualifier) {
    case 'L': spec->kind = CONV_LONG_LONG; break;
    case 'l': spec->kind = CONV_ULONG; break;
    case 'H': spec->kind = CONV_UBYTE; break;
    case 'h': spec->kind = CONV_USHORT; break;
    case 'z': spec->kind = CONV_SIZE_T; break;
    case 't': spec->kind = CONV_PTRDIFF; break;
    default: spec->kind = CONV_UINT; break;
    }
    // The signed variant of each split kind is its unsigned one plus one.
    if ((spec->flags & SPEC_SIGNED) && spec->kind >= CONV_ULONG && spec->kind <= CONV_UINT)
        spec->kind = spec->kind + 1;
    return static_cast<int>(++fmt - start);
}
}

namespace {

char *char_conv(char *buf, char *end, unsigned char c, conv_spec spec)
{
    // %c is never zero-padded.
    if (!(spec.flags & SPEC_LEFT))
        buf = put_spaces(buf, end, spec.width - 1);
    buf = put_char(buf, end, static_cast<char>(c));
    if (spec.flags & SPEC_LEFT)
        buf = put_spaces(buf, end, spec.width - 1);
    return buf;
}

} // namespace

KOVRA_LIBC_BEGIN

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size > static_cast<size_t>(INT_MAX)) {
        if (!warned_size) {
            warned_size = true;
            printk(KERN_WARNING "WARNING: vsnprintf called with size %zu\n", size);
        }
        return 0;
    }

    // A measuring call may pass no buffer at all; count against a stand-in.
    char dummy[1];
    if (!size)
        buf = dummy;
    char *str = buf;
    // A buffer reaching the top of the address space ends there.
    const uintptr_t room = ~static_cast<uintptr_t>(0) - reinterpret_cast<uintptr_t>(buf);
    if (size > room)
        size = room;
    char *end = buf + size;

    conv_spec spec = {};
    while (*fmt) {
        const char *old_fmt = fmt;
        const int read = format_decode(fmt, &spec);
        fmt += read;

        switch (spec.kind) {
        case CONV_NONE: {
            if (str < end) {
                const size_t room_left = static_cast<size_t>(end - str);
                memcpy(str, old_fmt, static_cast<size_t>(read) < room_left ? read : room_left);
            }
            str += read;
            break;
        }
        case CONV_WIDTH:
            set_field_width(&spec, va_arg(args, int));
            break;
        case CONV_PRECISION:
            set_precision(&spec, va_arg(args, int));
            break;
        case CONV_CHAR:
            str = char_conv(str, end, static_cast<unsigned char>(va_arg(args, int)), spec);
            break;
        case CONV_STR:
            str = string(str, end, va_arg(args, char *), spec);
            break;
        case CONV_PTR:
            str = pointer(fmt, str, end, va_arg(args, void *), spec);
            while (is_pointer_ext_char(*fmt))
                fmt++;
            break;
        case CONV_PERCENT:
            str = put_char(str, end, '%');
            break;
        case CONV_INVALID:
            goto out;
        default: {
            u64 num;
            switch (spec.kind) {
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
            str = number(str, end, num, spec);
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

int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, INT_MAX, fmt, args);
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
    if (size < 0 || len > size || width > static_cast<unsigned int>(size))
        return 0;
    const int total = len > static_cast<int>(width) ? len : static_cast<int>(width);
    int idx = 0;
    for (; idx < total - len; idx++)
        buf[idx] = ' ';
    for (int i = len - 1; i >= 0; i--)
        buf[idx++] = tmp[i];
    return total;
}
