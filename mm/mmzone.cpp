// Nodes, zones, migrate types and pageblock flags: the allocator's shared
// state and its small accessors.

#include "internal.h"

#include <kovra/kernel.h>
#include <kovra/numa.h>

struct pglist_data *node_data[MAX_NUMNODES];
// Node 0 is possible and online from the start, as on a machine without a
// NUMA description.
nodemask_t node_states[NR_NODE_STATES] = {{1}, {1}, {0}, {0}, {1}};
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t _totalram_pages;
int mobility_grouping_off;

// The firmware's node distances, filled in by the NUMA set-up. Nodes the
// table does not cover keep the default local and remote distances.
u8 *numa_distance;
int numa_distance_cnt;

int __node_distance(int from, int to)
{
    if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0 ||
        !numa_distance)
        return from == to ? NUMA_LOCAL_DISTANCE : NUMA_REMOTE_DISTANCE;
    return numa_distance[from * numa_distance_cnt + to];
}

const char *const migratetype_names[MIGRATE_TYPES] = {
    "Unmovable", "Movable", "Reclaimable", "HighAtomic", "CMA", "Isolate",
};

// Indexed by the start type: Unmovable, Movable, Reclaimable, then the types
// without fallbacks.
const int migrate_fallbacks[MIGRATE_TYPES][MIGRATE_PCPTYPES] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_TYPES, MIGRATE_TYPES, MIGRATE_TYPES},
    {MIGRATE_TYPES, MIGRATE_TYPES, MIGRATE_TYPES},
    {MIGRATE_TYPES, MIGRATE_TYPES, MIGRATE_TYPES},
};

// Pageblock flags of the flat memory map: 4 bits per pageblock, 16
// pageblocks per word, counted from a section-aligned frame.
unsigned long *pageblock_flags;
unsigned long pageblock_flags_start_pfn;

#ifdef KOVRA_HOST
static unsigned long *get_pageblock_bitmap(unsigned long pfn, unsigned long *bitidx)
{
    const unsigned long idx = (pfn - pageblock_flags_start_pfn) >> PAGEBLOCK_ORDER;
    *bitidx = (idx * PAGEBLOCK_BITS) % 64;
    return &pageblock_flags[(idx * PAGEBLOCK_BITS) / 64];
}
#else
// In the kernel the flags live in the section's usage record.
static unsigned long *get_pageblock_bitmap(unsigned long pfn, unsigned long *bitidx)
{
    const unsigned long idx = (pfn & ~PAGE_SECTION_MASK) >> PAGEBLOCK_ORDER;
    *bitidx = (idx * PAGEBLOCK_BITS) % 64;
    return &__pfn_to_section(pfn)->usage->pageblock_flags[(idx * PAGEBLOCK_BITS) / 64];
}
#endif

unsigned long get_pfnblock_flags_mask(const struct page *, unsigned long pfn, unsigned long mask)
{
    unsigned long bitidx;
    const unsigned long *word = get_pageblock_bitmap(pfn, &bitidx);
    return (__atomic_load_n(word, __ATOMIC_RELAXED) >> bitidx) & mask;
}

void set_pfnblock_flags_mask(struct page *, unsigned long flags, unsigned long pfn,
                             unsigned long mask)
{
    unsigned long bitidx;
    unsigned long *word = get_pageblock_bitmap(pfn, &bitidx);
    mask <<= bitidx;
    flags <<= bitidx;
    // Neighbouring pageblocks share the word and change concurrently.
    unsigned long old = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | flags, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        ;
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
    if (unlikely(mobility_grouping_off) && migratetype < MIGRATE_PCPTYPES)
        migratetype = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(page, static_cast<unsigned long>(migratetype), page_to_pfn(page),
                            MIGRATETYPE_MASK);
}

int get_pageblock_migratetype(const struct page *page)
{
    return get_pfnblock_migratetype(page, page_to_pfn(page));
}

bool is_free_buddy_page(struct page *page)
{
    const unsigned long pfn = page_to_pfn(page);
    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        struct page *head = page - (pfn & ((1UL << order) - 1));
        if (PageBuddy(head) && buddy_order(head) >= order)
            return true;
    }
    return false;
}

void adjust_managed_page_count(struct page *page, long count)
{
    atomic_long_add(count, &page_zone(page)->managed_pages);
    totalram_pages_add(count);
}

struct pglist_data *first_online_pgdat()
{
    return NODE_DATA(first_online_node());
}

struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
    for (int nid = pgdat->node_id + 1; nid < MAX_NUMNODES; nid++)
        if (node_online(nid))
            return NODE_DATA(nid);
    return nullptr;
}

struct zone *next_zone(struct zone *zone)
{
    pg_data_t *pgdat = zone->zone_pgdat;
    if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
        return zone + 1;
    pgdat = next_online_pgdat(pgdat);
    return pgdat ? pgdat->node_zones : nullptr;
}

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                      nodemask_t *nodes)
{
    if (!nodes) {
        while (z->zone_idx > highest_zoneidx)
            z++;
        return z;
    }
    while (z->zone_idx > highest_zoneidx || (z->zone && !node_isset(zone_to_nid(z->zone), nodes)))
        z++;
    return z;
}
