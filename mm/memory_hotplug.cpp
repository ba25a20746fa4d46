// Memory hot-plug: the hot-plug lock, and onlining and offlining of blocks
// whose page descriptors exist, with their notifications.
//
// Pages are never migrated, so a block can be offlined only when all of its
// pages are free (or poisoned).

#include "internal.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/ioport.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/memory.h>
#include <kovra/memory_hotplug.h>
#include <kovra/page-isolation.h>
#include <kovra/percpu-rwsem.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/string.h>

namespace {

percpu_rwsem memory_hotplug_lock;

online_page_callback_t online_page_callback = generic_online_page;
DEFINE_MUTEX(online_callback_lock);

} // namespace

extern "C" int memory_hotplug_lock_init()
{
    return __percpu_init_rwsem(&memory_hotplug_lock, "memory_hotplug_lock", nullptr);
}


// The CPU hot-plug lock is not taken first: CPUs do not go offline in this
// system once they are up.
void mem_hotplug_begin() { percpu_down_write(&memory_hotplug_lock); }
void mem_hotplug_done() { percpu_up_write(&memory_hotplug_lock); }
void get_online_mems() { percpu_down_read(&memory_hotplug_lock); }
void put_online_mems() { percpu_up_read(&memory_hotplug_lock); }

core_initcall(memory_hotplug_lock_init);

// ---- Onlining and offlining ----


void generic_online_page(struct page *page, unsigned int order)
{
    __free_pages_core(page, order);
    atomic_long_add(1L << order, &_totalram_pages);
}

namespace {

// Installs `to` in place of `from`; -EINVAL when `from` is not the one in use.
int replace_online_page_callback(online_page_callback_t from, online_page_callback_t to)
{
    get_online_mems();
    mutex_lock(&online_callback_lock);
    int rc = -EINVAL;
    if (online_page_callback == from) {
        online_page_callback = to;
        rc = 0;
    }
    mutex_unlock(&online_callback_lock);
    put_online_mems();
    return rc;
}

} // namespace

int set_online_page_callback(online_page_callback_t callback)
{
    return replace_online_page_callback(generic_online_page, callback);
}

int restore_online_page_callback(online_page_callback_t callback)
{
    return replace_online_page_callback(callback, generic_online_page);
}

namespace {

void resize_zone_range(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages)
{
    const unsigned long old_end = zone_end_pfn(zone);
    if (!zone->spanned_pages || start_pfn < zone->zone_start_pfn)
        zone->zone_start_pfn = start_pfn;
    zone->spanned_pages = max(start_pfn + nr_pages, old_end) - zone->zone_start_pfn;
}

void resize_pgdat_range(pg_data_t *pgdat, unsigned long start_pfn, unsigned long nr_pages)
{
    const unsigned long old_end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
    if (!pgdat->node_spanned_pages || start_pfn < pgdat->node_start_pfn)
        pgdat->node_start_pfn = start_pfn;
    pgdat->node_spanned_pages = max(start_pfn + nr_pages, old_end) - pgdat->node_start_pfn;
}

void move_pfn_range_to_zone(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages,
                            int migratetype)
{
    pg_data_t *pgdat = zone->zone_pgdat;
    zone->contiguous = false;
    if (!zone->spanned_pages && !zone->initialized)
        init_currently_empty_zone(zone, start_pfn, nr_pages);
    resize_zone_range(zone, start_pfn, nr_pages);
    resize_pgdat_range(pgdat, start_pfn, nr_pages);
    memmap_init_range(nr_pages, pgdat->node_id, static_cast<unsigned long>(zone_idx(zone)),
                      start_pfn, 0, MEMINIT_HOTPLUG, migratetype);
}

// A pageblock counts as online when its section is and its page belongs to
// this zone.
bool online_in_zone(const struct zone *zone, unsigned long pfn)
{
    return pfn_valid(pfn) && !pfn_section_offline(pfn) && page_zone(pfn_to_page(pfn)) == zone;
}

void remove_pfn_range_from_zone(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages)
{
    const unsigned long end_pfn = start_pfn + nr_pages;
    zone->contiguous = false;
    if (zone->zone_start_pfn == start_pfn) {
        unsigned long pfn = end_pfn;
        while (pfn < zone_end_pfn(zone) && !online_in_zone(zone, pfn))
            pfn += PAGES_PER_SUBSECTION;
        if (pfn < zone_end_pfn(zone)) {
            zone->spanned_pages = zone_end_pfn(zone) - pfn;
            zone->zone_start_pfn = pfn;
        } else {
            zone->zone_start_pfn = 0;
            zone->spanned_pages = 0;
        }
    } else if (zone_end_pfn(zone) == end_pfn) {
        unsigned long pfn = start_pfn;
        while (pfn > zone->zone_start_pfn && !online_in_zone(zone, pfn - PAGES_PER_SUBSECTION))
            pfn -= PAGES_PER_SUBSECTION;
        zone->spanned_pages = pfn - zone->zone_start_pfn;
        if (!zone->spanned_pages)
            zone->zone_start_pfn = 0;
    }
    pg_data_t *pgdat = zone->zone_pgdat;
    unsigned long node_start = ~0UL, node_end = 0;
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        const struct zone *z = &pgdat->node_zones[zid];
        if (!z->spanned_pages)
            continue;
        node_start = min(node_start, z->zone_start_pfn);
        node_end = max(node_end, zone_end_pfn(z));
    }
    pgdat->node_start_pfn = node_end ? node_start : 0;
    pgdat->node_spanned_pages = node_end ? node_end - node_start : 0;
}

