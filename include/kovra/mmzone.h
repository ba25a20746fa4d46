// Nodes, zones, free areas, migrate types and the per-CPU page lists.
#pragma once

#include <kovra/atomic.h>
#include <kovra/cpumask.h>
#include <kovra/list.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>

struct page;

// Orders 0-10: the largest block is 1024 pages (4 MiB).
#define NR_ORDERS 11
#define MAX_ORDER NR_ORDERS
#define MAX_PAGE_ORDER (NR_ORDERS - 1)
#define MAX_ORDER_NR_PAGES (1UL << MAX_PAGE_ORDER)
#define PAGEBLOCK_ORDER 9
#define pageblock_order PAGEBLOCK_ORDER
#define pageblock_nr_pages (1UL << PAGEBLOCK_ORDER)
#define pageblock_start_pfn(pfn) ((pfn) & ~(pageblock_nr_pages - 1))
#define pageblock_end_pfn(pfn) (pageblock_start_pfn(pfn) + pageblock_nr_pages)
#define COSTLY_ORDER 3
#define PAGE_ALLOC_COSTLY_ORDER COSTLY_ORDER
// Memory sections: the granule of the memory model and of deferral.
#define PAGES_PER_SECTION 32768UL
// Subsections: the granule of hot-plug inside a section.
#define PAGES_PER_SUBSECTION 512UL

// MAX_NUMNODES (16) comes from cpumask.h.
#define NUMA_NO_NODE (-1)

enum zone_type {
    ZONE_DMA,
    ZONE_DMA32,
    ZONE_NORMAL,
    ZONE_MOVABLE,
    MAX_NR_ZONES,
};

enum migratetype {
    MIGRATE_UNMOVABLE,
    MIGRATE_MOVABLE,
    MIGRATE_RECLAIMABLE,
    MIGRATE_PCPTYPES,
    MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
    MIGRATE_CMA,
    MIGRATE_ISOLATE,
    MIGRATE_TYPES,
};
#define MIGRATE_FALLBACK_END MIGRATE_TYPES
extern const char *const migratetype_names[MIGRATE_TYPES];
extern const int migrate_fallbacks[MIGRATE_TYPES][MIGRATE_PCPTYPES];

static inline bool is_migrate_movable(int mt) { return mt == MIGRATE_MOVABLE || mt == MIGRATE_CMA; }
static inline bool migratetype_is_mergeable(int mt) { return mt < MIGRATE_PCPTYPES; }
static inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }
static inline bool is_migrate_cma(int mt) { return mt == MIGRATE_CMA; }

// Pageblock flag bits: the migrate type in bits 0-2, the compaction skip hint
// in bit 3.
#define PAGEBLOCK_BITS 4
#define PB_migrate 0
#define PB_migrate_end 2
#define PB_migrate_skip 3
#define MIGRATETYPE_MASK 7UL

enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ZONE_INACTIVE_ANON,
    NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE,
    NR_ZONE_ACTIVE_FILE,
    NR_ZONE_UNEVICTABLE,
    NR_ZONE_WRITE_PENDING,
    NR_MLOCK,
    NR_BOUNCE,
    NR_ZSPAGES,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS,
};

enum node_stat_item {
    NR_INACTIVE_ANON,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE,
    NR_SLAB_UNRECLAIMABLE,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    WORKINGSET_NODES,
    WORKINGSET_REFAULT_ANON,
    WORKINGSET_REFAULT_FILE,
    WORKINGSET_ACTIVATE_ANON,
    WORKINGSET_ACTIVATE_FILE,
    WORKINGSET_RESTORE_ANON,
    WORKINGSET_RESTORE_FILE,
    WORKINGSET_NODERECLAIM,
    NR_ANON_PAGES,
    NR_MAPPED,
    NR_FILE_PAGES,
    NR_DIRTY,
    NR_WRITEBACK,
    NR_WRITEBACK_TEMP,
    NR_SHMEM,
    NR_SHMEM_HUGEPAGES,
    NR_SHMEM_PMDMAPPED,
    NR_FILE_HUGEPAGES,
    NR_FILE_PMDMAPPED,
    NR_ANON_TRANSPARENT_HUGEPAGES,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE_RECLAIM,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_THROTTLED_WRITTEN,
    NR_KERNEL_MISC_RECLAIMABLE,
    NR_FOLL_PIN_ACQUIRED,
    NR_FOLL_PIN_RELEASED,
    NR_KERNEL_STACK,
    NR_PAGE_TABLE_PAGES,
    NR_SEC_PAGE_TABLE_PAGES,
    NR_SWAPCACHED,
    NR_VM_NODE_STAT_ITEMS,
};

