// Memory pools: a reserve of preallocated elements in front of any allocator.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/jiffies.h>
#include <kovra/mempool.h>
#include <kovra/mm.h>
#include <kovra/mmzone.h>
#include <kovra/sched_api.h>
#include <kovra/slab.h>

namespace {

void add_element(mempool_t *pool, void *element) KOVRA_REQUIRES(pool->lock)
{
    BUG_ON(pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool_t *pool) KOVRA_REQUIRES(pool->lock)
{
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}

void **alloc_elements(int nr, gfp_t gfp_mask, int node_id)
{
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(nr), sizeof(void *), &bytes))
        return nullptr;
    return static_cast<void **>(kmalloc_node(bytes, gfp_mask, node_id));
}

} // namespace

// Runs on pools whose initialisation failed half-way too: the reserve holds
// only what was pushed.
void mempool_exit(mempool_t *pool) KOVRA_NO_TSA
{
    while (pool->curr_nr) {
        void *element = remove_element(pool);
        pool->free(element, pool->pool_data);
    }
    kfree(pool->elements);
    pool->elements = nullptr;
}

int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
                      mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask, int node_id)
    KOVRA_NO_TSA
{
    spin_lock_init(&pool->lock);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    init_waitqueue_head(&pool->wait);

    pool->elements = alloc_elements(min_nr, gfp_mask, node_id);
    if (!pool->elements)
        return -ENOMEM;
    while (pool->curr_nr < pool->min_nr) {
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (unlikely(!element)) {
            mempool_exit(pool);
            return -ENOMEM;
        }
        add_element(pool, element);
    }
    return 0;
}

int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                 void *pool_data)
{
    return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                               void *pool_data, gfp_t gfp_mask, int node_id)
{
    auto *pool = static_cast<mempool_t *>(kmalloc_node(sizeof(mempool_t), gfp_mask | __GFP_ZERO, node_id));
    if (!pool)
        return nullptr;
    if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                          void *pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

void mempool_destroy(mempool_t *pool)
{
    if (unlikely(!pool))
        return;
    mempool_exit(pool);
    kfree(pool);
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
    BUG_ON(new_min_nr <= 0);

    unsigned long flags = spin_lock_irqsave(&pool->lock);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            flags = spin_lock_irqsave(&pool->lock);
        }
        pool->min_nr = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    void **new_elements = alloc_elements(new_min_nr, GFP_KERNEL, NUMA_NO_NODE);
    if (!new_elements)
        return -ENOMEM;

    flags = spin_lock_irqsave(&pool->lock);
    if (unlikely(new_min_nr <= pool->min_nr)) {
        // Someone else resized it meanwhile.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_elements);
        return 0;
    }
    for (int i = 0; i < pool->curr_nr; i++)
        new_elements[i] = pool->elements[i];
    kfree(pool->elements);
    pool->elements = new_elements;
    pool->min_nr = new_min_nr;

    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
        // A short reserve is still a valid pool; later frees fill it up.
        if (!element)
            return 0;
        flags = spin_lock_irqsave(&pool->lock);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    // The reserve stands in for the emergency reserves and for retries: the
    // backing allocator gives up early and quietly.
    gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    // First without reclaim or I/O: the reserve is cheaper than either.
    gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

    for (;;) {
        void *element = pool->alloc(gfp_temp, pool->pool_data);
        if (likely(element))
            return element;

        unsigned long flags = spin_lock_irqsave(&pool->lock);
        if (likely(pool->curr_nr)) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            // Pairs with the read barrier in mempool_free.
            smp_wmb();
            return element;
        }
        if (gfp_temp != gfp_mask) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp_mask;
            continue;
        }
        if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }

        // Queued before the lock goes, so a free in between is not missed.
        wait_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        // A free may never come (the elements may be held by whoever must
        // free memory first), so the allocator is retried after a while.
        io_schedule_timeout(5 * HZ);
        finish_wait(&pool->wait, &wait);
    }
}

void mempool_free(void *element, mempool_t *pool)
{
    if (unlikely(!element))
        return;

    // Pairs with the write barrier after a reserve pop in mempool_alloc: the
    // count read here is not older than the allocation of this element, so a
    // pool emptied by that allocation is seen below its minimum.
    smp_rmb();
    if (unlikely(READ_ONCE(pool->curr_nr) < pool->min_nr)) {
        unsigned long flags = spin_lock_irqsave(&pool->lock);
        if (likely(pool->curr_nr < pool->min_nr)) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            wake_up(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc(static_cast<kmem_cache *>(pool_data), gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free(static_cast<kmem_cache *>(pool_data), element);
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
    return kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}

void mempool_kfree(void *element, void *)
{
    kfree(element);
}

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
    return alloc_pages(gfp_mask, static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}

void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages(static_cast<struct page *>(element),
                 static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}
