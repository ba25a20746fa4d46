// String and memory routines. In the image they are the C library names the
// compiler and the imported libraries call; in the host tests they live in a
// namespace so they can be tested beside the host's own.
#pragma once

#include <kovra/types.h>

#ifdef KOVRA_HOST
#include <string.h>
#define KOVRA_LIBC_BEGIN namespace kovra_libc {
#define KOVRA_LIBC_END }
#else
#define KOVRA_LIBC_BEGIN extern "C" {
#define KOVRA_LIBC_END }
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
KOVRA_LIBC_END

// Kernel-only routines, the same in both builds.
ssize_t strscpy(char *dst, const char *src, size_t size);
size_t strlcpy(char *dst, const char *src, size_t size);
char *skip_spaces(const char *s);
