// Scanning text by a format: the inverse of the formatter, for the small set
// of conversions kernel callers use. Never fails; it reports how far it got.

#include "vsprintf_internal.h"

#include <kovra/ctype.h>
#include <kovra/kstrtox.h>
#include <kovra/string.h>

namespace {

bool is_space(char c)
{
    return ctype_of(c) & CTYPE_SPACE;
}

bool is_digit(char c)
{
    return ctype_of(c) & CTYPE_DIGIT;
}

bool is_xdigit(char c)
{
    return ctype_of(c) & (CTYPE_DIGIT | CTYPE_XDIGIT);
}

const char *skip_white(const char *s)
{
    while (is_space(*s))
        s++;
    return s;
}

// A field width, saturated rather than overflowed.
int read_width(const char **s)
{
    unsigned int w = 0;
    while (is_digit(**s)) {
        if (w <= INT_MAX / 10)
            w = w * 10 + static_cast<unsigned int>(*(*s)++ - '0');
        else
            ++*s, w = INT_MAX;
    }
    return w > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(w);
}

bool first_digit_ok(char c, unsigned int base)
{
    switch (base) {
    case 16: return is_xdigit(c);
    case 8: return isodigit(c);
    default: return is_digit(c); // base detection still starts with a digit
    }
}

struct char_set {
    u64 bits[4] = {};
    void set(u8 c) { bits[c / 64] |= 1ULL << (c % 64); }
    bool test(u8 c) const { return (bits[c / 64] >> (c % 64)) & 1; }
};

} // namespace

KOVRA_LIBC_BEGIN

int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    int num = 0;

    while (*fmt) {
        if (is_space(*fmt)) {
            fmt = skip_white(fmt);
            str = skip_white(str);
        }
        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        if (*fmt == '*') {
            if (!*str)
                break;
            while (!is_space(*fmt) && *fmt != '%' && *fmt) {
                // Skipping a set is not supported.
                if (*fmt == '[')
                    return num;
                fmt++;
            }
            while (!is_space(*str) && *str)
                str++;
            continue;
        }

        int width = -1;
        if (is_digit(*fmt)) {
            width = read_width(&fmt);
            if (width <= 0)
                break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
                qualifier = qualifier == 'h' ? 'H' : 'L';
                fmt++;
            }
        }
        if (!*fmt)
            break;
        if (*fmt == 'n') {
            *va_arg(args, int *) = static_cast<int>(str - buf);
            ++fmt;
            continue;
        }
        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            if (width == -1)
                width = 1;
            do {
                *s++ = *str++;
            } while (--width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(args, char *);
            if (width == -1)
                width = PRECISION_MAX;
            str = skip_white(str);
            while (*str && !is_space(*str) && width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            char *s = va_arg(args, char *);
            char_set set;
            const bool negate = *fmt == '^';
            if (width == -1)
                return num;
            if (negate)
                ++fmt;
            unsigned int len = 0;
            for (; *fmt && *fmt != ']'; ++fmt, ++len)
                set.set(static_cast<u8>(*fmt));
            if (!*fmt || !len)
                return num;
            ++fmt;
            if (negate) {
                for (u64 &w : set.bits)
                    w = ~w;
                set.bits[0] &= ~1ULL; // the text's NUL never matches
            }
            if (!set.test(static_cast<u8>(*str)))
                return num;
            while (set.test(static_cast<u8>(*str)) && width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o': base = 8; break;
        case 'x':
        case 'X': base = 16; break;
        case 'i': base = 0; is_sign = true; break;
        case 'd': is_sign = true; break;
        case 'u': break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = skip_white(str);
        char digit = *str;
        const bool negative = is_sign && digit == '-';
        if (negative) {
            if (width == 1)
                break;
            digit = str[1];
        }
        if (!digit || !first_digit_ok(digit, base))
            break;

        // The minus sign counts against the width; overflow wraps silently.
        size_t max_chars = width >= 0 ? static_cast<size_t>(width) : static_cast<size_t>(INT_MAX);
        const char *digits = str;
        if (negative) {
            digits++;
            max_chars--;
        }
        char *next;
        unsigned long long val = simple_strntoull(digits, &next, base, max_chars);
        if (negative)
            val = -val;

        switch (qualifier) {
        case 'H':
            if (is_sign) *va_arg(args, signed char *) = static_cast<signed char>(val);
            else *va_arg(args, unsigned char *) = static_cast<unsigned char>(val);
            break;
        case 'h':
            if (is_sign) *va_arg(args, short *) = static_cast<short>(val);
            else *va_arg(args, unsigned short *) = static_cast<unsigned short>(val);
            break;
        case 'l':
            if (is_sign) *va_arg(args, long *) = static_cast<long>(val);
            else *va_arg(args, unsigned long *) = static_cast<unsigned long>(val);
            break;
        case 'L':
            if (is_sign) *va_arg(args, long long *) = static_cast<long long>(val);
            else *va_arg(args, unsigned long long *) = val;
            break;
        case 'z':
            *va_arg(args, size_t *) = static_cast<size_t>(val);
            break;
        default:
            if (is_sign) *va_arg(args, int *) = static_cast<int>(val);
            else *va_arg(args, unsigned int *) = static_cast<unsigned int>(val);
            break;
        }
        num++;
        str = next;
    }
    return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}

KOVRA_LIBC_END
