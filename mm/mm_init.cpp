// From the memblock picture of RAM to nodes, zones and initialised page
// descriptors: zone ranges, the movable zone, the flat memory map and the
// zone lists.

#include "internal.h"
#include "mminit.h"

#include <kovra/bug.h>
#include <kovra/cma.h>
#include <kovra/cmdline.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/memblock.h>
#include <kovra/numa.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/string.h>

static const char *const zone_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable"};

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
int movable_zone;
unsigned long required_kernelcore;
unsigned long required_kernelcore_percent;
unsigned long required_movablecore;
unsigned long required_movablecore_percent;
bool mirrored_kernelcore;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long dma_reserve;
unsigned long highest_memmap_pfn;

#ifdef KOVRA_HOST
struct page *mem_map;
#endif
unsigned long memmap_start_pfn;
unsigned long memmap_end_pfn;
// The architecture lowers this when part of RAM must stay out of the buddy
// allocator at boot.
unsigned long max_low_pfn = ~0UL;

static pg_data_t contig_page_data;

void set_dma_reserve(unsigned long new_dma_reserve)
{
    dma_reserve = new_dma_reserve;
}

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
    unsigned long this_start, this_end;
    int i;
    *start_pfn = ~0UL;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, static_cast<int>(nid), &this_start, &this_end, nullptr) {
        *start_pfn = min(*start_pfn, this_start);
        *end_pfn = max(*end_pfn, this_end);
    }
    if (*start_pfn == ~0UL)
        *start_pfn = 0;
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
                                      unsigned long range_end_pfn)
{
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    unsigned long start_pfn, end_pfn;
    int i;
    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        start_pfn = min(max(start_pfn, range_start_pfn), range_end_pfn);
        end_pfn = min(max(end_pfn, range_start_pfn), range_end_pfn);
        nr_absent -= end_pfn - start_pfn;
    }
    return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
    return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

// The highest populated zone type below Movable gives the movable zone its
// pages.
static void find_usable_zone_for_movable()
{
    int zone_index;
    for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
        if (zone_index == ZONE_MOVABLE)
            continue;
        if (arch_zone_highest_possible_pfn[zone_index] >
            arch_zone_lowest_possible_pfn[zone_index])
            break;
    }
    BUG_ON(zone_index == -1);
    movable_zone = zone_index;
}

// Spread the kernel's share of memory over the nodes; the rest of each node
// above its share becomes its movable zone.
static void spread_kernelcore(unsigned long usable_startpfn, int usable_nodes)
{
    do {
        unsigned long kernelcore_node = required_kernelcore / static_cast<unsigned long>(usable_nodes);
        for_each_node_state(nid, N_MEMORY) {
            if (required_kernelcore < kernelcore_node)
                kernelcore_node = required_kernelcore / static_cast<unsigned long>(usable_nodes);
            unsigned long kernelcore_remaining = kernelcore_node;
            unsigned long start_pfn, end_pfn;
            int i;
            for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
                start_pfn = max(start_pfn, zone_movable_pfn[nid]);
                if (start_pfn >= end_pfn)
                    continue;
                if (start_pfn < usable_startpfn) {
                    const unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
                    kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
                    required_kernelcore -= min(kernel_pages, required_kernelcore);
                    if (end_pfn <= usable_startpfn) {
                        zone_movable_pfn[nid] = end_pfn;
                        continue;
                    }
                    start_pfn = usable_startpfn;
                }
                const unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
                zone_movable_pfn[nid] = start_pfn + size_pages;
                required_kernelcore -= min(required_kernelcore, size_pages);
                kernelcore_remaining -= size_pages;
                if (!kernelcore_remaining)
                    break;
            }
        }
        usable_nodes--;
    } while (usable_nodes && required_kernelcore > static_cast<unsigned long>(usable_nodes));
}

