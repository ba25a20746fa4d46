// Binary search of a sorted array.
#pragma once

#include <kovra/compiler.h>

typedef int (*cmp_func_t)(const void *a, const void *b);

KOVRA_LIBC_BEGIN
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
KOVRA_LIBC_END
