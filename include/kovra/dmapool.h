// DMA pools: small equal-size blocks of device-visible memory carved out of
// page-sized (or larger) coherent allocations, none crossing a caller-given
// address boundary.
#pragma once

#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

struct device;

struct dma_pool {
    list_head page_list;
    spinlock_t lock;
    size_t size;
    device *dev;
    size_t allocation;
    size_t boundary;
    char name[32];
    list_head pools;
};

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);

static inline void *dma_pool_zalloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}

// Device-managed: destroyed when the driver detaches.
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool *pool);