enum numa_stat_item {
    NUMA_HIT,
    NUMA_MISS,
    NUMA_FOREIGN,
    NUMA_INTERLEAVE,
    NUMA_LOCAL,
    NUMA_OTHER,
    NR_VM_NUMA_EVENT_ITEMS,
};

// Per-CPU differentials, folded into the shared totals when they pass the
// threshold. A threshold of 0 sends every update straight to the totals.
struct per_cpu_zonestat {
    s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
    s8 stat_threshold;
    unsigned long vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
};

struct per_cpu_nodestat {
    s8 stat_threshold;
    s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

enum zone_watermarks {
    WMARK_MIN,
    WMARK_LOW,
    WMARK_HIGH,
    WMARK_PROMO,
    NR_WMARK,
};

struct free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;
};

// Lists per (order, per-CPU migrate type) for orders 0-3.
#define NR_PCP_ORDERS (COSTLY_ORDER + 1)
#define NR_PCP_LISTS (MIGRATE_PCPTYPES * NR_PCP_ORDERS)

struct per_cpu_pages {
    spinlock_t lock;
    int count; // pages (not blocks) on all lists
    int high;
    int batch;
    s16 free_factor;
    s16 expire;
    list_head lists[NR_PCP_LISTS];
} __aligned(64);

enum zone_flags {
    ZONE_BOOSTED_WATERMARK,
    ZONE_RECLAIM_ACTIVE,
};

struct pglist_data;

struct zone {
    unsigned long _watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long nr_reserved_highatomic;
    long lowmem_reserve[MAX_NR_ZONES];
    int node;
    struct pglist_data *zone_pgdat;
    // Per-CPU lists; null while the zone uses the shared boot lists.
    struct per_cpu_pages *per_cpu_pageset;
    int pageset_high;
    int pageset_batch;
    unsigned long zone_start_pfn;
    atomic_long_t managed_pages;
    unsigned long spanned_pages;
    unsigned long present_pages;
    unsigned long present_early_pages;
    unsigned long cma_pages;
    const char *name;
    unsigned long nr_isolate_pageblock;
    int initialized;
    spinlock_t lock;
    struct free_area free_area[NR_ORDERS] __aligned(64);
    unsigned long flags;
    bool contiguous;
    // Null until the zone has its own per-CPU records.
    struct per_cpu_zonestat *per_cpu_zonestats;
    // Free-page level below which the unfolded drift must be counted.
    unsigned long percpu_drift_mark;
    atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
    atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
};

// Zone lists: index 0 falls back over every node, index 1 stays on the node.
enum {
    ZONELIST_FALLBACK,
    ZONELIST_NOFALLBACK,
    MAX_ZONELISTS,
};
#define MAX_ZONES_PER_ZONELIST (MAX_NUMNODES * MAX_NR_ZONES)

struct zoneref {
    struct zone *zone;
    int zone_idx;
};

