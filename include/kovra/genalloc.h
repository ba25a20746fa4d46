// General-purpose pools over special memory (on-chip SRAM, reserved
// regions): one bit per allocation unit, lock-free allocation and freeing.
#pragma once

#include <kovra/atomic.h>
#include <kovra/list.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

struct gen_pool;

// Returns the first bit of a free area of nr bits at or after start, or a
// value >= size when nothing fits.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
                                        unsigned int nr, void *data, gen_pool *pool,
                                        unsigned long start_addr);

struct gen_pool {
    spinlock_t lock; // serialises adding chunks only
    list_head chunks; // RCU list, newest first
    int min_alloc_order;
    genpool_algo_t algo;
    void *data;
    const char *name;
};

struct pool_chunk {
    list_head next_chunk;
    atomic_long_t avail;
    phys_addr_t phys_addr;
    void *owner;
    unsigned long start_addr;
    unsigned long end_addr; // inclusive
    unsigned long bits[];
};
static_assert(sizeof(pool_chunk) == 56);

struct pool_align_arg {
    int align;
};

struct pool_fixed_arg {
    unsigned long offset;
};

gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_owner(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid,
                       void *owner);
phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr);
unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
                                        void **owner);
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner);
void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, pool_chunk *chunk, void *data),
                             void *data);
bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool *pool);
size_t gen_pool_size(gen_pool *pool);
void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data);
void gen_pool_destroy(gen_pool *pool);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
                                   unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, gen_pool *pool,
                                             unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data, gen_pool *pool, unsigned long start_addr);

static inline int gen_pool_add_virt(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid)
{
    return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}

static inline int gen_pool_add(gen_pool *pool, unsigned long addr, size_t size, int nid)
{
    return gen_pool_add_virt(pool, addr, ~static_cast<phys_addr_t>(0), size, nid);
}

static inline unsigned long gen_pool_alloc_owner(gen_pool *pool, size_t size, void **owner)
{
    return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, owner);
}

static inline unsigned long gen_pool_alloc_algo(gen_pool *pool, size_t size, genpool_algo_t algo, void *data)
{
    return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}

static inline unsigned long gen_pool_alloc(gen_pool *pool, size_t size)
{
    return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}

static inline void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size)
{
    gen_pool_free_owner(pool, addr, size, nullptr);
}
