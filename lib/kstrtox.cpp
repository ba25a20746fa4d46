// Number parsing: one radix detector and one digit scanner shared by the
// strict kstrto* family, the lenient simple_strto* family and scanning.

#include <kovra/errno.h>
#include <kovra/kstrtox.h>
#include <kovra/string.h>

static_assert(sizeof(long) == 8, "kstrtol and kstrtoul forward to the 64-bit parsers");

namespace {

constexpr unsigned int NOT_A_DIGIT = ~0U;

// Value of a digit 0-9, a-f or A-F; NOT_A_DIGIT, above every base, for
// anything else.
unsigned int digit_value(char c)
{
    const unsigned int lc = static_cast<u8>(c) | 0x20;
    if (c >= '0' && c <= '9')
        return c - '0';
    if (lc >= 'a' && lc <= 'f')
        return lc - 'a' + 10;
    return NOT_A_DIGIT;
}

bool is_x(char c)
{
    return (c | 0x20) == 'x';
}

// value = value·base + digit while digits last, at most max_chars of them.
// The value keeps its low 64 bits after an overflow, and the scan goes on.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
                                  size_t max_chars)
{
    unsigned long long res = 0;
    unsigned int rv = 0;
    for (; max_chars; max_chars--, s++) {
        const unsigned int val = digit_value(*s);
        if (val >= base)
            break;
        // Below 2^60 no digit of base 16 or less can overflow; larger bases
        // (digits still only up to f) need the check at every step.
        if (unlikely(res >> 60 || base > 16)) {
            if (res > (~0ULL - val) / base)
                rv |= PARSE_OVERFLOW;
        }
        res = res * base + val;
        rv++;
    }
    *p = res;
    return rv;
}

int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long value;
    s = _parse_integer_fixup_radix(s, &base);
    const unsigned int rv = _parse_integer(s, base, &value);
    if (rv & PARSE_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

// Parses at 64 bits and hands back the value if it survives the round trip
// through T.
template <typename T, typename Wide, int (*parse)(const char *, unsigned int, Wide *)>
int kstrto_narrow(const char *s, unsigned int base, T *res)
{
    Wide tmp;
    const int rv = parse(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != static_cast<Wide>(static_cast<T>(tmp)))
        return -ERANGE;
    *res = static_cast<T>(tmp);
    return 0;
}

} // namespace

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] != '0') {
            *base = 10;
        } else if (is_x(s[1]) && digit_value(s[2]) < 16) {
            *base = 16;
            s += 2;
        } else {
            *base = 8;
        }
    } else if (*base == 16 && s[0] == '0' && is_x(s[1])) {
        s += 2;
    }
    return s;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res)
{
    return _parse_integer_limit(s, base, res, ~static_cast<size_t>(0));
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;
    if (s[0] == '-') {
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // Minus zero is zero; 2^63 negates to the most negative value.
        const long long value = static_cast<long long>(-tmp);
        if (value > 0)
            return -ERANGE;
        *res = value;
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (static_cast<long long>(tmp) < 0)
            return -ERANGE;
        *res = static_cast<long long>(tmp);
    }
    return 0;
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return kstrto_narrow<unsigned long, unsigned long long, kstrtoull>(s, base, res);
}

