// Memory sections: registering boot memory, setting up the descriptors of
// each present section, and adding and removing sections or subsections on
// memory hot-plug.

#include "mminit.h"
#include "sparse.h"

#include <kovra/bitmap.h>
#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/memory.h>
#include <kovra/memory_hotplug.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#ifndef KOVRA_HOST
#include <asm/memory.h>
#endif

struct mem_section **mem_section;
unsigned long __highest_present_section_nr;

namespace {

void *sparsemap_buf;
void *sparsemap_buf_end;

struct mem_section *sparse_index_alloc(int nid)
{
    const unsigned long size = sizeof(struct mem_section) * SECTIONS_PER_ROOT;
    if (slab_is_available()) {
        void *p = kmalloc_node(size, GFP_KERNEL, nid);
        if (p)
            memset(p, 0, size);
        return static_cast<struct mem_section *>(p);
    }
    void *p = memblock_alloc_node(size, SMP_CACHE_BYTES, nid);
    if (!p)
        panic("%s: Failed to allocate %lu bytes nid=%d\n", "sparse_index_alloc", size, nid);
    return static_cast<struct mem_section *>(p);
}

int sparse_index_init(unsigned long section_nr, int nid)
{
    const unsigned long root = SECTION_NR_TO_ROOT(section_nr);
    if (READ_ONCE(mem_section[root]))
        return 0;
    struct mem_section *section = sparse_index_alloc(nid);
    if (!section)
        return -ENOMEM;
    // Readers find the block through the root without a lock.
    __atomic_store_n(&mem_section[root], section, __ATOMIC_RELEASE);
    return 0;
}

void section_mark_present(struct mem_section *ms, unsigned long section_nr)
{
    if (section_nr > __highest_present_section_nr)
        __highest_present_section_nr = section_nr;
    WRITE_ONCE(ms->section_mem_map, ms->section_mem_map | SECTION_MARKED_PRESENT);
}

int sparse_early_nid(const struct mem_section *ms)
{
    return static_cast<int>(ms->section_mem_map >> SECTION_NID_SHIFT);
}

// Frames beyond the 48-bit physical space have no section.
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
    const unsigned long max_sparsemem_pfn = 1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT);
    if (*start_pfn > max_sparsemem_pfn) {
        mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
                       "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
                       *end_pfn, max_sparsemem_pfn);
        WARN_ON_ONCE(1);
        *start_pfn = max_sparsemem_pfn;
        *end_pfn = max_sparsemem_pfn;
    } else if (*end_pfn > max_sparsemem_pfn) {
        mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
                       "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
                       *end_pfn, max_sparsemem_pfn);
        WARN_ON_ONCE(1);
        *end_pfn = max_sparsemem_pfn;
    }
}

void memory_present(int nid, unsigned long start, unsigned long end)
{
    if (!mem_section) {
        const unsigned long size = sizeof(struct mem_section *) * NR_SECTION_ROOTS;
        const unsigned long align = SMP_CACHE_BYTES;
        mem_section = static_cast<struct mem_section **>(memblock_alloc(size, align));
        if (!mem_section)
            panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "memory_present", size, align);
    }
    start &= PAGE_SECTION_MASK;
    mminit_validate_memmodel_limits(&start, &end);
    for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
        const unsigned long section_nr = pfn_to_section_nr(pfn);
        sparse_index_init(section_nr, nid);
        struct mem_section *ms = __nr_to_section(section_nr);
        if (!ms->section_mem_map) {
            ms->section_mem_map =
                (static_cast<unsigned long>(nid) << SECTION_NID_SHIFT) | SECTION_IS_ONLINE;
            section_mark_present(ms, section_nr);
        }
    }
}

void memblocks_present()
{
    unsigned long start, end;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
        memory_present(nid, start, end);
}

unsigned long sparse_encode_mem_map(struct page *memmap, unsigned long pnum)
{
    const unsigned long coded =
        reinterpret_cast<unsigned long>(memmap) - section_nr_to_pfn(pnum) * sizeof(struct page);
    BUG_ON(coded & ~SECTION_MAP_MASK);
    return coded;
}

