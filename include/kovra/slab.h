// Object caches and kmalloc. The host tests supply a malloc-backed stand-in
// (with failure injection) through the same interface.
#pragma once

#include <kovra/gfp.h>
#include <kovra/types.h>

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_PANIC 0x00040000u
#define SLAB_TYPESAFE_BY_RCU 0x00080000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_ACCOUNT 0x04000000u

struct kmem_cache;

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kmalloc_array(size_t n, size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);
void *kvmalloc(size_t size, gfp_t flags);
void *kvzalloc(size_t size, gfp_t flags);
void kvfree(const void *p);

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                              unsigned int flags, void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *obj);
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p);
void kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p);
