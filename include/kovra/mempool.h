// Memory pools: an allocator with a reserve of min_nr elements taken in
// advance, so allocations can succeed when the backing allocator cannot.
// Minimal form: the reserve is filled at creation and refilled on free.
#pragma once

#include <kovra/slab.h>
#include <kovra/spinlock.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool_t {
    spinlock_t lock;
    int min_nr;
    int curr_nr;
    void **elements;
    void *pool_data;
    mempool_alloc_t *alloc;
    mempool_free_t *free;
};

static inline void mempool_destroy(mempool_t *pool)
{
    if (!pool)
        return;
    while (pool->curr_nr)
        pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
    kfree(pool->elements);
    kfree(pool);
}

static inline mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                                        void *pool_data)
{
    auto *pool = static_cast<mempool_t *>(kzalloc(sizeof(mempool_t), GFP_KERNEL));
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    if (min_nr) {
        pool->elements = static_cast<void **>(kcalloc(static_cast<size_t>(min_nr), sizeof(void *), GFP_KERNEL));
        if (!pool->elements) {
            kfree(pool);
            return nullptr;
        }
    }
    while (pool->curr_nr < min_nr) {
        void *e = alloc_fn(GFP_KERNEL, pool_data);
        if (!e) {
            mempool_destroy(pool);
            return nullptr;
        }
        pool->elements[pool->curr_nr++] = e;
    }
    return pool;
}

static inline void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    void *e = pool->alloc(gfp_mask | __GFP_NOWARN, pool->pool_data);
    if (e)
        return e;
    spin_guard g(&pool->lock);
    return pool->curr_nr ? pool->elements[--pool->curr_nr] : nullptr;
}

static inline void mempool_free(void *element, mempool_t *pool)
{
    if (!element)
        return;
    {
        spin_guard g(&pool->lock);
        if (pool->curr_nr < pool->min_nr) {
            pool->elements[pool->curr_nr++] = element;
            return;
        }
    }
    pool->free(element, pool->pool_data);
}
