// DMA pools. Each coherent allocation keeps its free blocks on a list
// threaded through the blocks themselves (the first four bytes of a free
// block hold the offset of the next one). There is no IOMMU: coherent memory
// is page-allocator memory and its device address is its physical address.

#include <kovra/bug.h>
#include <kovra/device.h>
#include <kovra/device/devres.h>
#include <kovra/dmapool.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include "internal.h"

namespace {

struct dma_page {
    list_head page_list;
    void *vaddr;
    dma_addr_t dma;
    unsigned int in_use;
    unsigned int offset;
};

// Every pool, on one list; a device's pools are the ones naming it. Order:
// registration mutex, then pool-list mutex.
LIST_HEAD(all_pools);
DEFINE_MUTEX(pools_lock);
DEFINE_MUTEX(pools_reg_lock);

bool device_has_pools(device *dev) KOVRA_REQUIRES(pools_lock)
{
    for (dma_pool &pool : list_entries(&all_pools, &dma_pool::pools))
        if (pool.dev == dev)
            return true;
    return false;
}

ssize_t pools_show(device *dev, dev_attr *, char *buf)
{
    int size = sysfs_emit(buf, "poolinfo - 0.1\n");
    mutex_guard g(&pools_lock);
    for (dma_pool &pool : list_entries(&all_pools, &dma_pool::pools)) {
        if (pool.dev != dev)
            continue;
        unsigned int pages = 0;
        size_t blocks = 0;
        {
            spin_guard pg(&pool.lock);
            for (dma_page &page : list_entries(&pool.page_list, &dma_page::page_list)) {
                pages++;
                blocks += page.in_use;
            }
        }
        size += sysfs_emit_at(buf, size, "%-16s %4zu %4zu %4zu %2u\n", pool.name, blocks,
                              pages * (pool.allocation / pool.size), pool.size, pages);
    }
    return size;
}

DEVICE_ATTR_RO(pools);

unsigned int order_for(size_t size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

// Coherent memory for a device, from the page allocator.
void *coherent_alloc(size_t size, dma_addr_t *dma, gfp_t gfp)
{
    struct page *page = alloc_pages((gfp & ~__GFP_ZERO) | (order_for(size) ? __GFP_COMP : 0), order_for(size));
    if (!page)
        return nullptr;
    void *vaddr = page_address(page);
    *dma = virt_to_phys(vaddr);
    return vaddr;
}

void coherent_free(size_t size, void *vaddr)
{
    __free_pages(virt_to_page(vaddr), order_for(size));
}

void pool_err(dma_pool *pool, const char *fn, void *addr, const dma_addr_t *dma)
{
    if (dma) {
        if (pool->dev)
            dev_err(pool->dev, "%s %s, %p/%pad (bad dma)\n", fn, pool->name, addr, dma);
        else
            pr_err("%s %s, %p/%pad (bad dma)\n", fn, pool->name, addr, dma);
    } else if (pool->dev) {
        dev_err(pool->dev, "%s %s, %p busy\n", fn, pool->name, addr);
    } else {
        pr_err("%s %s, %p busy\n", fn, pool->name, addr);
    }
}

// Threads every block of a new allocation; a block that would reach the
// next boundary multiple is skipped.
void pool_initialise_page(dma_pool *pool, dma_page *page)
{
    unsigned int offset = 0;
    size_t next_boundary = pool->boundary;
    do {
        size_t next = offset + pool->size;
        if (unlikely(next + pool->size >= next_boundary)) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        *reinterpret_cast<unsigned int *>(static_cast<char *>(page->vaddr) + offset) =
            static_cast<unsigned int>(next);
        offset = static_cast<unsigned int>(next);
    } while (offset < pool->allocation);
}

dma_page *pool_alloc_page(dma_pool *pool, gfp_t mem_flags)
{
    auto *page = static_cast<dma_page *>(kmalloc(sizeof(dma_page), mem_flags & ~__GFP_ZERO));
    if (!page)
        return nullptr;
    page->vaddr = coherent_alloc(pool->allocation, &page->dma, mem_flags);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    pool_initialise_page(pool, page);
    page->in_use = 0;
    page->offset = 0;
    return page;
}

} // namespace

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
    if (align == 0)
        align = 1;
    else if (align & (align - 1))
        return nullptr;
    if (size == 0)
        return nullptr;
    if (size < 4)
        size = 4;
    size = ALIGN_UP(size, align);
    const size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || (boundary & (boundary - 1)))
        return nullptr;

    auto *pool = static_cast<dma_pool *>(kmalloc_node(sizeof(dma_pool), GFP_KERNEL,
                                                      dev ? dev_to_node(dev) : NUMA_NO_NODE));
    if (!pool)
        return nullptr;
    strscpy(pool->name, name, sizeof(pool->name));
    pool->dev = dev;
    INIT_LIST_HEAD(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = size;
    pool->boundary = boundary;
    pool->allocation = allocation;
    INIT_LIST_HEAD(&pool->pools);

    mutex_guard reg(&pools_reg_lock);
    bool empty;
    {
        mutex_guard g(&pools_lock);
        empty = !dev || !device_has_pools(dev);
        list_add(&pool->pools, &all_pools);
    }
    if (dev && empty && device_create_file(dev, &dev_attr_pools)) {
        {
            mutex_guard g(&pools_lock);
            list_del(&pool->pools);
        }
        kfree(pool);
        return nullptr;
    }
    return pool;
}

