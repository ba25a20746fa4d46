// String and memory routines. In the image they are the C library names the
// compiler and the imported libraries call; in the host tests they live in a
// namespace so they can be tested beside the host's own.
#pragma once

#include <kovra/compiler.h>

#ifdef KOVRA_HOST
#include <string.h>
#endif

KOVRA_LIBC_BEGIN
void *memset(void *s, int c, size_t n);
void *memcpy(void *__restrict dst, const void *__restrict src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
char *strcpy(char *__restrict dst, const char *__restrict src);
char *strncpy(char *__restrict dst, const char *__restrict src, size_t n);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
unsigned long strtoul(const char *s, char **end, int base);
int bcmp(const void *a, const void *b, size_t n);
char *stpcpy(char *__restrict dst, const char *__restrict src);
char *strcat(char *__restrict dst, const char *__restrict src);
char *strncat(char *__restrict dst, const char *__restrict src, size_t n);
char *strpbrk(const char *s, const char *accept);
char *strsep(char **s, const char *delim);
char *strchrnul(const char *s, int c);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
KOVRA_LIBC_END

// Kernel-only routines, the same in both builds.
ssize_t strscpy(char *dst, const char *src, size_t size);
ssize_t strscpy_pad(char *dst, const char *src, size_t size);
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
char *strnchr(const char *s, size_t count, int c);
char *strnchrnul(const char *s, size_t count, int c);
char *strnstr(const char *s1, const char *s2, size_t len);
char *skip_spaces(const char *s);
char *strim(char *s);
char *strreplace(char *s, char old, char repl);
bool sysfs_streq(const char *a, const char *b);
int match_string(const char *const *array, size_t n, const char *s);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
void memcpy_and_pad(void *dst, size_t dst_len, const void *src, size_t count, int pad);
void *memset16(u16 *s, u16 v, size_t count);
void *memset32(u32 *s, u32 v, size_t count);
void *memset64(u64 *s, u64 v, size_t count);

static inline __must_check char *strstrip(char *s)
{
    return strim(s);
}

// Clears key material: the barrier keeps the compiler from dropping a store
// to memory that is never read again.
static inline void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    __asm__ volatile("" : : "r"(s) : "memory");
}

// Number of set bits in the bytes at ptr.
size_t memweight(const void *ptr, size_t bytes);
