// Object caches and kmalloc. The host tests supply a malloc-backed stand-in
// (with failure injection) through the same interface.
#pragma once

#include <kovra/gfp.h>
#include <kovra/types.h>

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define SLAB_SANITY_CHECKS 0x00000100u
#define SLAB_RED_ZONE 0x00000400u
#define SLAB_POISON 0x00000800u
#define SLAB_KMALLOC 0x00001000u
#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_CACHE_DMA 0x00004000u
#define SLAB_CACHE_DMA32 0x00008000u
#define SLAB_STORE_USER 0x00010000u
#define SLAB_PANIC 0x00040000u
#define SLAB_DESTROY_BY_RCU 0x00080000u
#define SLAB_TYPESAFE_BY_RCU SLAB_DESTROY_BY_RCU
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_MEM_SPREAD 0x00100000u
#define SLAB_TRACE 0x00200000u
#define SLAB_NOLEAKTRACE 0x00800000u
#define SLAB_ACCOUNT 0x04000000u
#define SLAB_NO_USER_FLAGS 0x10000000u

// The value a zero-byte request receives; kfree and ksize accept it.
#define KMALLOC_EMPTY_PTR ZERO_SIZE_PTR
// Larger requests are served by the page allocator directly.
#define KMALLOC_MAX_CACHE_SIZE 8192u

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
// Copies of strings; the _const forms leave strings of the read-only image alone.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                              unsigned int flags, void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
// Gives back empty slabs and orders partial ones fullest first; 1 while
// slabs remain.
int kmem_cache_shrink(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *obj);
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p);
void kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p);

// Byte-sized allocation entry points behind kmalloc.
void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
void *kmalloc_trace(kmem_cache *s, gfp_t flags, size_t size);
void *kmalloc_node_trace(kmem_cache *s, gfp_t flags, int node, size_t size);
void *kmalloc_large(size_t size, gfp_t flags);
void *kmalloc_large_node(size_t size, gfp_t flags, int node);
void *kmalloc_node(size_t size, gfp_t flags, int node);
size_t kmalloc_size_roundup(size_t size);
void kfree_sensitive(const void *p);

kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       unsigned int flags, unsigned int useroffset,
                                       unsigned int usersize, void (*ctor)(void *));
void *kmem_cache_alloc_node(kmem_cache *s, gfp_t flags, int node);
unsigned int kmem_cache_size(kmem_cache *s);
bool slab_is_available();
// Prints what is known of the slab object holding the pointer (cache,
// offsets, owner); false when the pointer is not in a slab.
bool kmem_dump_obj(void *object);

// The /proc/slabinfo text of every cache, appended to s; and the table of
// unreclaimable slab memory for an out-of-memory report.
struct seq_buf;
void slabinfo_show(seq_buf *s);
void dump_unreclaimable_slab();

// Start-up, once the page allocator is up.
void kmem_cache_init();
// Start-up once workers can run: the workqueue of whole-cache flushes.
void kmem_cache_init_late();

char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);

// Copies of user memory in fresh kernel buffers: the buffer, or an error
// pointer (-ENOMEM, -EFAULT; -EINVAL for a string longer than n).
void *memdup_user(const void *src, size_t len);
void *vmemdup_user(const void *src, size_t len);
char *memdup_user_nul(const void *src, size_t len);
char *strndup_user(const char *s, long n);