int kstrtol(const char *s, unsigned int base, long *res)
{
    return kstrto_narrow<long, long long, kstrtoll>(s, base, res);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_narrow<unsigned int, unsigned long long, kstrtoull>(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
    return kstrto_narrow<int, long long, kstrtoll>(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
    return kstrto_narrow<u16, unsigned long long, kstrtoull>(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
    return kstrto_narrow<s16, long long, kstrtoll>(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
    return kstrto_narrow<u8, unsigned long long, kstrtoull>(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
    return kstrto_narrow<s8, long long, kstrtoll>(s, base, res);
}

// Only the first character counts, or the first two after an "o".
int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case 'f':
    case 'F':
    case '0':
        *res = false;
        return 0;
    case 'o':
    case 'O':
        switch (s[1]) {
        case 'n':
        case 'N':
            *res = true;
            return 0;
        case 'f':
        case 'F':
            *res = false;
            return 0;
        }
        break;
    }
    return -EINVAL;
}

// A field too short for the prefix and one digit is consumed unconverted.
unsigned long long simple_strntoull(const char *s, char **endp, unsigned int base,
                                    size_t max_chars)
{
    unsigned long long result = 0;
    const char *cp = _parse_integer_fixup_radix(s, &base);
    const size_t prefix = cp - s;
    if (prefix < max_chars) {
        const unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix);
        cp += rv & ~PARSE_OVERFLOW;
    } else {
        cp = s + max_chars;
    }
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

unsigned long long simple_strtoull(const char *s, char **endp, unsigned int base)
{
    return simple_strntoull(s, endp, base, ~static_cast<size_t>(0));
}

unsigned long simple_strtoul(const char *s, char **endp, unsigned int base)
{
    return simple_strtoull(s, endp, base);
}

long simple_strtol(const char *s, char **endp, unsigned int base)
{
    if (*s == '-')
        return static_cast<long>(-simple_strtoul(s + 1, endp, base));
    return static_cast<long>(simple_strtoul(s, endp, base));
}

long long simple_strtoll(const char *s, char **endp, unsigned int base)
{
    if (*s == '-')
        return static_cast<long long>(-simple_strtoull(s + 1, endp, base));
    return static_cast<long long>(simple_strtoull(s, endp, base));
}

// The value comes from masks built by arithmetic on the character, so the
// time taken never depends on which digit it is (the callers parse keys).
// Each range test subtracts across the range's ends: both differences are
// negative, and so have bits 8 and up set, only inside the range.
int hex_to_bin(unsigned char ch)
{
    const int c = ch;
    const int cu = ch & 0xdf; // a-f onto A-F; no other character lands there
    const unsigned int is_digit = static_cast<unsigned int>((c - '0' - 10) & ('0' - 1 - c)) >> 8;
    const unsigned int is_alpha =
        static_cast<unsigned int>((cu - 'A' - 6) & ('A' - 1 - cu)) >> 8;
    return -1 + static_cast<int>(((c - '0' + 1) & is_digit) + ((cu - 'A' + 11) & is_alpha));
}

// Earlier bytes stay written when a bad character stops the conversion.
int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        const int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -EINVAL; // and do not look past what may be the terminator
        const int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -EINVAL;
        *dst++ = static_cast<u8>(hi << 4 | lo);
    }
    return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
    static constexpr char hex_asc[] = "0123456789abcdef";
    const u8 *p = static_cast<const u8 *>(src);
    while (count--) {
        *dst++ = hex_asc[*p >> 4];
        *dst++ = hex_asc[*p++ & 15];
    }
    return dst;
}

KOVRA_LIBC_BEGIN

// The C library's conversion, for imported code: leading white space (the C
// locale's), a sign, "0x" only before a hex digit, letters up to base 36,
// and ULONG_MAX on overflow. Kernel code parses with the stricter kstrto*.
unsigned long strtoul(const char *s, char **end, int base)
{
    const char *const start = s;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    if ((base == 0 || base == 16) && s[0] == '0' && is_x(s[1]) && digit_value(s[2]) < 16) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    unsigned long v = 0;
    bool overflow = false;
    const char *digits = s;
    for (; base >= 2 && base <= 36; s++) {
        const unsigned int lc = static_cast<u8>(*s) | 0x20;
        unsigned int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (lc >= 'a' && lc <= 'z')
            d = lc - 'a' + 10;
        else
            break;
        if (d >= static_cast<unsigned int>(base))
            break;
        if (v > (~0UL - d) / base)
            overflow = true;
        v = v * base + d;
    }
    if (end)
        *end = const_cast<char *>(s == digits ? start : s);
    if (overflow)
        return ~0UL;
    return negative ? -v : v;
}

KOVRA_LIBC_END
