// The free-memory report: node and zone counters and the free blocks per
// order, printed on allocation failures; and the estimate of memory
// available for new work.

#include "internal.h"

#include <kovra/kernel.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/smp.h>
#include <kovra/vmstat.h>

#define K(x) ((x) << (PAGE_SHIFT - 10))

// Kswapd does not exist: no node is ever given up on.
static bool node_all_unreclaimable(const pg_data_t *) { return false; }

// Without cpusets every node is allowed.
static bool show_mem_node_skip(unsigned int flags, int nid, const nodemask_t *nodemask)
{
    if (!(flags & SHOW_MEM_FILTER_NODES))
        return false;
    return nodemask && !node_isset(nid, nodemask);
}

static bool node_has_managed_zones(pg_data_t *pgdat, int max_zone_idx)
{
    for (int zone_idx = 0; zone_idx <= max_zone_idx; zone_idx++)
        if (zone_managed_pages(pgdat->node_zones + zone_idx))
            return true;
    return false;
}

static bool zone_shown(struct zone *zone, unsigned int filter, const nodemask_t *nodemask,
                       int max_zone_idx)
{
    return zone_idx(zone) <= max_zone_idx && populated_zone(zone) &&
           !show_mem_node_skip(filter, zone_to_nid(zone), nodemask);
}

static unsigned long zone_pcp_pages(struct zone *zone)
{
    unsigned long pages = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        pages += static_cast<unsigned long>(zone_pcp(zone, cpu)->count);
    return pages;
}

static void show_global_counts(unsigned long free_pcp)
{
    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu\n"
           " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu\n"
           " sec_pagetables:%lu bounce:%lu\n"
           " kernel_misc_reclaimable:%lu\n"
           " free:%lu free_pcp:%lu free_cma:%lu\n",
           global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
           global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
           global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
           global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_DIRTY),
           global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_SLAB_RECLAIMABLE),
           global_node_page_state(NR_SLAB_UNRECLAIMABLE), global_node_page_state(NR_MAPPED),
           global_node_page_state(NR_SHMEM), global_node_page_state(NR_PAGE_TABLE_PAGES),
           global_node_page_state(NR_SEC_PAGE_TABLE_PAGES), global_zone_page_state(NR_BOUNCE),
           global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE),
           global_zone_page_state(NR_FREE_PAGES), free_pcp,
           global_zone_page_state(NR_FREE_CMA_PAGES));
}

static void show_node(pg_data_t *pgdat)
{
    printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
           "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB "
           "dirty:%lukB writeback:%lukB shmem:%lukB writeback_tmp:%lukB kernel_stack:%lukB "
           "pagetables:%lukB sec_pagetables:%lukB all_unreclaimable? %s\n",
           pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)),
           K(node_page_state(pgdat, NR_INACTIVE_ANON)), K(node_page_state(pgdat, NR_ACTIVE_FILE)),
           K(node_page_state(pgdat, NR_INACTIVE_FILE)), K(node_page_state(pgdat, NR_UNEVICTABLE)),
           K(node_page_state(pgdat, NR_ISOLATED_ANON)), K(node_page_state(pgdat, NR_ISOLATED_FILE)),
           K(node_page_state(pgdat, NR_MAPPED)), K(node_page_state(pgdat, NR_DIRTY)),
           K(node_page_state(pgdat, NR_WRITEBACK)), K(node_page_state(pgdat, NR_SHMEM)),
           K(node_page_state(pgdat, NR_WRITEBACK_TEMP)), node_page_state(pgdat, NR_KERNEL_STACK),
           K(node_page_state(pgdat, NR_PAGE_TABLE_PAGES)),
           K(node_page_state(pgdat, NR_SEC_PAGE_TABLE_PAGES)),
           node_all_unreclaimable(pgdat) ? "yes" : "no");
}

static unsigned long zone_state(struct zone *zone, enum zone_stat_item item)
{
    return static_cast<unsigned long>(max(zone_page_state(zone, item), 0L));
}