void sparse_init_one_section(struct mem_section *ms, unsigned long pnum, struct page *memmap,
                             struct mem_section_usage *usage, unsigned long flags)
{
    unsigned long v = ms->section_mem_map & ~SECTION_MAP_MASK;
    v |= sparse_encode_mem_map(memmap, pnum) | SECTION_HAS_MEM_MAP | flags;
    ms->usage = usage;
    WRITE_ONCE(ms->section_mem_map, v);
}

void sparse_buffer_free(unsigned long size)
{
    WARN_ON(!sparsemap_buf || size == 0);
    memblock_free(sparsemap_buf, size);
}

void sparse_buffer_init(unsigned long size, int nid)
{
    WARN_ON(sparsemap_buf);
    // Uninitialised: every byte gets its descriptor written before use.
    sparsemap_buf = memblock_alloc_exact_nid_raw(size, section_map_size(), memblock_start_of_DRAM(),
                                                 MEMBLOCK_ALLOC_ACCESSIBLE, nid);
    sparsemap_buf_end = sparsemap_buf ? static_cast<char *>(sparsemap_buf) + size : nullptr;
}

void sparse_buffer_fini()
{
    const unsigned long size = static_cast<unsigned long>(static_cast<char *>(sparsemap_buf_end) -
                                                          static_cast<char *>(sparsemap_buf));
    if (sparsemap_buf && size > 0)
        sparse_buffer_free(size);
    sparsemap_buf = nullptr;
    sparsemap_buf_end = nullptr;
}

void check_usemap_section_nr(int nid, struct mem_section_usage *usage)
{
    // Informational only: a usage block in another section than its node's
    // data ties the two sections together for hot-remove.
    static unsigned long old_usemap_snr = NR_MEM_SECTIONS;
    static unsigned long old_pgdat_snr = NR_MEM_SECTIONS;
    const pg_data_t *pgdat = NODE_DATA(nid);
    if (!pgdat)
        return;
#ifndef KOVRA_HOST
    // Node 0's data sits in the image, outside the linear map.
    if (reinterpret_cast<unsigned long>(pgdat) >= PAGE_END)
        return;
#endif
    const unsigned long usemap_snr = pfn_to_section_nr(PHYS_PFN(__pa(usage)));
    const unsigned long pgdat_snr = pfn_to_section_nr(PHYS_PFN(__pa(pgdat)));
    if (usemap_snr == pgdat_snr)
        return;
    if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
        return;
    old_usemap_snr = usemap_snr;
    old_pgdat_snr = pgdat_snr;
    const struct mem_section *ms = __nr_to_section(usemap_snr);
    const int usemap_nid = ms ? sparse_early_nid(ms) : nid;
    if (usemap_nid != nid) {
        pr_info("node %d must be removed before remove section %ld\n", nid,
                static_cast<long>(usemap_snr));
        return;
    }
    pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat "
            "allocations\n",
            static_cast<long>(usemap_snr), static_cast<long>(pgdat_snr), nid);
}

void sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
                     unsigned long map_count)
{
    auto *usage = static_cast<struct mem_section_usage *>(memblock_alloc_try_nid(
        mem_section_usage_size() * map_count, SMP_CACHE_BYTES, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid));
    if (!usage) {
        pr_err("%s: node[%d] usemap allocation failed", "sparse_init_nid", nid);
    } else {
        sparse_buffer_init(map_count * section_map_size(), nid);
        bool failed = false;
        for_each_present_section_nr(pnum_begin, pnum) {
            if (pnum >= pnum_end)
                break;
            struct page *map = __populate_section_memmap(section_nr_to_pfn(pnum), PAGES_PER_SECTION,
                                                         nid, nullptr, nullptr);
            if (!map) {
                pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
                       "sparse_init_nid", nid);
                pnum_begin = pnum;
                failed = true;
                break;
            }
            check_usemap_section_nr(nid, usage);
            sparse_init_one_section(__nr_to_section(pnum), pnum, map, usage, SECTION_IS_EARLY);
            usage = reinterpret_cast<struct mem_section_usage *>(reinterpret_cast<char *>(usage) +
                                                                 mem_section_usage_size());
        }
        sparse_buffer_fini();
        if (!failed)
            return;
    }
    // The sections left are dropped: their memory is never used.
    for_each_present_section_nr(pnum_begin, pnum) {
        if (pnum >= pnum_end)
            break;
        __nr_to_section(pnum)->section_mem_map = 0;
    }
}

