// VM statistics: system-wide event counts, the counter update and fold
// operations, and the text forms of the counters and the free lists.
#pragma once

#include <kovra/mmzone.h>

struct seq_buf;

enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    PGALLOC_DMA,
    PGALLOC_DMA32,
    PGALLOC_NORMAL,
    PGALLOC_MOVABLE,
    ALLOCSTALL_DMA,
    ALLOCSTALL_DMA32,
    ALLOCSTALL_NORMAL,
    ALLOCSTALL_MOVABLE,
    PGSKIP_DMA,
    PGSKIP_DMA32,
    PGSKIP_NORMAL,
    PGSKIP_MOVABLE,
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGLAZYFREE,
    PGFAULT,
    PGMAJFAULT,
    PGLAZYFREED,
    PGREFILL,
    PGREUSE,
    PGSTEAL_KSWAPD,
    PGSTEAL_DIRECT,
    PGDEMOTE_KSWAPD,
    PGDEMOTE_DIRECT,
    PGSCAN_KSWAPD,
    PGSCAN_DIRECT,
    PGSCAN_DIRECT_THROTTLE,
    PGSCAN_ANON,
    PGSCAN_FILE,
    PGSTEAL_ANON,
    PGSTEAL_FILE,
    ZONE_RECLAIM_FAILED,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    PGROTATED,
    DROP_PAGECACHE,
    DROP_SLAB,
    OOM_KILL,
    PGMIGRATE_SUCCESS,
    PGMIGRATE_FAIL,
    THP_MIGRATION_SUCCESS,
    THP_MIGRATION_FAIL,
    THP_MIGRATION_SPLIT,
    COMPACT_MIGRATE_SCANNED,
    COMPACT_FREE_SCANNED,
    COMPACT_ISOLATED,
    COMPACT_STALL,
    COMPACT_FAIL,
    COMPACT_SUCCESS,
    COMPACT_DAEMON_WAKE,
    COMPACT_DAEMON_MIGRATE_SCANNED,
    COMPACT_DAEMON_FREE_SCANNED,
    HTLB_BUDDY_ALLOC_SUCCESS,
    HTLB_BUDDY_ALLOC_FAIL,
    CMA_ALLOC_SUCCESS,
    CMA_ALLOC_FAIL,
    UNEVICTABLE_PGS_CULLED,
    UNEVICTABLE_PGS_SCANNED,
    UNEVICTABLE_PGS_RESCUED,
    UNEVICTABLE_PGS_MLOCKED,
    UNEVICTABLE_PGS_MUNLOCKED,
    UNEVICTABLE_PGS_CLEARED,
    UNEVICTABLE_PGS_STRANDED,
    BALLOON_INFLATE,
    BALLOON_DEFLATE,
    BALLOON_MIGRATE,
    SWAP_RA,
    SWAP_RA_HIT,
    KSM_SWPIN_COPY,
    COW_KSM,
    ZSWPIN,
    ZSWPOUT,
    NR_VM_EVENT_ITEMS,
};

// Names in the order of /proc/vmstat: zone counters, NUMA events, node
// counters, the two dirty limits, then the events.
constexpr int NR_VMSTAT_ITEMS = int(NR_VM_ZONE_STAT_ITEMS) + int(NR_VM_NUMA_EVENT_ITEMS) +
                                int(NR_VM_NODE_STAT_ITEMS) + 2 + int(NR_VM_EVENT_ITEMS);
// Where the node counters start among the names.
constexpr int VMSTAT_NODE_START = int(NR_VM_ZONE_STAT_ITEMS) + int(NR_VM_NUMA_EVENT_ITEMS);
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
static_assert(NR_VMSTAT_ITEMS == 141);

extern atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern int sysctl_stat_interval;
extern int sysctl_vm_numa_stat;

// Events are per CPU and summed when read.
void __count_vm_events(enum vm_event_item item, long delta);
static inline void count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_events(enum vm_event_item item, long delta)
{
    __count_vm_events(item, delta);
}
void sum_vm_events(unsigned long *ret);
void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(unsigned int cpu);

// Updates with the CPU pinned by the caller (they pin it themselves too) and
// updates safe from any context.
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
void __count_numa_events(struct zone *zone, enum numa_stat_item item, long delta);

// Reading.
unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long global_node_page_state(enum node_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);
unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item);
unsigned long zone_numa_event_state(struct zone *zone, enum numa_stat_item item);
unsigned long global_numa_event_state(enum numa_stat_item item);
// The total plus every online CPU's differential, negatives as 0.
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);
void fold_vm_numa_events();

// Thresholds and folding.
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds();
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *));
int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(unsigned int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
void setup_vmstat_records();
int vmstat_refresh();
int numa_stat_set(int value);

// Free-block summaries and fragmentation indexes.
struct contig_page_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    unsigned long free_blocks_suitable;
};
void fill_contig_page_info(struct zone *zone, unsigned int suitable_order,
                           struct contig_page_info *info);
int __fragmentation_index(unsigned int order, const struct contig_page_info *info);
int fragmentation_index(struct zone *zone, unsigned int order);
int unusable_free_index(unsigned int order, const struct contig_page_info *info);
unsigned int extfrag_for_order(struct zone *zone, unsigned int order);

// The text files, each written whole into a buffer.
int vmstat_show(struct seq_buf *s);
void zoneinfo_show(struct seq_buf *s);
void buddyinfo_show(struct seq_buf *s);
void pagetypeinfo_show(struct seq_buf *s);
void unusable_show(struct seq_buf *s);
void extfrag_show(struct seq_buf *s);