static void show_zone(struct zone *zone)
{
    const unsigned long free_pcp = zone_pcp_pages(zone);
    const unsigned int cpu = get_cpu();
    const int local_pcp = zone_pcp(zone, cpu)->count;
    put_cpu();
    printk("Node %d ", zone_to_nid(zone));
    printk(KERN_CONT "%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB "
                     "reserved_highatomic:%luKB active_anon:%lukB inactive_anon:%lukB "
                     "active_file:%lukB inactive_file:%lukB unevictable:%lukB "
                     "writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB "
                     "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
           zone->name, K(zone_state(zone, NR_FREE_PAGES)), K(zone->watermark_boost),
           K(min_wmark_pages(zone)), K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
           K(zone->nr_reserved_highatomic), K(zone_state(zone, NR_ZONE_ACTIVE_ANON)),
           K(zone_state(zone, NR_ZONE_INACTIVE_ANON)), K(zone_state(zone, NR_ZONE_ACTIVE_FILE)),
           K(zone_state(zone, NR_ZONE_INACTIVE_FILE)), K(zone_state(zone, NR_ZONE_UNEVICTABLE)),
           K(zone_state(zone, NR_ZONE_WRITE_PENDING)), K(zone->present_pages),
           K(zone_managed_pages(zone)), K(zone_state(zone, NR_MLOCK)),
           K(zone_state(zone, NR_BOUNCE)), K(free_pcp),
           static_cast<unsigned int>(K(local_pcp)), K(zone_state(zone, NR_FREE_CMA_PAGES)));
    printk("lowmem_reserve[]:");
    for (int i = 0; i < MAX_NR_ZONES; i++)
        printk(KERN_CONT " %ld", zone->lowmem_reserve[i]);
    printk(KERN_CONT "\n");
}

// The free blocks of a zone per order, with the letters of the migrate types
// that have blocks of that order.
static void show_zone_free_areas(struct zone *zone)
{
    static constexpr char types[] = "UMEHCI";
    static_assert(sizeof(types) - 1 == MIGRATE_TYPES);
    unsigned long nr[NR_ORDERS];
    unsigned char types_present[NR_ORDERS];
    unsigned long total = 0;

    printk("Node %d ", zone_to_nid(zone));
    printk(KERN_CONT "%s: ", zone->name);
    // Copied under the lock, printed without it.
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        const struct free_area *area = &zone->free_area[order];
        nr[order] = area->nr_free;
        total += nr[order] << order;
        types_present[order] = 0;
        for (int type = 0; type < MIGRATE_TYPES; type++)
            if (!list_empty(&area->free_list[type]))
                types_present[order] |= 1 << type;
    }
    spin_unlock_irqrestore(&zone->lock, flags);

    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL << order));
        if (nr[order]) {
            char letters[MIGRATE_TYPES + 1];
            int n = 0;
            for (int type = 0; type < MIGRATE_TYPES; type++)
                if (types_present[order] & (1 << type))
                    letters[n++] = types[type];
            letters[n] = '\0';
            printk(KERN_CONT "(%s) ", letters);
        }
    }
    printk(KERN_CONT "= %lukB\n", K(total));
}

void __show_free_areas(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
    unsigned long free_pcp = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (zone_shown(zone, filter, nodemask, max_zone_idx))
            free_pcp += zone_pcp_pages(zone);
    }
    show_global_counts(free_pcp);

    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat) {
        if (show_mem_node_skip(filter, pgdat->node_id, nodemask))
            continue;
        if (!node_has_managed_zones(pgdat, max_zone_idx))
            continue;
        show_node(pgdat);
    }
    for_each_populated_zone(zone) {
        if (zone_shown(zone, filter, nodemask, max_zone_idx))
            show_zone(zone);
    }
    for_each_populated_zone(zone) {
        if (zone_shown(zone, filter, nodemask, max_zone_idx))
            show_zone_free_areas(zone);
    }
    // Huge-page pools and swap do not exist: their summaries are empty.
    printk("%ld total pagecache pages\n",
           static_cast<long>(global_node_page_state(NR_FILE_PAGES)));
}

void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
    unsigned long total = 0, reserved = 0, cma = 0;
    printk("Mem-Info:\n");
    __show_free_areas(filter, nodemask, max_zone_idx);
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat) {
        for (struct zone &z : pgdat->node_zones) {
            if (!populated_zone(&z))
                continue;
            total += z.present_pages;
            reserved += z.present_pages - zone_managed_pages(&z);
            cma += z.cma_pages;
        }
    }
    printk("%lu pages RAM\n", total);
    printk("%lu pages HighMem/MovableOnly\n", 0UL);
    printk("%lu pages reserved\n", reserved);
    printk("%lu pages cma reserved\n", cma);
    printk("%lu pages hwpoisoned\n", 0UL);
}

long si_mem_available()
{
    unsigned long wmark_low = 0;
    struct zone *zone;
    for_each_zone(zone)
        wmark_low += low_wmark_pages(zone);

    long available = static_cast<long>(global_zone_page_state(NR_FREE_PAGES)) -
                     static_cast<long>(totalreserve_pages);
    const unsigned long pagecache =
        global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
    available += static_cast<long>(pagecache - min(pagecache / 2, wmark_low));
    const unsigned long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE) +
                                      global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
    available += static_cast<long>(reclaimable - min(reclaimable / 2, wmark_low));
    return max(available, 0L);
}
