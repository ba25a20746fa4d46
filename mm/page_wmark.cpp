// Zone watermarks and lowmem reserves, derived from one system-wide figure
// and recomputed whenever it, the scale factor or the ratios change.

#include "internal.h"

#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/math.h>
#include <kovra/printk.h>
#include <kovra/vmstat.h>

int min_free_kbytes = 1024;
int user_set_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 256, 32, 0};
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
unsigned long totalreserve_pages;

static DEFINE_SPINLOCK(wmark_setup_lock);

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(ZONE_NORMAL); }

void calculate_totalreserve_pages()
{
    unsigned long reserve_pages = 0;
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        pgdat->totalreserve_pages = 0;
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            struct zone *zone = pgdat->node_zones + i;
            long max = 0;
            for (int j = i; j < MAX_NR_ZONES; j++)
                if (zone->lowmem_reserve[j] > max)
                    max = zone->lowmem_reserve[j];
            unsigned long m = static_cast<unsigned long>(max) + high_wmark_pages(zone);
            m = min(m, zone_managed_pages(zone));
            pgdat->totalreserve_pages += m;
            reserve_pages += m;
        }
    }
    totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve()
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat) {
        for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
            struct zone *zone = &pgdat->node_zones[i];
            const int ratio = lowmem_reserve_ratio[i];
            const bool clear = !ratio || !zone_managed_pages(zone);
            unsigned long managed_pages = 0;
            for (int j = i + 1; j < MAX_NR_ZONES; j++) {
                managed_pages += zone_managed_pages(&pgdat->node_zones[j]);
                zone->lowmem_reserve[j] =
                    clear ? 0 : static_cast<long>(managed_pages / static_cast<unsigned long>(ratio));
            }
        }
    }
    calculate_totalreserve_pages();
}

static void __setup_per_zone_wmarks()
{
    const unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    struct zone *zone;
    for_each_zone(zone)
        lowmem_pages += zone_managed_pages(zone);

    const unsigned long scale = static_cast<unsigned long>(watermark_scale_factor);
    for_each_zone(zone) {
        const unsigned long managed = zone_managed_pages(zone);
        const unsigned long flags = spin_lock_irqsave(&zone->lock);
        const unsigned long share = lowmem_pages ? pages_min * managed / lowmem_pages : 0;
        // The scaled gap is split so that large zones cannot overflow.
        const unsigned long gap =
            max(share / 4, managed / 10000 * scale + (managed % 10000) * scale / 10000);
        zone->watermark_boost = 0;
        zone->_watermark[WMARK_MIN] = share;
        zone->_watermark[WMARK_LOW] = share + gap;
        zone->_watermark[WMARK_HIGH] = share + 2 * gap;
        zone->_watermark[WMARK_PROMO] = share + 3 * gap;
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    calculate_totalreserve_pages();
}

void setup_per_zone_wmarks()
{
    {
        const unsigned long flags = spin_lock_irqsave(&wmark_setup_lock);
        __setup_per_zone_wmarks();
        spin_unlock_irqrestore(&wmark_setup_lock, flags);
    }
    // Per-CPU high and batch follow the low watermark.
    struct zone *zone;
    for_each_zone(zone)
        zone_pcp_update(zone, 0);
}

void calculate_min_free_kbytes()
{
    const unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    const int new_min = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
    if (new_min > user_set_min_free_kbytes)
        min_free_kbytes = min(max(new_min, 128), 262144);
    else
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                new_min, user_set_min_free_kbytes);
}

void setup_min_unmapped_ratio()
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat)
        pgdat->min_unmapped_pages = 0;
    struct zone *zone;
    for_each_zone(zone)
        zone->zone_pgdat->min_unmapped_pages +=
            zone_managed_pages(zone) * static_cast<unsigned long>(sysctl_min_unmapped_ratio) / 100;
}

void setup_min_slab_ratio()
{
    struct pglist_data *pgdat;
    for_each_online_pgdat(pgdat)
        pgdat->min_slab_pages = 0;
    struct zone *zone;
    for_each_zone(zone)
        zone->zone_pgdat->min_slab_pages +=
            zone_managed_pages(zone) * static_cast<unsigned long>(sysctl_min_slab_ratio) / 100;
}

// Also run again after memory is brought online.
extern "C" int init_per_zone_wmark_min()
{
    calculate_min_free_kbytes();
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    setup_min_unmapped_ratio();
    setup_min_slab_ratio();
    return 0;
}
#ifndef KOVRA_HOST
postcore_initcall(init_per_zone_wmark_min);
#endif
