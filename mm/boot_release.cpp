// Handing boot memory to the buddy allocator: every page memblock does not
// hold as reserved becomes free, reserved pages get reserved descriptors.

#include "internal.h"

#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/printk.h>

static bool reset_managed_pages_done;

#ifdef KOVRA_HOST
void reset_managed_pages_host()
{
    reset_managed_pages_done = false;
}
#endif

void reset_all_zones_managed_pages()
{
    if (reset_managed_pages_done)
        return;
    for_each_online_node(nid) {
        pg_data_t *pgdat = NODE_DATA(nid);
        if (!pgdat)
            continue;
        for (struct zone &z : pgdat->node_zones)
            atomic_long_set(&z.managed_pages, 0);
    }
    reset_managed_pages_done = true;
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
    unsigned long start_pfn = PFN_DOWN(start);
    const unsigned long end_pfn = PFN_UP(end);
    for (; start_pfn < end_pfn; start_pfn++) {
        if (!pfn_valid(start_pfn))
            continue;
        struct page *page = pfn_to_page(start_pfn);
        INIT_LIST_HEAD(&page->lru);
        // Nobody else sees the descriptor yet: a plain write will do.
        __SetPageReserved(page);
    }
}

void memblock_free_pages(struct page *page, unsigned long, unsigned int order)
{
    __free_pages_core(page, order);
}

// Free [start, end) in the largest naturally aligned blocks that fit.
static void __free_pages_memory(unsigned long start, unsigned long end)
{
    while (start < end) {
        unsigned int order = start ? min(static_cast<unsigned int>(MAX_PAGE_ORDER),
                                         static_cast<unsigned int>(__builtin_ctzl(start)))
                                   : MAX_PAGE_ORDER;
        while (start + (1UL << order) > end)
            order--;
        memblock_free_pages(pfn_to_page(start), start, order);
        start += 1UL << order;
    }
}

static unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
    const unsigned long start_pfn = PFN_UP(start);
    const unsigned long end_pfn = min(static_cast<unsigned long>(PFN_DOWN(end)), max_low_pfn);
    if (start_pfn >= end_pfn)
        return 0;
    __free_pages_memory(start_pfn, end_pfn);
    return end_pfn - start_pfn;
}

static unsigned long free_low_memory_core_early()
{
    unsigned long count = 0;
    phys_addr_t start, end;
    u64 i;

    memblock_clear_hotplug(0, PHYS_ADDR_MAX);

    for_each_reserved_mem_range(i, &start, &end)
        reserve_bootmem_region(start, end);
    // Not-mapped memory has descriptors but is never given out.
    const struct memblock_region *region;
    for_each_mem_region(region) {
        if (memblock_is_nomap(region))
            reserve_bootmem_region(region->base, region->base + region->size);
    }

    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
        count += __free_memory_core(start, end);
    return count;
}

void memblock_free_all()
{
    reset_all_zones_managed_pages();
    const unsigned long pages = free_low_memory_core_early();
    totalram_pages_add(static_cast<long>(pages));
}

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug) {
        const phys_addr_t end = base + size - 1;
        pr_info("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    }
    const unsigned long end = PFN_DOWN(base + size);
    for (unsigned long cursor = PFN_UP(base); cursor < end; cursor++) {
        memblock_free_pages(pfn_to_page(cursor), cursor, 0);
        totalram_pages_add(1);
    }
}
