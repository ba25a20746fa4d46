// Memory pools: an allocator with a reserve of elements taken in advance, so
// that paths which free memory themselves can always make progress. The
// backing allocator is tried first; the reserve serves when it fails; a
// caller that may sleep waits for an element to come back.
#pragma once

#include <kovra/spinlock.h>
#include <kovra/types.h>
#include <kovra/wait.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool {
    spinlock_t lock;
    int min_nr;
    int curr_nr;
    void **elements;
    void *pool_data;
    mempool_alloc_t *alloc;
    mempool_free_t *free;
    waitqueue_head wait;
};
typedef struct mempool mempool_t;

// The record must be zero-filled before these.
int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
                      mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask, int node_id);
int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                 void *pool_data);
void mempool_exit(mempool_t *pool);

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                               void *pool_data, gfp_t gfp_mask, int node_id);
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                          void *pool_data);
void mempool_destroy(mempool_t *pool);

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);
int mempool_resize(mempool_t *pool, int new_min_nr);

// Stock element sources: objects of a slab cache (pool data: the cache),
// kmalloc buffers of a fixed size (pool data: the size) and page blocks of a
// fixed order (pool data: the order).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

struct kmem_cache;
static inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *cache)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
static inline mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
    return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(size));
}
static inline mempool_t *mempool_create_page_pool(int min_nr, unsigned int order)
{
    return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages,
                          reinterpret_cast<void *>(static_cast<unsigned long>(order)));
}