bool bad_range(unsigned long pfn, unsigned long nr_pages)
{
    return !nr_pages || (pfn & (PAGES_PER_SUBSECTION - 1)) ||
           ((pfn + nr_pages) & (PAGES_PER_SECTION - 1));
}

void online_pages_range(unsigned long start_pfn, unsigned long nr_pages)
{
    const unsigned long end_pfn = start_pfn + nr_pages;
    for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
        const unsigned int order =
            min(static_cast<unsigned int>(MAX_PAGE_ORDER), static_cast<unsigned int>(__builtin_ctzl(pfn)));
        (*online_page_callback)(pfn_to_page(pfn), order);
        pfn += 1UL << order;
    }
    mark_sections(start_pfn, nr_pages, false);
}

int count_ram_pages(unsigned long, unsigned long nr_pages, void *arg)
{
    *static_cast<unsigned long *>(arg) += nr_pages;
    return 0;
}

// Takes the free (isolated) blocks of the range off the buddy lists for
// good; poisoned pages are already out.
unsigned long offline_isolated_pages(struct zone *zone, unsigned long start_pfn,
                                     unsigned long end_pfn) KOVRA_NO_TSA
{
    unsigned long offlined = 0;
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
        struct page *page = pfn_to_page(pfn);
        if (!PageBuddy(page)) {
            pfn++; // poisoned
            continue;
        }
        const unsigned int order = buddy_order(page);
        del_page_from_free_list(page, zone, order);
        pfn += 1UL << order;
        offlined += 1UL << order;
    }
    zone->nr_isolate_pageblock -= (end_pfn - start_pfn) / pageblock_nr_pages;
    spin_unlock_irqrestore(&zone->lock, flags);
    return offlined;
}

} // namespace

void adjust_present_page_count(struct page *page, long nr_pages)
{
    struct zone *zone = page_zone(page);
    const unsigned long pfn = page_to_pfn(page);
    if (early_section(__pfn_to_section(pfn)))
        zone->present_early_pages += nr_pages;
    zone->present_pages += nr_pages;
    zone->zone_pgdat->node_present_pages += nr_pages;
}