unsigned long first_present_section_nr()
{
    return present_section_nr(0) ? 0 : next_present_section_nr(0);
}

// ---- Hot-plug ----

unsigned long subsection_mask(unsigned long pfn, unsigned long nr_pages)
{
    unsigned long map = 0;
    if (nr_pages)
        subsection_mask_set(&map, pfn, nr_pages);
    return map;
}

int clear_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    const unsigned long map = subsection_mask(pfn, nr_pages);
    unsigned long *subsection_map = ms && ms->usage ? &ms->usage->subsection_map[0] : nullptr;
    if (WARN(!subsection_map || (*subsection_map & map) != map,
             "section already deactivated (%#lx + %ld)\n", pfn, static_cast<long>(nr_pages)))
        return -EINVAL;
    WRITE_ONCE(*subsection_map, *subsection_map ^ map);
    return 0;
}

int fill_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    const unsigned long map = subsection_mask(pfn, nr_pages);
    unsigned long *subsection_map = &ms->usage->subsection_map[0];
    if (!map)
        return -EINVAL;
    if (map & *subsection_map)
        return -EEXIST;
    WRITE_ONCE(*subsection_map, *subsection_map | map);
    return 0;
}

void free_usage_rcu(rcu_callback *head)
{
    kfree(container_of(head, &mem_section_usage::rcu));
}

void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    const bool section_is_early = early_section(ms);
    struct page *memmap = nullptr;

    if (clear_subsection_map(pfn, nr_pages))
        return;
    const bool empty = !ms->usage->subsection_map[0];
    if (empty) {
        const unsigned long section_nr = pfn_to_section_nr(pfn);
        WRITE_ONCE(ms->section_mem_map, ms->section_mem_map & ~SECTION_HAS_MEM_MAP);
        // Usage records of boot sections were carved from boot memory in
        // one block per node: they stay.
        if (!section_is_early) {
            struct mem_section_usage *usage = ms->usage;
            WRITE_ONCE(ms->usage, nullptr);
            call_rcu(&usage->rcu, free_usage_rcu);
        }
        memmap = sparse_decode_mem_map(ms->section_mem_map, section_nr);
    }
    if (!section_is_early)
        depopulate_section_memmap(pfn, nr_pages, altmap);
    else if (memmap)
        free_map_bootmem(memmap);
    if (empty)
        WRITE_ONCE(ms->section_mem_map, 0UL);
}

struct page *section_activate(int nid, unsigned long pfn, unsigned long nr_pages,
                              struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    struct mem_section_usage *usage = nullptr;
    if (!ms->usage) {
        usage = static_cast<struct mem_section_usage *>(kzalloc(mem_section_usage_size(), GFP_KERNEL));
        if (!usage)
            return ERR_PTR<struct page>(-ENOMEM);
        ms->usage = usage;
    }
    const int rc = fill_subsection_map(pfn, nr_pages);
    if (rc) {
        if (usage)
            ms->usage = nullptr;
        kfree(usage);
        return ERR_PTR<struct page>(rc);
    }
    // A boot section's descriptors are complete already.
    if (nr_pages < PAGES_PER_SECTION && early_section(ms))
        return __section_mem_map_addr(ms) + pfn;

    struct page *memmap = __populate_section_memmap(pfn, nr_pages, nid, altmap, pgmap);
    if (!memmap) {
        section_deactivate(pfn, nr_pages, altmap);
        return ERR_PTR<struct page>(-ENOMEM);
    }
    return memmap;
}

} // namespace

unsigned long __section_nr(const struct mem_section *ms)
{
    for (unsigned long root = 0; root < NR_SECTION_ROOTS; root++) {
        const struct mem_section *block = mem_section ? mem_section[root] : nullptr;
        if (block && ms >= block && ms < block + SECTIONS_PER_ROOT)
            return root * SECTIONS_PER_ROOT + static_cast<unsigned long>(ms - block);
    }
    return NR_MEM_SECTIONS;
}

size_t mem_section_usage_size() { return sizeof(struct mem_section_usage); }

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
    coded_mem_map &= SECTION_MAP_MASK;
    return reinterpret_cast<struct page *>(coded_mem_map + section_nr_to_pfn(pnum) * sizeof(struct page));
}

