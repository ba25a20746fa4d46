// Per-CPU page lists: each CPU caches free blocks of order 0-3 per zone, so
// the zone lock is taken once per batch rather than once per block.

#include "internal.h"

#include <kovra/cpumask.h>
#include <kovra/kernel.h>
#include <kovra/percpu.h>
#include <kovra/sched.h>
#include <kovra/string.h>
#include <kovra/vmstat.h>

unsigned int pcp_pin_cpu()
{
    migrate_disable();
    return smp_processor_id();
}

void pcp_unpin_cpu() { migrate_enable(); }

int percpu_pagelist_high_fraction;
static DEFINE_MUTEX(pcp_drain_mutex);

// Shared by every zone until its own lists exist. With high 0 and batch 1
// they never keep a block between calls.
struct per_cpu_pages boot_pageset[NR_CPUS];

struct per_cpu_pages *zone_pcp(struct zone *zone, unsigned int cpu)
{
    if (!zone->per_cpu_pageset)
        return &boot_pageset[cpu];
    return per_cpu_ptr(zone->per_cpu_pageset, cpu);
}

void per_cpu_pages_init(struct per_cpu_pages *pcp)
{
    memset(pcp, 0, sizeof(*pcp));
    spin_lock_init(&pcp->lock);
    for (list_head &l : pcp->lists)
        INIT_LIST_HEAD(&l);
    pcp->high = 0;
    pcp->batch = 1;
    pcp->free_factor = 0;
}

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex)
{
    int min_pindex = 0;
    int max_pindex = NR_PCP_LISTS - 1;

    count = min(pcp->count, count);
    // The list asked for is drained first.
    pindex = pindex - 1;

    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    const bool isolated_pageblocks = has_isolate_pageblock(zone);
    while (count > 0) {
        list_head *list;
        for (;;) {
            if (++pindex > max_pindex)
                pindex = min_pindex;
            list = &pcp->lists[pindex];
            if (!list_empty(list))
                break;
            if (pindex == max_pindex)
                max_pindex--;
            if (pindex == min_pindex)
                min_pindex++;
        }

        const unsigned int order = pindex_to_order(static_cast<unsigned int>(pindex));
        const int nr_pages = 1 << order;
        do {
            // Oldest first.
            struct page *page = list_entry(list->prev, page, pcp_list);
            int mt = get_pcppage_migratetype(page);
            list_del(&page->pcp_list);
            count -= nr_pages;
            pcp->count -= nr_pages;
            if (unlikely(free_page_is_bad(page)))
                continue;
            if (unlikely(isolated_pageblocks))
                mt = get_pageblock_migratetype(page);
            __free_one_page(page, page_to_pfn(page), zone, order, mt, FPI_NONE);
        } while (count > 0 && !list_empty(list));
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, list_head *list,
                 int migratetype, unsigned int alloc_mode)
{
    int allocated = 0;
    unsigned long i;
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    for (i = 0; i < count; ++i) {
        struct page *page = __rmqueue(zone, order, migratetype, alloc_mode);
        if (unlikely(!page))
            break;
        // A bad block is dropped: it stays off both lists.
        if (unlikely(check_new_pages(page, order)))
            continue;
        // Tail insertion keeps the list in physical order.
        list_add_tail(&page->pcp_list, list);
        allocated++;
        if (is_migrate_cma(get_pcppage_migratetype(page)))
            __mod_zone_page_state(zone, NR_FREE_CMA_PAGES, -(1L << order));
    }
    __mod_zone_page_state(zone, NR_FREE_PAGES, -static_cast<long>(i << order));
    spin_unlock_irqrestore(&zone->lock, flags);
    return allocated;
}

static int nr_pcp_free(struct per_cpu_pages *pcp, int high, int batch, bool free_high)
{
    if (unlikely(free_high))
        return pcp->count;
    if (unlikely(high < batch))
        return 1;

    const int min_nr_free = batch;
    const int max_nr_free = high - batch;
    // Consecutive frees hand back geometrically more, up to 5 doublings.
    batch <<= pcp->free_factor;
    if (batch < max_nr_free && pcp->free_factor < 5)
        pcp->free_factor++;
    return min(max(batch, min_nr_free), max_nr_free);
}

static int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, bool free_high)
{
    const int high = READ_ONCE(pcp->high);
    if (unlikely(!high || free_high))
        return 0;
    if (!(READ_ONCE(zone->flags) & (1UL << ZONE_RECLAIM_ACTIVE)))
        return high;
    // Reclaim is working on the node: keep little on the lists.
    return min(READ_ONCE(pcp->batch) << 2, high);
}