int online_pages(unsigned long pfn, unsigned long nr_pages, struct zone *zone)
{
    const int nid = zone_to_nid(zone);
    if (WARN_ON_ONCE(bad_range(pfn, nr_pages)))
        return -EINVAL;

    move_pfn_range_to_zone(zone, pfn, nr_pages, MIGRATE_ISOLATE);
    const bool set_normal = zone_idx(zone) <= ZONE_NORMAL && !node_state(nid, N_NORMAL_MEMORY);
    const bool set_memory = !node_state(nid, N_MEMORY);
    struct memory_notify_record arg = {pfn, nr_pages, set_normal ? nid : -1, set_memory ? nid : -1};
    const int ret = notifier_to_errno(memory_notify(MEM_GOING_ONLINE, &arg));
    if (ret) {
        pr_debug("online_pages [mem %#010llx-%#010llx] failed\n",
                 static_cast<unsigned long long>(pfn) << PAGE_SHIFT,
                 (static_cast<unsigned long long>(pfn + nr_pages) << PAGE_SHIFT) - 1);
        memory_notify(MEM_CANCEL_ONLINE, &arg);
        remove_pfn_range_from_zone(zone, pfn, nr_pages);
        return ret;
    }
    {
        const unsigned long flags = spin_lock_irqsave(&zone->lock);
        zone->nr_isolate_pageblock += nr_pages / pageblock_nr_pages;
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    bool need_zonelists_rebuild = false;
    if (!populated_zone(zone)) {
        setup_zone_pageset(zone);
        need_zonelists_rebuild = true;
    }
    online_pages_range(pfn, nr_pages);
    adjust_present_page_count(pfn_to_page(pfn), static_cast<long>(nr_pages));
    if (set_normal)
        node_set_state(nid, N_NORMAL_MEMORY);
    if (set_memory)
        node_set_state(nid, N_MEMORY);
    if (need_zonelists_rebuild)
        build_all_zonelists(nullptr);
    undo_isolate_page_range(pfn, pfn + nr_pages, MIGRATE_MOVABLE);
    init_per_zone_wmark_min();
    memory_notify(MEM_ONLINE, &arg);
    return 0;
}

int offline_pages(unsigned long start_pfn, unsigned long nr_pages, struct zone *zone)
{
    const unsigned long end_pfn = start_pfn + nr_pages;
    const int nid = zone_to_nid(zone);
    const char *reason;
    int ret;
    struct memory_notify_record arg = {start_pfn, nr_pages, -1, -1};

    if (WARN_ON_ONCE(bad_range(start_pfn, nr_pages)))
        return -EINVAL;

    unsigned long system_ram_pages = 0;
    walk_system_ram_range(start_pfn, nr_pages, &system_ram_pages, count_ram_pages);
    if (system_ram_pages != nr_pages) {
        ret = -EINVAL;
        reason = "memory holes";
        goto failed_removal;
    }
    if (WARN_ON_ONCE(page_zone(pfn_to_page(start_pfn)) != zone ||
                     page_zone(pfn_to_page(end_pfn - 1)) != zone)) {
        ret = -EINVAL;
        reason = "multizone range";
        goto failed_removal;
    }

    drain_all_pages(zone);
    ret = start_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE,
                                   MEMORY_OFFLINE | REPORT_FAILURE,
                                   GFP_USER | __GFP_MOVABLE | __GFP_RETRY_MAYFAIL);
    if (ret) {
        reason = "failure to isolate range";
        goto failed_removal;
    }
    {
        const bool clear_normal =
            zone_idx(zone) <= ZONE_NORMAL && nr_pages >= [&] {
                unsigned long present = 0;
                for (int zid = 0; zid <= ZONE_NORMAL; zid++)
                    present += zone->zone_pgdat->node_zones[zid].present_pages;
                return present;
            }();
        const bool clear_memory = nr_pages >= zone->zone_pgdat->node_present_pages;
        arg.status_change_nid_normal = clear_normal ? nid : -1;
        arg.status_change_nid = clear_memory ? nid : -1;
        ret = notifier_to_errno(memory_notify(MEM_GOING_OFFLINE, &arg));
        if (ret) {
            reason = "notifier failure";
            goto failed_removal_isolated;
        }

        // Pages caught on per-CPU lists after the isolation go back now.
        drain_all_pages(zone);
        if (fatal_signal_pending(current)) {
            ret = -EINTR;
            reason = "signal backoff";
            goto failed_removal_isolated;
        }
        // Nothing can be migrated: a page still in use keeps the block.
        if (test_pages_isolated(start_pfn, end_pfn, MEMORY_OFFLINE)) {
            ret = -EBUSY;
            reason = "unmovable page";
            goto failed_removal_isolated;
        }

        const unsigned long offlined = offline_isolated_pages(zone, start_pfn, end_pfn);
        pr_debug("Offlined Pages %ld\n", static_cast<long>(offlined));
        (void)offlined;
        mark_sections(start_pfn, nr_pages, true);
        adjust_managed_page_count(pfn_to_page(start_pfn), -static_cast<long>(nr_pages));
        adjust_present_page_count(pfn_to_page(start_pfn), -static_cast<long>(nr_pages));
        init_per_zone_wmark_min();
        if (!populated_zone(zone))
            build_all_zonelists(nullptr);
        if (clear_normal)
            node_clear_state(nid, N_NORMAL_MEMORY);
        if (clear_memory)
            node_clear_state(nid, N_MEMORY);
        memory_notify(MEM_OFFLINE, &arg);
        remove_pfn_range_from_zone(zone, start_pfn, nr_pages);
        return 0;
    }

failed_removal_isolated:
    undo_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE);
    memory_notify(MEM_CANCEL_OFFLINE, &arg);
failed_removal:
    pr_debug("memory offlining [mem %#010llx-%#010llx] failed due to %s\n",
             static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT,
             (static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1, reason);
    (void)reason;
    return ret;
}

struct page *pfn_to_online_page(unsigned long pfn)
{
    if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
        return nullptr;
    preempt_disable();
    const struct mem_section *ms = __pfn_to_section(pfn);
    const bool online = online_section(ms) && pfn_section_valid(ms, pfn);
    preempt_enable();
    return online ? pfn_to_page(pfn) : nullptr;
}
