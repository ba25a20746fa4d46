/* The few C library string routines the imported decoders call, supplied by
 * the kernel's own lib/string.cpp. Only the freestanding image build sees
 * this directory; the host build uses the real C library. */
#ifndef KOVRA_DEP_STRING_H
#define KOVRA_DEP_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *memset(void *s, int c, size_t n);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
#ifdef __cplusplus
}
#endif

#endif