void dma_pool_destroy(dma_pool *pool)
{
    if (!pool)
        return;
    {
        mutex_guard reg(&pools_reg_lock);
        bool empty;
        {
            mutex_guard g(&pools_lock);
            list_del(&pool->pools);
            empty = pool->dev && !device_has_pools(pool->dev);
        }
        if (empty)
            device_remove_file(pool->dev, &dev_attr_pools);
    }
    for (dma_page &page : list_entries(&pool->page_list, &dma_page::page_list)) {
        if (page.in_use)
            pool_err(pool, "dma_pool_destroy", page.vaddr, nullptr);
        else
            coherent_free(pool->allocation, page.vaddr);
        list_del(&page.page_list);
        kfree(&page);
    }
    kfree(pool);
}

void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    dma_page *page = nullptr;
    unsigned long flags = spin_lock_irqsave(&pool->lock);
    for (dma_page &p : list_entries(&pool->page_list, &dma_page::page_list)) {
        if (p.offset < pool->allocation) {
            page = &p;
            break;
        }
    }
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        page = pool_alloc_page(pool, mem_flags);
        if (!page)
            return nullptr;
        flags = spin_lock_irqsave(&pool->lock);
        list_add(&page->page_list, &pool->page_list);
    }

    const unsigned int offset = page->offset;
    void *retval = static_cast<char *>(page->vaddr) + offset;
    page->in_use++;
    page->offset = *static_cast<unsigned int *>(retval);
    *handle = page->dma + offset;
    spin_unlock_irqrestore(&pool->lock, flags);

    if (init_on_alloc || (mem_flags & __GFP_ZERO))
        memset(retval, 0, pool->size);
    return retval;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    const unsigned long flags = spin_lock_irqsave(&pool->lock);
    dma_page *page = nullptr;
    for (dma_page &p : list_entries(&pool->page_list, &dma_page::page_list)) {
        if (dma >= p.dma && dma < p.dma + pool->allocation) {
            page = &p;
            break;
        }
    }
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        pool_err(pool, "dma_pool_free", vaddr, &dma);
        return;
    }
    const auto offset = static_cast<unsigned int>(static_cast<char *>(vaddr) - static_cast<char *>(page->vaddr));
    if (init_on_free)
        memset(vaddr, 0, pool->size);
    page->in_use--;
    *static_cast<unsigned int *>(vaddr) = page->offset;
    page->offset = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
}

namespace {

void dmam_pool_release(device *, void *res)
{
    dma_pool_destroy(*static_cast<dma_pool **>(res));
}

int dmam_pool_match(device *, void *res, void *match_data)
{
    return *static_cast<dma_pool **>(res) == match_data;
}

} // namespace

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation)
{
    auto **ptr = static_cast<dma_pool **>(devres_alloc(dmam_pool_release, sizeof(dma_pool *), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

void dmam_pool_destroy(dma_pool *pool)
{
    device *dev = pool->dev;
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