struct zonelist {
    struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

typedef struct pglist_data {
    struct zone node_zones[MAX_NR_ZONES];
    struct zonelist node_zonelists[MAX_ZONELISTS];
    int nr_zones;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages;
    int node_id;
    unsigned long first_deferred_pfn;
    spinlock_t node_size_lock;
    unsigned long totalreserve_pages;
    unsigned long min_unmapped_pages;
    unsigned long min_slab_pages;
    struct per_cpu_nodestat *per_cpu_nodestats;
    atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

extern struct pglist_data *node_data[MAX_NUMNODES];
#define NODE_DATA(nid) (node_data[(nid)])

// A set of nodes: one machine word covers all 16.
struct nodemask_t {
    unsigned long bits;
};
static inline bool node_isset(int nid, const nodemask_t *m) { return (m->bits >> nid) & 1; }
static inline void node_set(int nid, nodemask_t *m) { m->bits |= 1UL << nid; }
static inline void node_clear(int nid, nodemask_t *m) { m->bits &= ~(1UL << nid); }

enum node_states {
    N_POSSIBLE,
    N_ONLINE,
    N_NORMAL_MEMORY,
    N_HIGH_MEMORY = N_NORMAL_MEMORY,
    N_MEMORY,
    N_CPU,
    NR_NODE_STATES,
};
extern nodemask_t node_states[NR_NODE_STATES];
static inline bool node_state(int nid, enum node_states s) { return node_isset(nid, &node_states[s]); }
static inline void node_set_state(int nid, enum node_states s)
{
    __atomic_fetch_or(&node_states[s].bits, 1UL << nid, __ATOMIC_RELAXED);
}
static inline void node_clear_state(int nid, enum node_states s)
{
    __atomic_fetch_and(&node_states[s].bits, ~(1UL << nid), __ATOMIC_RELAXED);
}
static inline bool node_online(int nid) { return node_state(nid, N_ONLINE); }
static inline void node_set_online(int nid) { node_set_state(nid, N_ONLINE); }
static inline unsigned int num_node_state(enum node_states s)
{
    return static_cast<unsigned int>(__builtin_popcountl(node_states[s].bits));
}
#define nr_online_nodes num_node_state(N_ONLINE)
#define for_each_node_state(nid, s)                                                            \
    for (int nid = 0; nid < MAX_NUMNODES; nid++)                                               \
        if (node_state(nid, s))
#define for_each_online_node(nid) for_each_node_state(nid, N_ONLINE)
static inline int first_online_node()
{
    const unsigned long b = node_states[N_ONLINE].bits;
    return b ? __builtin_ctzl(b) : MAX_NUMNODES;
}

// Zone accessors.
static inline unsigned long zone_managed_pages(const struct zone *zone)
{
    return static_cast<unsigned long>(atomic_long_read(&zone->managed_pages));
}
static inline bool managed_zone(const struct zone *zone) { return zone_managed_pages(zone) != 0; }
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline unsigned long zone_end_pfn(const struct zone *zone)
{
    return zone->zone_start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
    return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline int zone_idx(const struct zone *zone)
{
    return static_cast<int>(zone - zone->zone_pgdat->node_zones);
}
static inline int zone_to_nid(const struct zone *zone) { return zone->node; }
static inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks w)
{
    return z->_watermark[w] + z->watermark_boost;
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }
static inline long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
    return atomic_long_read(&zone->vm_stat[item]);
}
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
static inline void __mod_zone_freepage_state(struct zone *zone, long nr_pages, int migratetype)
{
    __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
    if (is_migrate_cma(migratetype))
        __mod_zone_page_state(zone, NR_FREE_CMA_PAGES, nr_pages);
}
static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
    const long x = atomic_long_read(&vm_zone_stat[item]);
    return x < 0 ? 0 : static_cast<unsigned long>(x);
}

// Zone list walking.
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                      nodemask_t *nodes);
static inline struct zoneref *next_zones_zonelist(struct zoneref *z,
                                                  enum zone_type highest_zoneidx,
                                                  nodemask_t *nodes)
{
    if (likely(!nodes && z->zone_idx <= highest_zoneidx))
        return z;
    return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
                                                   enum zone_type highest_zoneidx,
                                                   nodemask_t *nodes)
{
    return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}
