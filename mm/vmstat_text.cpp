// The text forms of the VM statistics and of the buddy allocator's free
// lists, and the fragmentation indexes that compaction also uses.

#include "internal.h"

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/percpu.h>
#include <kovra/seq_buf.h>
#include <kovra/slab.h>
#include <kovra/vmstat.h>

const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    "nr_free_pages",
    "nr_zone_inactive_anon",
    "nr_zone_active_anon",
    "nr_zone_inactive_file",
    "nr_zone_active_file",
    "nr_zone_unevictable",
    "nr_zone_write_pending",
    "nr_mlock",
    "nr_bounce",
    "nr_zspages",
    "nr_free_cma",
    "numa_hit",
    "numa_miss",
    "numa_foreign",
    "numa_interleave",
    "numa_local",
    "numa_other",
    "nr_inactive_anon",
    "nr_active_anon",
    "nr_inactive_file",
    "nr_active_file",
    "nr_unevictable",
    "nr_slab_reclaimable",
    "nr_slab_unreclaimable",
    "nr_isolated_anon",
    "nr_isolated_file",
    "workingset_nodes",
    "workingset_refault_anon",
    "workingset_refault_file",
    "workingset_activate_anon",
    "workingset_activate_file",
    "workingset_restore_anon",
    "workingset_restore_file",
    "workingset_nodereclaim",
    "nr_anon_pages",
    "nr_mapped",
    "nr_file_pages",
    "nr_dirty",
    "nr_writeback",
    "nr_writeback_temp",
    "nr_shmem",
    "nr_shmem_hugepages",
    "nr_shmem_pmdmapped",
    "nr_file_hugepages",
    "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages",
    "nr_vmscan_write",
    "nr_vmscan_immediate_reclaim",
    "nr_dirtied",
    "nr_written",
    "nr_throttled_written",
    "nr_kernel_misc_reclaimable",
    "nr_foll_pin_acquired",
    "nr_foll_pin_released",
    "nr_kernel_stack",
    "nr_page_table_pages",
    "nr_sec_page_table_pages",
    "nr_swapcached",
    "nr_dirty_threshold",
    "nr_dirty_background_threshold",
    "pgpgin",
    "pgpgout",
    "pswpin",
    "pswpout",
    "pgalloc_dma",
    "pgalloc_dma32",
    "pgalloc_normal",
    "pgalloc_movable",
    "allocstall_dma",
    "allocstall_dma32",
    "allocstall_normal",
    "allocstall_movable",
    "pgskip_dma",
    "pgskip_dma32",
    "pgskip_normal",
    "pgskip_movable",
    "pgfree",
    "pgactivate",
    "pgdeactivate",
    "pglazyfree",
    "pgfault",
    "pgmajfault",
    "pglazyfreed",
    "pgrefill",
    "pgreuse",
    "pgsteal_kswapd",
    "pgsteal_direct",
    "pgdemote_kswapd",
    "pgdemote_direct",
    "pgscan_kswapd",
    "pgscan_direct",
    "pgscan_direct_throttle",
    "pgscan_anon",
    "pgscan_file",
    "pgsteal_anon",
    "pgsteal_file",
    "zone_reclaim_failed",
    "pginodesteal",
    "slabs_scanned",
    "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly",
    "pageoutrun",
    "pgrotated",
    "drop_pagecache",
    "drop_slab",
    "oom_kill",
    "pgmigrate_success",
    "pgmigrate_fail",
    "thp_migration_success",
    "thp_migration_fail",
    "thp_migration_split",
    "compact_migrate_scanned",
    "compact_free_scanned",
    "compact_isolated",
    "compact_stall",
    "compact_fail",
    "compact_success",
    "compact_daemon_wake",
    "compact_daemon_migrate_scanned",
    "compact_daemon_free_scanned",
    "htlb_buddy_alloc_success",
    "htlb_buddy_alloc_fail",
    "cma_alloc_success",
    "cma_alloc_fail",
    "unevictable_pgs_culled",
    "unevictable_pgs_scanned",
    "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked",
    "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
    "balloon_inflate",
    "balloon_deflate",
    "balloon_migrate",
    "swap_ra",
    "swap_ra_hit",
    "ksm_swpin_copy",
    "cow_ksm",
    "zswpin",
    "zswpout",
};