static void find_zone_movable_pfns_for_nodes()
{
    const nodemask_t saved_node_state = node_states[N_MEMORY];
    unsigned long totalpages = 0;
    int usable_nodes = 0;
    unsigned long start_pfn, end_pfn;
    int i, nid;
    const struct memblock_region *r;

    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        const unsigned long pages = end_pfn - start_pfn;
        totalpages += pages;
        if (pages && nid >= 0 && nid < MAX_NUMNODES && !node_state(nid, N_MEMORY)) {
            node_set_state(nid, N_MEMORY);
            usable_nodes++;
        }
    }
    find_usable_zone_for_movable();

    if (movable_node_enabled) {
        for_each_mem_region(r) {
            if (!memblock_is_hotpluggable(r) || r->nid < 0 || r->nid >= MAX_NUMNODES)
                continue;
            const unsigned long base_pfn = PFN_DOWN(r->base);
            zone_movable_pfn[r->nid] = zone_movable_pfn[r->nid]
                                           ? min(base_pfn, zone_movable_pfn[r->nid])
                                           : base_pfn;
        }
        goto out2;
    }

    if (mirrored_kernelcore) {
        bool mem_below_4gb_not_mirrored = false;
        for_each_mem_region(r) {
            if (memblock_is_mirror(r) || r->nid < 0 || r->nid >= MAX_NUMNODES)
                continue;
            const unsigned long usable_pfn = memblock_region_memory_base_pfn(r);
            if (usable_pfn < 0x100000) {
                mem_below_4gb_not_mirrored = true;
                continue;
            }
            zone_movable_pfn[r->nid] = zone_movable_pfn[r->nid]
                                           ? min(usable_pfn, zone_movable_pfn[r->nid])
                                           : usable_pfn;
        }
        if (mem_below_4gb_not_mirrored)
            pr_warn("This configuration results in unmirrored kernel memory.\n");
        goto out2;
    }

    if (required_kernelcore_percent)
        required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
    if (required_movablecore_percent)
        required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

    if (required_movablecore) {
        required_movablecore = ALIGN_UP(required_movablecore, MAX_ORDER_NR_PAGES);
        required_movablecore = min(totalpages, required_movablecore);
        const unsigned long corepages = totalpages - required_movablecore;
        required_kernelcore = max(required_kernelcore, corepages);
    }

    if (!required_kernelcore || required_kernelcore >= totalpages)
        goto out;

    spread_kernelcore(arch_zone_lowest_possible_pfn[movable_zone], usable_nodes);

out2:
    for (nid = 0; nid < MAX_NUMNODES; nid++) {
        unsigned long node_start, node_end;
        const unsigned long movable_start = zone_movable_pfn[nid];
        zone_movable_pfn[nid] = ALIGN_UP(movable_start, MAX_ORDER_NR_PAGES);
        get_pfn_range_for_nid(static_cast<unsigned int>(nid), &node_start, &node_end);
        if (zone_movable_pfn[nid] >= node_end)
            zone_movable_pfn[nid] = 0;
    }
out:
    node_states[N_MEMORY] = saved_node_state;
}

static void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
                                               unsigned long node_end_pfn,
                                               unsigned long *zone_start_pfn,
                                               unsigned long *zone_end_pfn)
{
    if (!zone_movable_pfn[nid])
        return;
    if (zone_type == ZONE_MOVABLE) {
        *zone_start_pfn = zone_movable_pfn[nid];
        *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
    } else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
               *zone_end_pfn > zone_movable_pfn[nid]) {
        *zone_end_pfn = zone_movable_pfn[nid];
    } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
        *zone_start_pfn = *zone_end_pfn;
    }
}

static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type,
                                                unsigned long node_start_pfn,
                                                unsigned long node_end_pfn,
                                                unsigned long *zone_start_pfn,
                                                unsigned long *zone_end_pfn)
{
    const unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
    const unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
    if (!node_start_pfn && !node_end_pfn)
        return 0;
    *zone_start_pfn = min(max(node_start_pfn, zone_low), zone_high);
    *zone_end_pfn = min(max(node_end_pfn, zone_low), zone_high);
    adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, zone_start_pfn,
                                       zone_end_pfn);
    if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
        return 0;
    *zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
    *zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
    return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type,
                                               unsigned long zone_start_pfn,
                                               unsigned long zone_end_pfn)
{
    if (zone_start_pfn == zone_end_pfn)
        return 0;
    unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

    // With mirroring the Movable and Normal zones interleave by mirroring.
    if (mirrored_kernelcore && zone_movable_pfn[nid]) {
        const struct memblock_region *r;
        for_each_mem_region(r) {
            const unsigned long start_pfn = min(max(memblock_region_memory_base_pfn(r), zone_start_pfn), zone_end_pfn);
            const unsigned long end_pfn = min(max(memblock_region_memory_end_pfn(r), zone_start_pfn), zone_end_pfn);
            if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r))
                nr_absent += end_pfn - start_pfn;
            if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r))
                nr_absent += end_pfn - start_pfn;
        }
    }
    return nr_absent;
}