static void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp,
                                   struct page *page, int migratetype, unsigned int order)
    KOVRA_REQUIRES(pcp->lock)
{
    const unsigned int pindex = order_to_pindex(migratetype, order);
    list_add(&page->pcp_list, &pcp->lists[pindex]);
    pcp->count += 1 << order;

    // During a free burst higher-order blocks go straight back so they can
    // merge.
    const bool free_high = pcp->free_factor && order && order <= PAGE_ALLOC_COSTLY_ORDER;
    const int high = nr_pcp_high(pcp, zone, free_high);
    if (pcp->count >= high) {
        const int batch = READ_ONCE(pcp->batch);
        free_pcppages_bulk(zone, nr_pcp_free(pcp, high, batch, free_high), pcp,
                           static_cast<int>(pindex));
    }
}

void free_unref_page(struct page *page, unsigned int order)
{
    const unsigned long pfn = page_to_pfn(page);
    if (!free_pages_prepare(page, order, false, FPI_NONE))
        return;

    // The block remembers its own type; "HighAtomic" and "CMA" blocks wait
    // on the "Movable" list.
    const int migratetype = get_pfnblock_migratetype(page, pfn);
    int pcpmigratetype = migratetype;
    if (unlikely(pcpmigratetype >= MIGRATE_PCPTYPES)) {
        if (unlikely(is_migrate_isolate(migratetype))) {
            free_one_page(page_zone(page), page, pfn, order, migratetype, FPI_NONE);
            return;
        }
        pcpmigratetype = MIGRATE_MOVABLE;
    }
    set_pcppage_migratetype(page, migratetype);

    struct zone *zone = page_zone(page);
    const unsigned int cpu = pcp_pin_cpu();
    struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
    if (spin_trylock(&pcp->lock)) {
        free_unref_page_commit(zone, pcp, page, pcpmigratetype, order);
        spin_unlock(&pcp->lock);
    } else {
        // A drain holds the list: go straight to the buddy lists.
        free_one_page(zone, page, pfn, order, migratetype, FPI_NONE);
    }
    pcp_unpin_cpu();
}

// Take a block off this CPU's list, refilling it from the buddy lists when
// empty. Null when the list is busy or the zone has nothing of this type.
struct page *rmqueue_pcplist(struct zone *, struct zone *zone, unsigned int order,
                             int migratetype, unsigned int alloc_mode)
{
    const unsigned int cpu = pcp_pin_cpu();
    struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
    if (!spin_trylock(&pcp->lock)) {
        pcp_unpin_cpu();
        return nullptr;
    }
    // Any allocation ends a free burst.
    pcp->free_factor >>= 1;

    list_head *list = &pcp->lists[order_to_pindex(migratetype, order)];
    struct page *page = nullptr;
    if (list_empty(list)) {
        int batch = READ_ONCE(pcp->batch);
        if (batch > 1)
            batch = max(batch >> order, 2);
        const int alloced = rmqueue_bulk(zone, order, static_cast<unsigned long>(batch), list,
                                         migratetype, alloc_mode);
        pcp->count += alloced << order;
    }
    if (!list_empty(list)) {
        page = list_entry(list->next, page, pcp_list);
        list_del(&page->pcp_list);
        pcp->count -= 1 << order;
    }
    spin_unlock(&pcp->lock);
    pcp_unpin_cpu();
    return page;
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
    struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
    if (READ_ONCE(pcp->count)) {
        spin_lock(&pcp->lock);
        free_pcppages_bulk(zone, pcp->count, pcp, 0);
        spin_unlock(&pcp->lock);
    }
}