static const char *const zone_type_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable"};

static inline unsigned long positive(long x) { return x < 0 ? 0 : static_cast<unsigned long>(x); }

// /proc/vmstat: every counter, one per line, then the legacy unstable count.
int vmstat_show(struct seq_buf *s)
{
    fold_vm_numa_events();
    unsigned long *v = static_cast<unsigned long *>(
        kmalloc_array(NR_VMSTAT_ITEMS, sizeof(unsigned long), GFP_KERNEL));
    if (!v)
        return -ENOMEM;
    unsigned long *p = v;
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        *p++ = global_zone_page_state(static_cast<enum zone_stat_item>(i));
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
        *p++ = global_numa_event_state(static_cast<enum numa_stat_item>(i));
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        *p++ = global_node_page_state(static_cast<enum node_stat_item>(i));
    // No writeback limits exist yet.
    *p++ = 0;
    *p++ = 0;
    sum_vm_events(p);
    // Sectors to KiB.
    p[PGPGIN] /= 2;
    p[PGPGOUT] /= 2;
    for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
        seq_buf_printf(s, "%s %lu\n", vmstat_text[i], v[i]);
    seq_buf_puts(s, "nr_unstable 0\n");
    kfree(v);
    return 0;
}

static void zoneinfo_node_stats(struct seq_buf *s, struct pglist_data *pgdat)
{
    seq_buf_puts(s, "\n  per-node stats");
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        seq_buf_printf(s, "\n      %-12s %lu",
                       vmstat_text[VMSTAT_NODE_START + i],
                       node_page_state_pages(pgdat, static_cast<enum node_stat_item>(i)));
}

static void zoneinfo_pagesets(struct seq_buf *s, struct zone *zone)
{
    seq_buf_puts(s, "\n  pagesets");
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
        seq_buf_printf(s, "\n    cpu: %i\n              count: %i\n              high:  %i"
                          "\n              batch: %i",
                       cpu, pcp->count, pcp->high, pcp->batch);
        const int threshold =
            zone->per_cpu_zonestats ? per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold : 0;
        seq_buf_printf(s, "\n  vm stats threshold: %d", threshold);
    }
}

static void zoneinfo_show_zone(struct seq_buf *s, struct pglist_data *pgdat, struct zone *zone,
                               bool first_populated)
{
    seq_buf_printf(s, "Node %d, zone %8s", pgdat->node_id, zone_type_names[zone_idx(zone)]);
    if (first_populated)
        zoneinfo_node_stats(s, pgdat);
    seq_buf_printf(s,
                   "\n  pages free     %lu\n        boost    %lu\n        min      %lu"
                   "\n        low      %lu\n        high     %lu\n        spanned  %lu"
                   "\n        present  %lu\n        managed  %lu\n        cma      %lu",
                   positive(zone_page_state(zone, NR_FREE_PAGES)), zone->watermark_boost,
                   min_wmark_pages(zone), low_wmark_pages(zone), high_wmark_pages(zone),
                   zone->spanned_pages, zone->present_pages, zone_managed_pages(zone),
                   zone->cma_pages);
    seq_buf_printf(s, "\n        protection: (%ld", zone->lowmem_reserve[0]);
    for (int i = 1; i < MAX_NR_ZONES; i++)
        seq_buf_printf(s, ", %ld", zone->lowmem_reserve[i]);
    seq_buf_puts(s, ")");
    if (!populated_zone(zone)) {
        seq_buf_puts(s, "\n");
        return;
    }
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        seq_buf_printf(s, "\n      %-12s %lu", vmstat_text[i],
                       positive(zone_page_state(zone, static_cast<enum zone_stat_item>(i))));
    if (zone->per_cpu_zonestats) {
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            struct per_cpu_zonestat *pz = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
            for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
                const unsigned long v = xchg(&pz->vm_numa_event[i], 0UL);
                atomic_long_add(static_cast<long>(v), &zone->vm_numa_event[i]);
                atomic_long_add(static_cast<long>(v), &vm_numa_event[i]);
            }
        }
    }
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
        seq_buf_printf(s, "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
                       zone_numa_event_state(zone, static_cast<enum numa_stat_item>(i)));
    zoneinfo_pagesets(s, zone);
    // No reclaim thread exists to give up on a node.
    seq_buf_printf(s, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu", 0u,
                   zone->zone_start_pfn);
    seq_buf_puts(s, "\n");
}