static void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
                                      unsigned long node_end_pfn)
{
    unsigned long realtotalpages = 0, totalpages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = pgdat->node_zones + i;
        unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
        const unsigned long spanned = zone_spanned_pages_in_node(
            pgdat->node_id, static_cast<unsigned long>(i), node_start_pfn, node_end_pfn,
            &zone_start_pfn, &zone_end_pfn);
        const unsigned long absent = zone_absent_pages_in_node(
            pgdat->node_id, static_cast<unsigned long>(i), zone_start_pfn, zone_end_pfn);
        const unsigned long real_size = spanned - absent;
        zone->zone_start_pfn = spanned ? zone_start_pfn : 0;
        zone->spanned_pages = spanned;
        zone->present_pages = real_size;
        zone->present_early_pages = real_size;
        totalpages += spanned;
        realtotalpages += real_size;
    }
    pgdat->node_spanned_pages = totalpages;
    pgdat->node_present_pages = realtotalpages;
    pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// Pages the descriptors of a zone cost; holes larger than 1/16 are not
// charged.
unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
    unsigned long pages = spanned_pages;
    if (spanned_pages > present_pages + (present_pages >> 4))
        pages = present_pages;
    return PFN_UP(pages * sizeof(struct page));
}

static void zone_init_free_lists(struct zone *zone)
{
    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        for (list_head &l : zone->free_area[order].free_list)
            INIT_LIST_HEAD(&l);
        zone->free_area[order].nr_free = 0;
    }
}

void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
                               unsigned long size)
{
    struct pglist_data *pgdat = zone->zone_pgdat;
    const int zone_idx = static_cast<int>(zone - pgdat->node_zones) + 1;
    if (zone_idx > pgdat->nr_zones)
        pgdat->nr_zones = zone_idx;
    zone->zone_start_pfn = zone_start_pfn;
    (void)size;
    zone_init_free_lists(zone);
    zone->initialized = 1;
}

static void zone_init_internals(struct zone *zone, enum zone_type idx, int nid,
                                unsigned long remaining_pages)
{
    atomic_long_set(&zone->managed_pages, static_cast<long>(remaining_pages));
    zone->node = nid;
    zone->name = zone_names[idx];
    zone->zone_pgdat = NODE_DATA(nid);
    spin_lock_init(&zone->lock);
    zone->per_cpu_pageset = nullptr;
    zone->pageset_high = 0;
    zone->pageset_batch = 1;
}

static void pgdat_init_internals(struct pglist_data *pgdat)
{
    spin_lock_init(&pgdat->node_size_lock);
}

static void free_area_init_core(struct pglist_data *pgdat)
{
    const int nid = pgdat->node_id;
    pgdat_init_internals(pgdat);

    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone = pgdat->node_zones + j;
        const unsigned long size = zone->spanned_pages;
        unsigned long freesize = zone->present_pages;

        const unsigned long memmap_pages = calc_memmap_size(size, freesize);
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
        } else {
            pr_warn("  %s zone: %lu memmap pages exceeds freesize %lu\n", zone_names[j],
                    memmap_pages, freesize);
        }
        if (j == 0 && freesize > dma_reserve) {
            freesize -= dma_reserve;
            pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }
        nr_kernel_pages += freesize;
        nr_all_pages += freesize;

        zone_init_internals(zone, static_cast<enum zone_type>(j), nid, freesize);
        if (!size)
            continue;
        init_currently_empty_zone(zone, zone->zone_start_pfn, size);
    }
}

