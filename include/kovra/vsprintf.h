// Formatted printing into buffers.
#pragma once

#include <kovra/compiler.h>
#include <kovra/gfp.h>
#include <kovra/types.h>

// The compiler's own stdarg.h: freestanding, shared with any other user.
#include <stdarg.h>
#ifdef KOVRA_HOST
#include <stdio.h>
#endif

KOVRA_LIBC_BEGIN
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int vsprintf(char *buf, const char *fmt, va_list args);
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
KOVRA_LIBC_END

// Newly allocated strings; free with kfree (kfree_const for the _const form).
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

// Binary printf: capture the arguments now, render the text later.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

// The record %pV prints: a nested format and its arguments.
struct va_format {
    const char *fmt;
    va_list *va;
};

// Pointer printing policy.
extern bool no_hash_pointers;
extern int kptr_restrict;
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);
