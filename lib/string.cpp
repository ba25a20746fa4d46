// Generic string and memory routines. Architectures may supply faster ones
// for the hot paths; these are the portable reference.

#include <kovra/string.h>
#include <kovra/errno.h>

KOVRA_LIBC_BEGIN

void *memset(void *s, int c, size_t n)
{
    unsigned char *p = static_cast<unsigned char *>(s);
    const unsigned char b = static_cast<unsigned char>(c);
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        *p++ = b;
        n--;
    }
    const u64 pattern = 0x0101010101010101ULL * b;
    for (; n >= 8; n -= 8, p += 8)
        *reinterpret_cast<u64 *>(p) = pattern;
    while (n--)
        *p++ = b;
    return s;
}

void *memcpy(void *__restrict dst, const void *__restrict src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 7) == 0) {
        for (; n >= 8; n -= 8, d += 8, s += 8)
            *reinterpret_cast<u64 *>(d) = *reinterpret_cast<const u64 *>(s);
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    while (n--)
        d[n] = s[n];
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (; n; n--, p++)
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char *>(p);
    return nullptr;
}

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return p - s;
}

size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        const unsigned char x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        const unsigned char x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    for (; *s != static_cast<char>(c); s++)
        if (!*s)
            return nullptr;
    return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    do {
        if (*s == static_cast<char>(c))
            last = s;
    } while (*s++);
    return const_cast<char *>(last);
}

char *strstr(const char *haystack, const char *needle)
{
    const size_t n = strlen(needle);
    if (!n)
        return const_cast<char *>(haystack);
    for (size_t h = strlen(haystack); h >= n; h--, haystack++)
        if (!memcmp(haystack, needle, n))
            return const_cast<char *>(haystack);
    return nullptr;
}

char *strcpy(char *__restrict dst, const char *__restrict src)
{
    char *d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}

char *strncpy(char *__restrict dst, const char *__restrict src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = '\0';
    return dst;
}

size_t strspn(const char *s, const char *accept)
{
    size_t n = 0;
    while (s[n] && strchr(accept, s[n]))
        n++;
    return n;
}

size_t strcspn(const char *s, const char *reject)
{
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n]))
        n++;
    return n;
}

// The C library's conversion, for imported code; kernel code parses numbers
// with the stricter kstrto* family.
unsigned long strtoul(const char *s, char **end, int base)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    unsigned long v = 0;
    for (;; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if ((*s | 0x20) >= 'a' && (*s | 0x20) <= 'z')
            d = (*s | 0x20) - 'a' + 10;
        else
            break;
        if (d >= static_cast<unsigned>(base))
            break;
        v = v * base + d;
    }
    if (end)
        *end = const_cast<char *>(s);
    return v;
}

KOVRA_LIBC_END

ssize_t strscpy(char *dst, const char *src, size_t size)
{
    if (!size)
        return -E2BIG;
    size_t i = 0;
    for (; i < size; i++) {
        dst[i] = src[i];
        if (!src[i])
            return i;
    }
    dst[size - 1] = '\0';
    return -E2BIG;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
    const size_t len = strlen(src);
    if (size) {
        const size_t n = len >= size ? size - 1 : len;
        for (size_t i = 0; i < n; i++)
            dst[i] = src[i];
        dst[n] = '\0';
    }
    return len;
}

char *skip_spaces(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    return const_cast<char *>(s);
}