void free_area_init_node(int nid)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    unsigned long start_pfn = 0, end_pfn = 0;

    WARN_ON(pgdat->nr_zones);
    get_pfn_range_for_nid(static_cast<unsigned int>(nid), &start_pfn, &end_pfn);
    pgdat->node_id = nid;
    pgdat->node_start_pfn = start_pfn;

    if (start_pfn != end_pfn) {
        const unsigned long long first = static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT;
        const unsigned long long last = (static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1;
        pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, first, last);
    } else {
        pr_info("Initmem setup node %d as memoryless\n", nid);
    }
    calculate_node_totalpages(pgdat, start_pfn, end_pfn);
    pgdat->first_deferred_pfn = ~0UL;
    free_area_init_core(pgdat);
}

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid)
{
    (void)pfn;
    memset(page, 0, sizeof(*page));
    set_page_links(page, static_cast<enum zone_type>(zone), nid);
    init_page_count(page);
    page_mapcount_reset(page);
    INIT_LIST_HEAD(&page->lru);
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                       unsigned long zone_end_pfn, int context, int migratetype)
{
    (void)zone_end_pfn;
    (void)context;
    const unsigned long end_pfn = start_pfn + size;
    if (highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;

    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        struct page *page = pfn_to_page(pfn);
        __init_single_page(page, pfn, zone, nid);
        if (IS_ALIGNED(pfn, pageblock_nr_pages))
            set_pageblock_migratetype(page, migratetype);
    }
}

// Descriptors of holes: they exist but no memory backs them.
static unsigned long init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone,
                                            int node)
{
    unsigned long pgcnt = 0;
    for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
        if (!pfn_valid(pageblock_start_pfn(pfn))) {
            pfn = pageblock_end_pfn(pfn) - 1;
            continue;
        }
        __init_single_page(pfn_to_page(pfn), pfn, static_cast<unsigned long>(zone), node);
        __SetPageReserved(pfn_to_page(pfn));
        pgcnt++;
    }
    return pgcnt;
}

static void memmap_init()
{
    unsigned long start_pfn, end_pfn;
    unsigned long hole_pfn = 0;
    int i, j, zone_id = 0, nid = 0;
    unsigned long pgcnt = 0;

    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        struct pglist_data *node = NODE_DATA(nid);
        for (j = 0; j < MAX_NR_ZONES; j++) {
            struct zone *zone = node->node_zones + j;
            if (!populated_zone(zone))
                continue;
            const unsigned long zone_start = zone->zone_start_pfn;
            const unsigned long zone_end = zone_end_pfn(zone);
            const unsigned long start = min(max(start_pfn, zone_start), zone_end);
            const unsigned long end = min(max(end_pfn, zone_start), zone_end);
            if (end > start)
                memmap_init_range(end - start, nid, static_cast<unsigned long>(j), start,
                                  zone_end, 0, MIGRATE_MOVABLE);
            if (hole_pfn < start)
                pgcnt += init_unavailable_range(hole_pfn, start, j, nid);
            hole_pfn = end;
            zone_id = j;
        }
    }
    end_pfn = ALIGN_UP(end_pfn, PAGES_PER_SECTION);
    if (hole_pfn < end_pfn)
        pgcnt += init_unavailable_range(hole_pfn, end_pfn, zone_id, nid);
    if (pgcnt)
        pr_info("On node %d, zone %s: %lld pages in unavailable ranges", nid,
                zone_names[zone_id], static_cast<long long>(pgcnt));
}

#ifdef KOVRA_HOST
// The host's flat memory map and its pageblock flags cover whole sections
// from the first to the last byte of RAM.
static void alloc_flat_memmap()
{
    memmap_start_pfn = ALIGN_DOWN(PFN_DOWN(memblock_start_of_DRAM()), PAGES_PER_SECTION);
    memmap_end_pfn = ALIGN_UP(PFN_UP(memblock_end_of_DRAM()), PAGES_PER_SECTION);
    const unsigned long nr_pages = memmap_end_pfn - memmap_start_pfn;

    mem_map = static_cast<struct page *>(
        memblock_alloc(nr_pages * sizeof(struct page), PAGE_SIZE));
    const unsigned long nr_words = DIV_ROUND_UP((nr_pages >> PAGEBLOCK_ORDER) * PAGEBLOCK_BITS, 64);
    pageblock_flags = static_cast<unsigned long *>(
        memblock_alloc(nr_words * sizeof(unsigned long), SMP_CACHE_BYTES));
    pageblock_flags_start_pfn = memmap_start_pfn;
    if (!mem_map || !pageblock_flags) {
        pr_err("Failed to allocate the memory map of %lu pages\n", nr_pages);
        BUG();
    }
}
#else
// Sections and their descriptors for the boot memory, then the subsections
// that really hold it.
static void sparse_memmap_setup()
{
    memmap_start_pfn = ALIGN_DOWN(PFN_DOWN(memblock_start_of_DRAM()), PAGES_PER_SECTION);
    memmap_end_pfn = ALIGN_UP(PFN_UP(memblock_end_of_DRAM()), PAGES_PER_SECTION);
    mminit_verify_pageflags_layout();
    sparse_init();
    unsigned long start_pfn, end_pfn;
    int i;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
        subsection_map_init(start_pfn, end_pfn - start_pfn);
}
#endif