void drain_pages(unsigned int cpu)
{
    struct zone *zone;
    for_each_populated_zone(zone)
        drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
    const unsigned int cpu = pcp_pin_cpu();
    if (zone)
        drain_pages_zone(cpu, zone);
    else
        drain_pages(cpu);
    pcp_unpin_cpu();
}

static bool cpu_has_pcp_pages(unsigned int cpu, struct zone *zone)
{
    if (zone)
        return zone_pcp(zone, cpu)->count != 0;
    struct zone *z;
    for_each_populated_zone(z)
        if (zone_pcp(z, cpu)->count)
            return true;
    return false;
}

void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
    static cpumask drain_cpu_mask;
    // A whole-system drain already running does the work for us.
    if (!mutex_trylock(&pcp_drain_mutex)) {
        if (!zone)
            return;
        mutex_lock(&pcp_drain_mutex);
    }
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (force_all_cpus || cpu_has_pcp_pages(cpu, zone))
            cpumask_set_cpu(cpu, &drain_cpu_mask);
        else
            cpumask_clear_cpu(cpu, &drain_cpu_mask);
    }
    for_each_cpu(cpu, &drain_cpu_mask) {
        if (zone)
            drain_pages_zone(cpu, zone);
        else
            drain_pages(cpu);
    }
    mutex_unlock(&pcp_drain_mutex);
}

void drain_all_pages(struct zone *zone)
{
    __drain_all_pages(zone, false);
}

int zone_batchsize(struct zone *zone)
{
    // About a quarter of a megabyte, never more than 1/1024 of the zone.
    unsigned long batch = min(zone_managed_pages(zone) >> 10, (1UL << 20) / PAGE_SIZE);
    batch /= 4;
    if (batch < 1)
        batch = 1;
    // One less than a power of two avoids cache aliasing of batches.
    const unsigned long b = batch + batch / 2;
    batch = (1UL << (63 - __builtin_clzl(b))) - 1;
    return static_cast<int>(batch);
}

static int zone_highsize(struct zone *zone, int batch, int cpu_online)
{
    unsigned long total_pages;
    if (!percpu_pagelist_high_fraction)
        total_pages = low_wmark_pages(zone);
    else
        total_pages = zone_managed_pages(zone) /
                      static_cast<unsigned long>(percpu_pagelist_high_fraction);
    // Without a NUMA topology every online CPU belongs to the zone's node.
    unsigned int nr_split_cpus = num_online_cpus() + static_cast<unsigned int>(cpu_online);
    if (!nr_split_cpus)
        nr_split_cpus = num_online_cpus();
    const unsigned long high = total_pages / nr_split_cpus;
    return static_cast<int>(max(high, static_cast<unsigned long>(batch) << 2));
}

void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
    const int new_batch = max(1, zone_batchsize(zone));
    const int new_high = zone_highsize(zone, new_batch, cpu_online);
    if (zone->pageset_high == new_high && zone->pageset_batch == new_batch)
        return;
    zone->pageset_high = new_high;
    zone->pageset_batch = new_batch;
    // The shared boot lists keep high 0 and batch 1.
    if (!zone->per_cpu_pageset)
        return;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
        WRITE_ONCE(pcp->batch, new_batch);
        WRITE_ONCE(pcp->high, new_high);
    }
}

static DEFINE_MUTEX(pcp_setting_mutex);

void zone_pcp_update(struct zone *zone, int cpu_online)
{
    mutex_guard g(&pcp_setting_mutex);
    zone_set_pageset_high_and_batch(zone, cpu_online);
}

void setup_zone_pageset(struct zone *zone)
{
    zone->per_cpu_pageset = alloc_percpu(struct per_cpu_pages);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        per_cpu_pages_init(per_cpu_ptr(zone->per_cpu_pageset, cpu));
    // Force the first computation to write every CPU's values.
    zone->pageset_high = zone->pageset_batch = -1;
    zone_set_pageset_high_and_batch(zone, 0);
}

void setup_per_cpu_pageset()
{
    struct zone *zone;
    for_each_populated_zone(zone)
        setup_zone_pageset(zone);
    setup_vmstat_records();
}