void zoneinfo_show(struct seq_buf *s)
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        bool seen_populated = false;
        for (struct zone &z : pgdat->node_zones) {
            const bool first = !seen_populated && populated_zone(&z);
            seen_populated |= first;
            const unsigned long flags = spin_lock_irqsave(&z.lock);
            zoneinfo_show_zone(s, pgdat, &z, first);
            spin_unlock_irqrestore(&z.lock, flags);
        }
    }
}

void buddyinfo_show(struct seq_buf *s)
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        for (struct zone &z : pgdat->node_zones) {
            if (!populated_zone(&z))
                continue;
            const unsigned long flags = spin_lock_irqsave(&z.lock);
            seq_buf_printf(s, "Node %d, zone %8s ", pgdat->node_id, zone_type_names[zone_idx(&z)]);
            for (const struct free_area &area : z.free_area)
                seq_buf_printf(s, "%6lu ", area.nr_free);
            seq_buf_puts(s, "\n");
            spin_unlock_irqrestore(&z.lock, flags);
        }
    }
}

static bool node_has_memory(struct pglist_data *pgdat)
{
    for (struct zone &z : pgdat->node_zones)
        if (populated_zone(&z))
            return true;
    return false;
}

// Long free lists are counted only so far: this runs under the zone lock.
static constexpr unsigned long free_list_count_cap = 100000;

static void pagetype_free_counts(struct seq_buf *s, struct pglist_data *pgdat, struct zone *zone)
{
    for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
        seq_buf_printf(s, "Node %4d, zone %8s, type %12s ", pgdat->node_id,
                       zone_type_names[zone_idx(zone)], migratetype_names[mt]);
        for (unsigned int order = 0; order < NR_ORDERS; order++) {
            unsigned long freecount = 0;
            bool overflow = false;
            // Other tasks get the lock between orders.
            const unsigned long flags = spin_lock_irqsave(&zone->lock);
            const list_head *head = &zone->free_area[order].free_list[mt];
            for (const list_head *l = head->next; l != head; l = l->next) {
                if (++freecount >= free_list_count_cap) {
                    overflow = true;
                    break;
                }
            }
            spin_unlock_irqrestore(&zone->lock, flags);
            seq_buf_printf(s, "%s%6lu ", overflow ? ">" : "", freecount);
        }
        seq_buf_puts(s, "\n");
    }
}

static void pagetype_block_counts(struct seq_buf *s, struct pglist_data *pgdat, struct zone *zone)
{
    unsigned long count[MIGRATE_TYPES] = {};
    for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone);
         pfn += pageblock_nr_pages) {
        if (!pfn_valid(pfn))
            continue;
        struct page *page = pfn_to_page(pfn);
        if (page_zone(page) != zone)
            continue;
        const int mt = get_pageblock_migratetype(page);
        if (mt < MIGRATE_TYPES)
            count[mt]++;
    }
    seq_buf_printf(s, "Node %d, zone %8s ", pgdat->node_id, zone_type_names[zone_idx(zone)]);
    for (unsigned long c : count)
        seq_buf_printf(s, "%12lu ", c);
    seq_buf_puts(s, "\n");
}