static void print_zone_ranges()
{
    pr_info("Zone ranges:\n");
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        pr_info("  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            pr_cont("empty\n");
        else
            pr_cont("[mem %#018Lx-%#018Lx]\n",
                    static_cast<unsigned long long>(arch_zone_lowest_possible_pfn[i]) << PAGE_SHIFT,
                    (static_cast<unsigned long long>(arch_zone_highest_possible_pfn[i])
                     << PAGE_SHIFT) - 1);
    }
    pr_info("Movable zone start for each node\n");
    for (int i = 0; i < MAX_NUMNODES; i++)
        if (zone_movable_pfn[i])
            pr_info("  Node %d: %#018Lx\n", i,
                    static_cast<unsigned long long>(zone_movable_pfn[i]) << PAGE_SHIFT);

    pr_info("Early memory node ranges\n");
    unsigned long start_pfn, end_pfn;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
        pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid,
                static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT,
                (static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1);
}

void free_area_init(unsigned long *max_zone_pfn)
{
#ifndef KOVRA_HOST
    init_mem_debugging_and_hardening();
#endif
    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

    unsigned long start_pfn = PHYS_PFN(memblock_start_of_DRAM());
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        const unsigned long end_pfn = max(max_zone_pfn[i], start_pfn);
        arch_zone_lowest_possible_pfn[i] = start_pfn;
        arch_zone_highest_possible_pfn[i] = end_pfn;
        start_pfn = end_pfn;
    }

    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    find_zone_movable_pfns_for_nodes();
    print_zone_ranges();

#ifdef KOVRA_HOST
    alloc_flat_memmap();
#else
    sparse_memmap_setup();
#endif

    for (int nid = 0; nid < MAX_NUMNODES; nid++) {
        if (!node_state(nid, N_POSSIBLE))
            continue;
        if (!NODE_DATA(nid)) {
            if (nid == 0) {
                node_data[0] = &contig_page_data;
            } else {
                if (!node_online(nid))
                    pr_info("Initializing node %d as memoryless\n", nid);
                auto *pgdat = static_cast<pg_data_t *>(
                    memblock_alloc(sizeof(pg_data_t), SMP_CACHE_BYTES));
                if (!pgdat) {
                    pr_err("Cannot allocate %zuB for node %d.\n", sizeof(pg_data_t), nid);
                    continue;
                }
                node_data[nid] = pgdat;
            }
        }
        memset(NODE_DATA(nid), 0, sizeof(pg_data_t));
        free_area_init_node(nid);
        if (!node_online(nid))
            continue;
        pg_data_t *pgdat = NODE_DATA(nid);
        if (pgdat->node_present_pages)
            node_set_state(nid, N_MEMORY);
        for (int z = 0; z <= ZONE_NORMAL; z++)
            if (populated_zone(&pgdat->node_zones[z]))
                node_set_state(nid, N_NORMAL_MEMORY);
    }
    memmap_init();
#ifndef KOVRA_HOST
    // The default contiguous area, within reach of 32-bit devices.
    dma_contiguous_reserve(PFN_PHYS(max_zone_pfn[ZONE_DMA32]));
#endif
}

int early_pfn_to_nid(unsigned long pfn)
{
    static DEFINE_SPINLOCK(early_pfn_lock);
    static unsigned long last_start_pfn, last_end_pfn;
    static int last_nid;
    spin_guard g(&early_pfn_lock);
    if (last_start_pfn <= pfn && pfn < last_end_pfn)
        return last_nid;
    unsigned long start_pfn, end_pfn;
    const int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
    if (nid == -1 || nid == MAX_NUMNODES)
        return first_online_node();
    last_start_pfn = start_pfn;
    last_end_pfn = end_pfn;
    last_nid = nid;
    return nid;
}

// Zone lists: the node's own populated zones, highest first, then those of
// the other nodes with memory, nearest first.
static int build_zonerefs_node(pg_data_t *pgdat, struct zoneref *zonerefs)
{
    int nr_zones = 0;
    for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
        struct zone *zone = pgdat->node_zones + zone_type;
        if (populated_zone(zone))
            zonerefs[nr_zones++] = {zone, zone_type};
    }
    return nr_zones;
}

