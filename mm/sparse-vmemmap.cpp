// Backing of the virtual memory map: the blocks that hold page descriptors,
// from the boot-time sparse buffer, boot memory, the page allocator or the
// hot-added range itself, and the mapping of a section's descriptors.

#include "sparse.h"

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/log2.h>
#include <kovra/memblock.h>
#include <kovra/memory_hotplug.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap)
{
    if (size & (PAGE_SIZE - 1)) {
        pr_warn_once("%s: allocations must be multiple of PAGE_SIZE (%ld)\n",
                     "altmap_alloc_block_buf", static_cast<long>(size));
        return nullptr;
    }
    const unsigned long nr_pfns = size >> PAGE_SHIFT;
    // Blocks are aligned to the largest power of two dividing their size.
    const unsigned long align = 1UL << __builtin_ctzl(nr_pfns);
    const unsigned long next = altmap->base_pfn + altmap->reserve + altmap->alloc + altmap->align;
    const unsigned long pfn = ALIGN_UP(next, align);
    const unsigned long gap = pfn - next;
    if (nr_pfns + gap > altmap->free - altmap->alloc - altmap->align)
        return nullptr;
    altmap->alloc += nr_pfns;
    altmap->align += gap;
    pr_debug("%s: pfn: %#lx alloc: %ld align: %ld nr: %#lx\n", "altmap_alloc_block_buf", pfn,
             static_cast<long>(altmap->alloc), static_cast<long>(altmap->align), nr_pfns);
    return __va(PFN_PHYS(pfn));
}

} // namespace

void *__earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align, unsigned long goal)
{
    return memblock_alloc_try_nid_raw(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

void *vmemmap_alloc_block(unsigned long size, int node)
{
    if (slab_is_available()) {
        static bool warned;
        const gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
        const unsigned int order = static_cast<unsigned int>(order_base_2(size >> PAGE_SHIFT));
        struct page *page = __alloc_pages(gfp_mask, order, node == NUMA_NO_NODE ? 0 : node, nullptr);
        if (page)
            return page_address(page);
        if (!warned) {
            pr_warn("vmemmap alloc failure: order:%u\n", order);
            warn_alloc(gfp_mask & ~__GFP_NOWARN, nullptr, order);
            warned = true;
        }
        return nullptr;
    }
    // The lowest address DMA can reach is the start of RAM here.
    return __earlyonly_bootmem_alloc(node, size, size, memblock_start_of_DRAM());
}

void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
    void *p = vmemmap_alloc_block(size, node);
    if (p)
        memset(p, 0, size);
    return p;
}

void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap)
{
    if (altmap)
        return altmap_alloc_block_buf(size, altmap);
    void *ptr = sparse_buffer_alloc(size);
    return ptr ? ptr : vmemmap_alloc_block(size, node);
}

void vmemmap_verify(u64 *pte, int node, unsigned long start, unsigned long end)
{
    const unsigned long pfn = PHYS_PFN(*pte & PTE_ADDR_MASK);
    // Any other node than the requested one is a remote one.
    const int actual_node = early_pfn_to_nid(pfn);
    if (node != NUMA_NO_NODE && actual_node != node)
        pr_warn_once("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
                                       struct vmem_altmap *altmap, struct dev_pagemap *)
{
    if (WARN_ON_ONCE(!IS_ALIGNED(pfn, PAGES_PER_SUBSECTION) ||
                     !IS_ALIGNED(nr_pages, PAGES_PER_SUBSECTION)))
        return nullptr;
    const unsigned long start = reinterpret_cast<unsigned long>(pfn_to_page(pfn));
    const unsigned long end = start + nr_pages * sizeof(struct page);
    if (vmemmap_populate(start, end, nid, altmap))
        return nullptr;
    return pfn_to_page(pfn);
}

void depopulate_section_memmap(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
    const unsigned long start = reinterpret_cast<unsigned long>(pfn_to_page(pfn));
    vmemmap_free(start, start + nr_pages * sizeof(struct page), altmap);
}

void free_map_bootmem(struct page *memmap)
{
    const unsigned long start = reinterpret_cast<unsigned long>(memmap);
    vmemmap_free(start, start + PAGES_PER_SECTION * sizeof(struct page), nullptr);
}
