// The portable string and memory routines. They compile freestanding, so the
// compiler never turns their loops back into calls to themselves.
//
// The string scans work eight bytes at a time on aligned words (see
// word_at_a_time.h); the copies and fills use unaligned word accesses, which
// the CPU handles once the MMU is on, and keep byte loops for heads and tails.

#include <kovra/ctype.h>
#include <kovra/errno.h>
#include <kovra/string.h>

#include "word_at_a_time.h"

namespace {

// Sizes up to 128 bytes: the first and the last 8·W bytes, every load issued
// before the first store, so overlapping buffers need no special case.
template <unsigned int W>
__always_inline void move_ends(u8 *d, const u8 *s, size_t n)
{
    u64 head[W], tail[W];
    for (unsigned int i = 0; i < W; i++) {
        head[i] = load_u64(s + 8 * i);
        tail[i] = load_u64(s + n - 8 * W + 8 * i);
    }
    for (unsigned int i = 0; i < W; i++) {
        store_u64(d + 8 * i, head[i]);
        store_u64(d + n - 8 * W + 8 * i, tail[i]);
    }
}

void move_small(u8 *d, const u8 *s, size_t n)
{
    if (n > 64) {
        move_ends<8>(d, s, n);
    } else if (n > 32) {
        move_ends<4>(d, s, n);
    } else if (n > 16) {
        move_ends<2>(d, s, n);
    } else if (n >= 8) {
        const u64 a = load_u64(s), b = load_u64(s + n - 8);
        store_u64(d, a);
        store_u64(d + n - 8, b);
    } else if (n >= 4) {
        const u32 a = load_u32(s), b = load_u32(s + n - 4);
        store_u32(d, a);
        store_u32(d + n - 4, b);
    } else if (n) {
        const u8 a = s[0], b = s[n / 2], c = s[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
    }
}

// Each 64-byte block is loaded whole before it is stored: a destination below
// an overlapping source then only overwrites bytes already read.
void move_forward(u8 *d, const u8 *s, size_t n)
{
    for (; !is_word_aligned(d); n--)
        *d++ = *s++;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        u64 w[8];
        for (unsigned int i = 0; i < 8; i++)
            w[i] = load_u64(s + 8 * i);
        for (unsigned int i = 0; i < 8; i++)
            reinterpret_cast<aliased_u64 *>(d)[i] = w[i];
    }
    for (; n >= 8; n -= 8, d += 8, s += 8)
        *reinterpret_cast<aliased_u64 *>(d) = load_u64(s);
    while (n--)
        *d++ = *s++;
}

// The mirror image, from the end down, for a destination inside the source.
void move_backward(u8 *d, const u8 *s, size_t n)
{
    d += n;
    s += n;
    for (; !is_word_aligned(d); n--)
        *--d = *--s;
    for (; n >= 64; n -= 64) {
        d -= 64;
        s -= 64;
        u64 w[8];
        for (unsigned int i = 0; i < 8; i++)
            w[i] = load_u64(s + 8 * i);
        for (unsigned int i = 0; i < 8; i++)
            reinterpret_cast<aliased_u64 *>(d)[i] = w[i];
    }
    for (; n >= 8; n -= 8) {
        d -= 8;
        s -= 8;
        *reinterpret_cast<aliased_u64 *>(d) = load_u64(s);
    }
    while (n--)
        *--d = *--s;
}

void set_aligned16(u8 *d, u64 v)
{
    reinterpret_cast<aliased_u64 *>(d)[0] = v;
    reinterpret_cast<aliased_u64 *>(d)[1] = v;
}

int byte_diff(char a, char b)
{
    return static_cast<int>(static_cast<u8>(a)) - static_cast<int>(static_cast<u8>(b));
}

bool same_word_offset(const void *a, const void *b)
{
    return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & 7) == 0;
}

} // namespace

KOVRA_LIBC_BEGIN

void *memmove(void *dst, const void *src, size_t n)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    if (n <= 128)
        move_small(d, s, n);
    else if (d == s)
        ;
    else if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) < n)
        move_backward(d, s, n);
    else
        move_forward(d, s, n);
    return dst;
}