// Penalty of the first node of each distance group, so that nodes at equal
// distance take turns as the first choice of the nodes being built.
static int node_fallback_load[MAX_NUMNODES];
static int fallback_node_order[MAX_NUMNODES];

int find_next_best_node(int node, nodemask_t *used_node_mask)
{
    if (!node_isset(node, used_node_mask)) {
        node_set(node, used_node_mask);
        return node;
    }
    int best_node = NUMA_NO_NODE;
    int min_val = __INT_MAX__;
    for_each_node_state(n, N_MEMORY) {
        if (node_isset(n, used_node_mask))
            continue;
        int val = node_distance(node, n);
        // Prefer nodes after this one, and nodes without CPUs of their own.
        val += n < node;
        if (!cpumask_empty(cpumask_of_node(n)))
            val += 1;
        val = val * MAX_NUMNODES + node_fallback_load[n];
        if (val < min_val) {
            min_val = val;
            best_node = n;
        }
    }
    if (best_node >= 0)
        node_set(best_node, used_node_mask);
    return best_node;
}

static void build_zonelists(pg_data_t *pgdat)
{
    const int local = pgdat->node_id;
    nodemask_t used_mask = {0};
    int prev_node = local, nr_nodes = 0, node;
    memset(fallback_node_order, 0, sizeof(fallback_node_order));
    while ((node = find_next_best_node(local, &used_mask)) >= 0) {
        if (node_distance(local, node) != node_distance(local, prev_node))
            node_fallback_load[node] += 1;
        fallback_node_order[nr_nodes++] = node;
        prev_node = node;
    }

    struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
    for (int i = 0; i < nr_nodes; i++)
        zonerefs += build_zonerefs_node(NODE_DATA(fallback_node_order[i]), zonerefs);
    *zonerefs = {nullptr, 0};

    zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
    zonerefs += build_zonerefs_node(pgdat, zonerefs);
    *zonerefs = {nullptr, 0};

    pr_info("Fallback order for Node %d: ", local);
    for (int i = 0; i < nr_nodes; i++)
        pr_cont("%d ", fallback_node_order[i]);
    pr_cont("\n");
}