void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages)
{
    const unsigned long idx = subsection_map_index(pfn);
    const unsigned long end = subsection_map_index(pfn + nr_pages - 1);
    bitmap_set(map, static_cast<unsigned int>(idx), static_cast<unsigned int>(end - idx + 1));
}

void subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
    if (!nr_pages)
        return;
    const unsigned long end_sec = pfn_to_section_nr(pfn + nr_pages - 1);
    for (unsigned long nr = pfn_to_section_nr(pfn); nr <= end_sec; nr++) {
        const unsigned long pfns = min(nr_pages, PAGES_PER_SECTION - (pfn & ~PAGE_SECTION_MASK));
        struct mem_section *ms = __nr_to_section(nr);
        // A section dropped for want of backing has no usage record.
        if (ms && ms->usage) {
            subsection_mask_set(ms->usage->subsection_map, pfn, pfns);
            pr_debug("%s: sec: %lu pfns: %lu set(%d, %d)\n", "subsection_map_init", nr, pfns,
                     static_cast<int>(subsection_map_index(pfn)),
                     static_cast<int>(subsection_map_index(pfn + pfns - 1)));
        }
        pfn += pfns;
        nr_pages -= pfns;
    }
}

void *sparse_buffer_alloc(unsigned long size)
{
    if (!sparsemap_buf)
        return nullptr;
    const unsigned long cur = reinterpret_cast<unsigned long>(sparsemap_buf);
    char *ptr = reinterpret_cast<char *>(ALIGN_UP(cur, size));
    if (ptr + size > static_cast<char *>(sparsemap_buf_end))
        return nullptr;
    // The alignment gap goes back to boot memory now.
    if (ptr != sparsemap_buf)
        sparse_buffer_free(static_cast<unsigned long>(ptr - static_cast<char *>(sparsemap_buf)));
    sparsemap_buf = ptr + size;
    return ptr;
}

void sparse_init()
{
    memblocks_present();
    unsigned long pnum_begin = first_present_section_nr();
    if (pnum_begin == ~0UL)
        return;
    int nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));
    unsigned long map_count = 1;
    for_each_present_section_nr(pnum_begin + 1, pnum_end) {
        const int nid = sparse_early_nid(__nr_to_section(pnum_end));
        if (nid == nid_begin) {
            map_count++;
            continue;
        }
        sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
        nid_begin = nid;
        pnum_begin = pnum_end;
        map_count = 1;
    }
    sparse_init_nid(nid_begin, pnum_begin, __highest_present_section_nr + 1, map_count);
}

namespace {

void set_sections_online(unsigned long start_pfn, unsigned long end_pfn, bool online)
{
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
        struct mem_section *ms = __pfn_to_section(pfn);
        if (WARN_ON(!valid_section(ms)))
            continue;
        const unsigned long others = ms->section_mem_map & ~SECTION_IS_ONLINE;
        WRITE_ONCE(ms->section_mem_map, online ? others | SECTION_IS_ONLINE : others);
    }
}

} // namespace

void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
    set_sections_online(start_pfn, end_pfn, true);
}

void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
    set_sections_online(start_pfn, end_pfn, false);
}

int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
                       struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
    const unsigned long section_nr = pfn_to_section_nr(start_pfn);
    int ret = sparse_index_init(section_nr, nid);
    if (ret < 0)
        return ret;
    struct page *memmap = section_activate(nid, start_pfn, nr_pages, altmap, pgmap);
    if (IS_ERR(memmap))
        return static_cast<int>(PTR_ERR(memmap));

    struct mem_section *ms = __nr_to_section(section_nr);
    section_mark_present(ms, section_nr);
    // The record points at the section's first descriptor.
    memmap -= start_pfn - section_nr_to_pfn(section_nr);
    sparse_init_one_section(ms, section_nr, memmap, ms->usage, 0);
    return 0;
}

void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
                           unsigned long map_offset, struct vmem_altmap *altmap)
{
    clear_hwpoisoned_pages(__section_mem_map_addr(ms) + pfn + map_offset, nr_pages - map_offset);
    section_deactivate(pfn, nr_pages, altmap);
}
