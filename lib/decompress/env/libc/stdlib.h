/* Heap for the imported decoders: their malloc/calloc/free are renamed to
 * kernel allocations (lib/decompress_env.cpp) so nothing in the image claims
 * the C library's names. The front-ends hand every library an allocator of
 * their own where it takes one; these cover the paths that do not. */
#ifndef KOVRA_DEP_STDLIB_H
#define KOVRA_DEP_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *kovra_dep_malloc(size_t size);
void *kovra_dep_calloc(size_t n, size_t size);
void kovra_dep_free(void *p);
#ifdef __cplusplus
}
#endif

#define malloc kovra_dep_malloc
#define calloc kovra_dep_calloc
#define free kovra_dep_free

#endif