// One routine serves both, so a caller that copies between overlapping
// buffers still gets the bytes it meant.
void *memcpy(void *__restrict dst, const void *__restrict src, size_t n)
{
    return memmove(dst, src, n);
}

void *memset(void *s, int c, size_t n)
{
    u8 *d = static_cast<u8 *>(s);
    const u64 v = repeat_byte(c);
    if (n < 16) {
        if (n & 8) {
            store_u64(d, v);
            d += 8;
        }
        if (n & 4) {
            store_u32(d, static_cast<u32>(v));
            d += 4;
        }
        if (n & 2) {
            store_u16(d, static_cast<u16>(v));
            d += 2;
        }
        if (n & 1)
            *d = static_cast<u8>(v);
        return s;
    }
    u8 *const end = d + n;
    store_u64(d, v);
    store_u64(d + 8, v);
    d += 16 - (reinterpret_cast<uintptr_t>(d) & 15);
    for (; end - d >= 64; d += 64)
        for (unsigned int i = 0; i < 64; i += 16)
            set_aligned16(d + i, v);
    for (; end - d > 16; d += 16)
        set_aligned16(d, v);
    store_u64(end - 16, v);
    store_u64(end - 8, v);
    return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *x = static_cast<const u8 *>(a);
    const u8 *y = static_cast<const u8 *>(b);
    for (; n >= 8; n -= 8, x += 8, y += 8) {
        const u64 wx = load_u64(x), wy = load_u64(y);
        if (wx != wy) {
            const unsigned int shift = __builtin_ctzll(wx ^ wy) & ~7u;
            return static_cast<int>((wx >> shift) & 0xff) - static_cast<int>((wy >> shift) & 0xff);
        }
    }
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

int bcmp(const void *a, const void *b, size_t n)
{
    return memcmp(a, b, n);
}

void *memchr(const void *s, int c, size_t n)
{
    const u8 *p = static_cast<const u8 *>(s);
    const u8 ch = static_cast<u8>(c);
    for (; n && !is_word_aligned(p); n--, p++)
        if (*p == ch)
            return const_cast<u8 *>(p);
    const u64 pattern = repeat_byte(ch);
    for (; n >= 8; n -= 8, p += 8) {
        const u64 match = zero_bytes(read_word_at_a_time(p) ^ pattern);
        if (match)
            return const_cast<u8 *>(p + first_zero_byte(match));
    }
    for (; n; n--, p++)
        if (*p == ch)
            return const_cast<u8 *>(p);
    return nullptr;
}

size_t strlen(const char *s)
{
    const char *p = s;
    for (; !is_word_aligned(p); p++)
        if (!*p)
            return p - s;
    for (;; p += 8) {
        const u64 w = read_word_at_a_time(p);
        if (!maybe_zero_byte(w))
            continue;
        const u64 zeros = zero_bytes(w);
        if (zeros)
            return p - s + first_zero_byte(zeros);
    }
}

size_t strnlen(const char *s, size_t max)
{
    const char *p = s;
    for (; max && !is_word_aligned(p); max--, p++)
        if (!*p)
            return p - s;
    for (; max >= 8; max -= 8, p += 8) {
        const u64 zeros = zero_bytes(read_word_at_a_time(p));
        if (zeros)
            return p - s + first_zero_byte(zeros);
    }
    for (; max && *p; max--)
        p++;
    return p - s;
}

// Whole words while both strings agree and go on; the bytes of the word where
// that stops are compared one by one.
int strcmp(const char *a, const char *b)
{
    if (same_word_offset(a, b)) {
        for (; !is_word_aligned(a); a++, b++)
            if (*a != *b || !*a)
                return byte_diff(*a, *b);
        for (;; a += 8, b += 8) {
            const u64 wa = read_word_at_a_time(a);
            if (wa != read_word_at_a_time(b) || zero_bytes(wa))
                break;
        }
    }
    for (;; a++, b++)
        if (*a != *b || !*a)
            return byte_diff(*a, *b);
}

int strncmp(const char *a, const char *b, size_t n)
{
    if (same_word_offset(a, b)) {
        for (; n && !is_word_aligned(a); n--, a++, b++)
            if (*a != *b || !*a)
                return byte_diff(*a, *b);
        for (; n >= 8; n -= 8, a += 8, b += 8) {
            const u64 wa = read_word_at_a_time(a);
            if (wa != read_word_at_a_time(b) || zero_bytes(wa))
                break;
        }
    }
    for (; n; n--, a++, b++)
        if (*a != *b || !*a)
            return byte_diff(*a, *b);
    return 0;
}

char *strchr(const char *s, int c)
{
    for (; *s != static_cast<char>(c); s++)
        if (!*s)
            return nullptr;
    return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
    while (*s && *s != static_cast<char>(c))
        s++;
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

char *strpbrk(const char *s, const char *accept)
{
    for (; *s; s++)
        for (const char *a = accept; *a; a++)
            if (*s == *a)
                return const_cast<char *>(s);
    return nullptr;
}

char *strsep(char **s, const char *delim)
{
    char *const begin = *s;
    if (!begin)
        return nullptr;
    char *end = strpbrk(begin, delim);
    if (end)
        *end++ = '\0';
    *s = end;
    return begin;
}

char *stpcpy(char *__restrict dst, const char *__restrict src)
{
    while ((*dst = *src++))
        dst++;
    return dst;
}

char *strcpy(char *__restrict dst, const char *__restrict src)
{
    stpcpy(dst, src);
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

char *strcat(char *__restrict dst, const char *__restrict src)
{
    stpcpy(dst + strlen(dst), src);
    return dst;
}

char *strncat(char *__restrict dst, const char *__restrict src, size_t n)
{
    char *d = dst + strlen(dst);
    for (; n && *src; n--)
        *d++ = *src++;
    *d = '\0';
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

int strcasecmp(const char *a, const char *b)
{
    int x, y;
    do {
        x = tolower(static_cast<u8>(*a++));
        y = tolower(static_cast<u8>(*b++));
    } while (x == y && x);
    return x - y;
}

int strncasecmp(const char *a, const char *b, size_t n)
{
    int x = 0, y = 0;
    for (; n; n--) {
        x = tolower(static_cast<u8>(*a++));
        y = tolower(static_cast<u8>(*b++));
        if (x != y || !x)
            break;
    }
    return x - y;
}

KOVRA_LIBC_END

// strscpy copies whole words when both buffers allow aligned access: the last
// source word read is then the aligned one that holds the terminator, which
// cannot lie on a page the string does not reach.
ssize_t strscpy(char *dst, const char *src, size_t count)
{
    if (count == 0 || count > static_cast<size_t>(INT_MAX))
        return -E2BIG;
    size_t res = 0;
    if (is_word_aligned(dst) && is_word_aligned(src)) {
        for (; count - res >= 8; res += 8) {
            u64 w = read_word_at_a_time(src + res);
            const u64 zeros = zero_bytes(w);
            if (zeros) {
                // Keep the bytes before the first zero, clear the rest.
                w &= (zeros - 1) & ~zeros;
                *reinterpret_cast<aliased_u64 *>(dst + res) = w;
                return res + first_zero_byte(zeros);
            }
            *reinterpret_cast<aliased_u64 *>(dst + res) = w;
        }
    }
    for (; res < count; res++) {
        dst[res] = src[res];
        if (!src[res])
            return res;
    }
    dst[count - 1] = '\0';
    return -E2BIG;
}

ssize_t strscpy_pad(char *dst, const char *src, size_t count)
{
    const ssize_t written = strscpy(dst, src, count);
    if (written >= 0 && static_cast<size_t>(written) + 1 < count)
        memset(dst + written + 1, 0, count - written - 1);
    return written;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
    const size_t len = strlen(src);
    if (size) {
        const size_t n = len >= size ? size - 1 : len;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char *dst, const char *src, size_t count)
{
    // The current length is only looked for within count: an unterminated
    // destination is the caller's bug, not a reason to read past it.
    const size_t dsize = strnlen(dst, count);
    const size_t len = strlen(src);
    if (unlikely(dsize >= count))
        __builtin_trap();
    const size_t n = len >= count - dsize ? count - dsize - 1 : len;
    memcpy(dst + dsize, src, n);
    dst[dsize + n] = '\0';
    return dsize + len;
}

char *strnchr(const char *s, size_t count, int c)
{
    for (; count--; s++) {
        if (*s == static_cast<char>(c))
            return const_cast<char *>(s);
        if (!*s)
            break;
    }
    return nullptr;
}

char *strnchrnul(const char *s, size_t count, int c)
{
    for (; count && *s && *s != static_cast<char>(c); count--)
        s++;
    return const_cast<char *>(s);
}

// Only the part of s1 before its terminator is searched: s2 holds no NUL, so
// no match can reach past it, and bytes after it may not exist.
char *strnstr(const char *s1, const char *s2, size_t len)
{
    const size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char *>(s1);
    for (len = strnlen(s1, len); len >= l2; len--, s1++)
        if (!memcmp(s1, s2, l2))
            return const_cast<char *>(s1);
    return nullptr;
}

char *skip_spaces(const char *s)
{
    while (ctype_of(*s) & CTYPE_SPACE)
        s++;
    return const_cast<char *>(s);
}

char *strim(char *s)
{
    size_t len = strlen(s);
    while (len && (ctype_of(s[len - 1]) & CTYPE_SPACE))
        len--;
    s[len] = '\0';
    return skip_spaces(s);
}

char *strreplace(char *s, char old, char repl)
{
    for (; *s; s++)
        if (*s == old)
            *s = repl;
    return s;
}

bool sysfs_streq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    if (*a == *b)
        return true;
    if (!*a && b[0] == '\n' && !b[1])
        return true;
    return a[0] == '\n' && !a[1] && !*b;
}

int match_string(const char *const *array, size_t n, const char *s)
{
    for (size_t i = 0; i < n && array[i]; i++)
        if (!strcmp(array[i], s))
            return static_cast<int>(i);
    return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *s)
{
    for (size_t i = 0; i < n && array[i]; i++)
        if (sysfs_streq(array[i], s))
            return static_cast<int>(i);
    return -EINVAL;
}

void *memscan(void *addr, int c, size_t size)
{
    u8 *p = static_cast<u8 *>(addr);
    for (; size && *p != static_cast<u8>(c); size--)
        p++;
    return p;
}

namespace {

void *first_byte_not(const u8 *p, u8 c, size_t n)
{
    for (; n; n--, p++)
        if (*p != c)
            return const_cast<u8 *>(p);
    return nullptr;
}

} // namespace

void *memchr_inv(const void *start, int c, size_t bytes)
{
    const u8 *p = static_cast<const u8 *>(start);
    const u8 value = static_cast<u8>(c);
    if (bytes <= 16)
        return first_byte_not(p, value, bytes);
    const size_t head = -reinterpret_cast<uintptr_t>(p) & 7;
    if (void *r = first_byte_not(p, value, head))
        return r;
    p += head;
    bytes -= head;
    const u64 pattern = repeat_byte(value);
    for (; bytes >= 8; bytes -= 8, p += 8)
        if (*reinterpret_cast<const aliased_u64 *>(p) != pattern)
            return first_byte_not(p, value, 8);
    return first_byte_not(p, value, bytes);
}

void memcpy_and_pad(void *dst, size_t dst_len, const void *src, size_t count, int pad)
{
    if (dst_len > count) {
        memcpy(dst, src, count);
        memset(static_cast<u8 *>(dst) + count, pad, dst_len - count);
    } else {
        memcpy(dst, src, dst_len);
    }
}

void *memset16(u16 *s, u16 v, size_t count)
{
    for (size_t i = 0; i < count; i++)
        s[i] = v;
    return s;
}

void *memset32(u32 *s, u32 v, size_t count)
{
    for (size_t i = 0; i < count; i++)
        s[i] = v;
    return s;
}

void *memset64(u64 *s, u64 v, size_t count)
{
    for (size_t i = 0; i < count; i++)
        s[i] = v;
    return s;
}