// Pages above the high watermark in the zones up to the given index of the
// current node's fallback list.
unsigned long nr_free_zone_pages(int offset)
{
    unsigned long sum = 0;
    struct zonelist *zonelist = node_zonelist(first_online_node(), GFP_KERNEL);
    for (struct zoneref *z = zonelist->_zonerefs; z->zone; z++) {
        if (z->zone_idx > offset)
            continue;
        const unsigned long size = zone_managed_pages(z->zone);
        const unsigned long high = high_wmark_pages(z->zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

static bool boot_pagesets_ready;

void build_all_zonelists(pg_data_t *)
{
    memset(node_fallback_load, 0, sizeof(node_fallback_load));
    for_each_node_state(nid, N_POSSIBLE)
        if (NODE_DATA(nid))
            build_zonelists(NODE_DATA(nid));
    if (!boot_pagesets_ready) {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            per_cpu_pages_init(&boot_pageset[cpu]);
        boot_pagesets_ready = true;
    }

    const unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
    mobility_grouping_off = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", nr_online_nodes,
            mobility_grouping_off ? "off" : "on", static_cast<long>(vm_total_pages));
    int policy_zone = ZONE_DMA;
    for_each_online_node(nid)
        for (int z = ZONE_NORMAL; z > policy_zone; z--)
            if (NODE_DATA(nid) && populated_zone(&NODE_DATA(nid)->node_zones[z]))
                policy_zone = z;
    pr_info("Policy zone: %s\n", zone_names[policy_zone]);
#ifndef KOVRA_HOST
    mminit_verify_zonelist();
#endif
}

// "kernelcore=" and "movablecore=": a size, a percentage, or (kernelcore
// only) "mirror".
static int cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
    if (!p)
        return -EINVAL;
    char *endptr;
    const unsigned long long coremem = simple_strtoull(p, &endptr, 0);
    if (*endptr == '%') {
        if (coremem > 100)
            pr_warn("%s: value %llu exceeds 100%%\n", __func__, coremem);
        *percent = coremem;
    } else {
        *core = memparse(p, &p) >> PAGE_SHIFT;
        *percent = 0;
    }
    return 0;
}

static int cmdline_parse_kernelcore(char *p)
{
    if (p && !strcmp(p, "mirror")) {
        mirrored_kernelcore = true;
        return 0;
    }
    return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int cmdline_parse_movablecore(char *p)
{
    return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

#ifdef KOVRA_HOST
void mm_host_reset()
{
    vmstat_host_reset();
    for_each_online_node(nid) {
        pg_data_t *pgdat = NODE_DATA(nid);
        if (!pgdat)
            continue;
        for (struct zone &z : pgdat->node_zones)
            if (z.per_cpu_pageset)
                free_percpu(z.per_cpu_pageset);
        memset(pgdat, 0, sizeof(*pgdat));
    }
    for (int nid = 1; nid < MAX_NUMNODES; nid++)
        node_data[nid] = nullptr;
    node_states[N_MEMORY].bits = 0;
    node_states[N_NORMAL_MEMORY].bits = 0;
    for (atomic_long_t &v : vm_zone_stat)
        atomic_long_set(&v, 0);
    atomic_long_set(&_totalram_pages, 0);
    mobility_grouping_off = 0;
    boot_pagesets_ready = false;
    mem_map = nullptr;
    pageblock_flags = nullptr;
    highest_memmap_pfn = 0;
    max_low_pfn = ~0UL;
    required_kernelcore = required_kernelcore_percent = 0;
    required_movablecore = required_movablecore_percent = 0;
    mirrored_kernelcore = false;
    percpu_pagelist_high_fraction = 0;
    min_free_kbytes = 1024;
    user_set_min_free_kbytes = -1;
    watermark_scale_factor = 10;
    totalreserve_pages = 0;
    reset_managed_pages_host();
}
#endif

#ifndef KOVRA_HOST
extern "C" char _stext[], _etext[], __start_rodata[], __init_begin[], __init_end[];
extern "C" char _sinittext[], _einittext[], _sdata[], _edata[], __bss_start[], __bss_stop[];

void mem_init_print_info()
{
    const unsigned long codesize = _etext - _stext;
    const unsigned long datasize = _edata - _sdata;
    const unsigned long rosize = __init_begin - __start_rodata;
    const unsigned long bss_size = __bss_stop - __bss_start;
    const unsigned long init_size = __init_end - __init_begin;

    unsigned long present = 0;
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat)
        present += pgdat->node_present_pages;
    long free = static_cast<long>(global_zone_page_state(NR_FREE_PAGES));
    if (free < 0)
        free = 0;
    const unsigned long kib = PAGE_SIZE / 1024;
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
            "%luK bss, %luK reserved, %luK cma-reserved)\n",
            static_cast<unsigned long>(free) * kib, present * kib, codesize >> 10, datasize >> 10,
            rosize >> 10, init_size >> 10, bss_size >> 10, (present - totalram_pages() - totalcma_pages) * kib, totalcma_pages * kib);
}
#endif

// Zeroing of pages on allocation and free, and page poisoning, as asked for
// on the command line.
static bool _init_on_alloc_enabled_early = true;
static bool _init_on_free_enabled_early;
bool _page_poisoning_enabled_early;

static int early_init_on_alloc(char *buf)
{
    return buf ? kstrtobool(buf, &_init_on_alloc_enabled_early) : -EINVAL;
}
early_param("init_on_alloc", early_init_on_alloc);

static int early_init_on_free(char *buf)
{
    return buf ? kstrtobool(buf, &_init_on_free_enabled_early) : -EINVAL;
}
early_param("init_on_free", early_init_on_free);

static int early_page_poison_param(char *buf)
{
    return buf ? kstrtobool(buf, &_page_poisoning_enabled_early) : -EINVAL;
}
early_param("page_poison", early_page_poison_param);

void init_mem_debugging_and_hardening()
{
    if (_page_poisoning_enabled_early)
        _page_poisoning_enabled = true;
    // Poisoned pages must keep their pattern until allocated.
    if (_page_poisoning_enabled_early &&
        (_init_on_alloc_enabled_early || _init_on_free_enabled_early)) {
        pr_info("mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over "
                "init_on_alloc and init_on_free\n");
        _init_on_alloc_enabled_early = false;
        _init_on_free_enabled_early = false;
    }
    init_on_alloc = _init_on_alloc_enabled_early;
    init_on_free = _init_on_free_enabled_early;
}