void pagetypeinfo_show(struct seq_buf *s)
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        if (!node_has_memory(pgdat))
            continue;
        seq_buf_printf(s, "Page block order: %d\n", pageblock_order);
        seq_buf_printf(s, "Pages per block:  %lu\n", pageblock_nr_pages);
        seq_buf_puts(s, "\n");
        seq_buf_printf(s, "%-43s ", "Free pages count per migrate type at order");
        for (int order = 0; order < NR_ORDERS; order++)
            seq_buf_printf(s, "%6d ", order);
        seq_buf_puts(s, "\n");
        for (struct zone &z : pgdat->node_zones)
            if (populated_zone(&z))
                pagetype_free_counts(s, pgdat, &z);
        seq_buf_printf(s, "\n%-23s", "Number of blocks type ");
        for (const char *name : migratetype_names)
            seq_buf_printf(s, "%12s ", name);
        seq_buf_puts(s, "\n");
        for (struct zone &z : pgdat->node_zones)
            if (populated_zone(&z))
                pagetype_block_counts(s, pgdat, &z);
    }
}

void fill_contig_page_info(struct zone *zone, unsigned int suitable_order,
                           struct contig_page_info *info)
{
    *info = {};
    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        const unsigned long blocks = READ_ONCE(zone->free_area[order].nr_free);
        info->free_blocks_total += blocks;
        info->free_pages += blocks << order;
        if (order >= suitable_order)
            info->free_blocks_suitable += blocks << (order - suitable_order);
    }
}

// In thousandths: near 0 a failure would come from lack of memory, near 1000
// from fragmentation; -1000 when a free block would do.
int __fragmentation_index(unsigned int order, const struct contig_page_info *info)
{
    const unsigned long requested = 1UL << order;
    if (WARN_ON_ONCE(order >= NR_ORDERS))
        return 0;
    if (!info->free_blocks_total)
        return 0;
    if (info->free_blocks_suitable)
        return -1000;
    return 1000 - static_cast<int>((1000 + (info->free_pages * 1000 / requested)) /
                                   info->free_blocks_total);
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
    struct contig_page_info info;
    fill_contig_page_info(zone, order, &info);
    return __fragmentation_index(order, &info);
}

int unusable_free_index(unsigned int order, const struct contig_page_info *info)
{
    if (!info->free_pages)
        return 1000;
    return static_cast<int>((info->free_pages - (info->free_blocks_suitable << order)) * 1000 /
                            info->free_pages);
}

unsigned int extfrag_for_order(struct zone *zone, unsigned int order)
{
    struct contig_page_info info;
    fill_contig_page_info(zone, order, &info);
    if (!info.free_pages)
        return 0;
    return static_cast<unsigned int>((info.free_pages - (info.free_blocks_suitable << order)) *
                                     100 / info.free_pages);
}

void unusable_show(struct seq_buf *s)
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        if (!node_has_memory(pgdat))
            continue;
        for (struct zone &z : pgdat->node_zones) {
            if (!populated_zone(&z))
                continue;
            const unsigned long flags = spin_lock_irqsave(&z.lock);
            seq_buf_printf(s, "Node %d, zone %8s ", pgdat->node_id, zone_type_names[zone_idx(&z)]);
            for (unsigned int order = 0; order < NR_ORDERS; order++) {
                struct contig_page_info info;
                fill_contig_page_info(&z, order, &info);
                const int index = unusable_free_index(order, &info);
                seq_buf_printf(s, "%d.%03d ", index / 1000, index % 1000);
            }
            seq_buf_puts(s, "\n");
            spin_unlock_irqrestore(&z.lock, flags);
        }
    }
}

void extfrag_show(struct seq_buf *s)
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        for (struct zone &z : pgdat->node_zones) {
            if (!populated_zone(&z))
                continue;
            const unsigned long flags = spin_lock_irqsave(&z.lock);
            seq_buf_printf(s, "Node %d, zone %8s ", pgdat->node_id, zone_type_names[zone_idx(&z)]);
            for (unsigned int order = 0; order < NR_ORDERS; order++) {
                const int index = fragmentation_index(&z, order);
                // -1000 prints as -1.000.
                const int frac = index < 0 ? -index % 1000 : index % 1000;
                seq_buf_printf(s, "%2d.%03d ", index / 1000, frac);
            }
            seq_buf_puts(s, "\n");
            spin_unlock_irqrestore(&z.lock, flags);
        }
    }
}