#define for_next_zone_zonelist_nodemask(zone, z, highidx, nodemask)                            \
    for (zone = (z)->zone; zone;                                                               \
         z = next_zones_zonelist(++z, highidx, nodemask), zone = (z)->zone)

static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
    return NODE_DATA(nid)->node_zonelists + ((flags & 0x200000u /* __GFP_THISNODE */) ? 1 : 0);
}

// Iterators over nodes and zones.
struct pglist_data *first_online_pgdat();
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
#define for_each_online_pgdat(pgdat)                                                           \
    for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone)                                                                    \
    for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                                          \
    for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))            \
        if (!populated_zone(zone))                                                             \
            ; /* skip */                                                                       \
        else

// Pageblock flags.
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
                                      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
                             unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);
int get_pageblock_migratetype(const struct page *page);
extern int mobility_grouping_off;

// Per-CPU page lists.
extern int percpu_pagelist_high_fraction;
struct per_cpu_pages *zone_pcp(struct zone *zone, unsigned int cpu);
void drain_local_pages(struct zone *zone);
void drain_pages(unsigned int cpu);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
void zone_pcp_update(struct zone *zone, int cpu_online);
int zone_batchsize(struct zone *zone);

// Watermark tests.
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                         int highest_zoneidx, unsigned int alloc_mode, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                       int highest_zoneidx, unsigned int alloc_mode);

// Watermarks and lowmem reserves.
extern int min_free_kbytes;
extern int user_set_min_free_kbytes;
extern int watermark_scale_factor;
extern int lowmem_reserve_ratio[MAX_NR_ZONES];
extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;
extern unsigned long totalreserve_pages;
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages();
void calculate_min_free_kbytes();
void setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();
void calculate_totalreserve_pages();
void setup_min_unmapped_ratio();
void setup_min_slab_ratio();
extern "C" int init_per_zone_wmark_min();

// The free-memory report; the filter leaves out nodes outside the node mask.
#define SHOW_MEM_FILTER_NODES 0x1u
void __show_free_areas(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
static inline void show_mem() { __show_mem(0, nullptr, MAX_NR_ZONES - 1); }
long si_mem_available();

// ---- Memory sections ----
//
// Page frames fall into 128 MiB sections; a present section has a record
// saying where its page descriptors are and which 2 MiB subsections hold
// memory. Records sit in 4 KiB root blocks of 128, created on first use, so
// the whole 48-bit physical space costs one 128 KiB root array.

#define PFN_SECTION_SHIFT 15
#define SECTIONS_SHIFT 21
#define NR_MEM_SECTIONS (1UL << SECTIONS_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define PAGE_SUBSECTION_MASK (~(PAGES_PER_SUBSECTION - 1))
#define SUBSECTIONS_PER_SECTION 64
#define SECTIONS_PER_ROOT 128UL
#define NR_SECTION_ROOTS (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
#define SECTION_ROOT_MASK (SECTIONS_PER_ROOT - 1)
#define SECTION_NR_TO_ROOT(sec) ((sec) / SECTIONS_PER_ROOT)
static_assert(PAGES_PER_SECTION == 1UL << PFN_SECTION_SHIFT);
static_assert(PAGES_PER_SECTION / PAGES_PER_SUBSECTION == SUBSECTIONS_PER_SECTION);

// Low bits of section_mem_map.
#define SECTION_MARKED_PRESENT 0x1UL
#define SECTION_HAS_MEM_MAP 0x2UL
#define SECTION_IS_ONLINE 0x4UL
#define SECTION_IS_EARLY 0x8UL
#define SECTION_MAP_LAST_BIT 4
#define SECTION_MAP_MASK (~((1UL << SECTION_MAP_LAST_BIT) - 1))
#define SECTION_NID_SHIFT SECTION_MAP_LAST_BIT

#define SECTION_BLOCKFLAGS_BITS ((PAGES_PER_SECTION / pageblock_nr_pages) * PAGEBLOCK_BITS)

struct mem_section_usage {
    // Hot-remove frees the record only after readers of pfn_valid are gone.
    rcu_callback rcu;
    unsigned long subsection_map[SUBSECTIONS_PER_SECTION / 64];
    unsigned long pageblock_flags[SECTION_BLOCKFLAGS_BITS / 64];
};
static_assert(sizeof(mem_section_usage) == 56);

struct mem_section {
    // Before the descriptors exist: node << SECTION_NID_SHIFT | flags. After:
    // the first descriptor's address minus (first frame * sizeof(page)), so
    // that adding frame * sizeof(page) reaches any descriptor; flags below.
    unsigned long section_mem_map;
    struct mem_section_usage *usage;
    void *page_ext; // no page extensions in this system
    unsigned long pad;
};
static_assert(sizeof(mem_section) * SECTIONS_PER_ROOT == 4096);

extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
static inline unsigned long subsection_map_index(unsigned long pfn)
{
    return (pfn & ~PAGE_SECTION_MASK) / PAGES_PER_SUBSECTION;
}

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
    const unsigned long root = SECTION_NR_TO_ROOT(nr);
    if (root >= NR_SECTION_ROOTS || !mem_section)
        return nullptr;
    struct mem_section *block = READ_ONCE(mem_section[root]);
    return block ? &block[nr & SECTION_ROOT_MASK] : nullptr;
}
static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
    return __nr_to_section(pfn_to_section_nr(pfn));
}
unsigned long __section_nr(const struct mem_section *ms);

static inline struct page *__section_mem_map_addr(const struct mem_section *section)
{
    return reinterpret_cast<struct page *>(section->section_mem_map & SECTION_MAP_MASK);
}
static inline bool present_section(const struct mem_section *ms)
{
    return ms && (READ_ONCE(ms->section_mem_map) & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *ms)
{
    return ms && (READ_ONCE(ms->section_mem_map) & SECTION_HAS_MEM_MAP);
}
static inline bool early_section(const struct mem_section *ms)
{
    return ms && (READ_ONCE(ms->section_mem_map) & SECTION_IS_EARLY);
}
static inline bool online_section(const struct mem_section *ms)
{
    return ms && (READ_ONCE(ms->section_mem_map) & SECTION_IS_ONLINE);
}
static inline bool present_section_nr(unsigned long nr)
{
    return nr < NR_MEM_SECTIONS && present_section(__nr_to_section(nr));
}
static inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }
static inline bool online_section_nr(unsigned long nr) { return online_section(__nr_to_section(nr)); }

static inline bool pfn_section_valid(const struct mem_section *ms, unsigned long pfn)
{
    const struct mem_section_usage *usage = READ_ONCE(ms->usage);
    const unsigned long idx = subsection_map_index(pfn);
    return usage && ((usage->subsection_map[idx / 64] >> (idx % 64)) & 1);
}

// Whether the frame has a valid descriptor, by the section model. Callers
// keep preemption off so that a concurrent hot-remove cannot free the
// usage record under them.
static inline bool sparse_pfn_valid(unsigned long pfn)
{
    // Frames whose address does not fit 64 bits.
    if ((pfn << 12) >> 12 != pfn)
        return false;
    if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
        return false;
    const struct mem_section *ms = __pfn_to_section(pfn);
    if (!valid_section(ms))
        return false;
    return early_section(ms) || pfn_section_valid(ms, pfn);
}

// Present sections in number order, up to the highest ever marked present.
static inline unsigned long next_present_section_nr(unsigned long nr)
{
    while (++nr <= __highest_present_section_nr)
        if (present_section_nr(nr))
            return nr;
    return ~0UL;
}
#define for_each_present_section_nr(start, nr)                                                   \
    for (unsigned long nr = (start) - 1; (nr = next_present_section_nr(nr)) != ~0UL;)

struct vmem_altmap;
struct dev_pagemap;
void sparse_init();
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
                       struct vmem_altmap *altmap, struct dev_pagemap *pgmap);
void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
                           unsigned long map_offset, struct vmem_altmap *altmap);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
size_t mem_section_usage_size();
void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages);
