// Taking a block from another migrate type when a zone has none of the type
// asked for, and claiming its pageblock when enough of it is free.

#include "internal.h"

#include <kovra/kernel.h>

int watermark_boost_factor = 15000;

static bool can_steal_fallback(unsigned int order, int start_mt)
{
    if (order >= PAGEBLOCK_ORDER / 2 || start_mt == MIGRATE_RECLAIMABLE ||
        start_mt == MIGRATE_UNMOVABLE || mobility_grouping_off)
        return true;
    return false;
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
                           bool only_stealable, bool *can_steal)
{
    if (area->nr_free == 0)
        return -1;
    *can_steal = false;
    for (int i = 0; i < MIGRATE_PCPTYPES; i++) {
        const int fallback_mt = migrate_fallbacks[migratetype][i];
        if (fallback_mt == MIGRATE_FALLBACK_END)
            break;
        if (list_empty(&area->free_list[fallback_mt]))
            continue;
        if (can_steal_fallback(order, migratetype))
            *can_steal = true;
        if (!only_stealable || *can_steal)
            return fallback_mt;
    }
    return -1;
}

static unsigned long move_freepages(struct zone *zone, unsigned long start_pfn,
                                    unsigned long end_pfn, int migratetype, int *num_movable)
{
    unsigned long pages_moved = 0;
    if (num_movable)
        *num_movable = 0;
    for (unsigned long pfn = start_pfn; pfn <= end_pfn;) {
        struct page *page = pfn_to_page(pfn);
        if (!PageBuddy(page)) {
            if (num_movable) {
                struct page *head = compound_head(page);
                if (test_page_flag(head, PG_lru) ||
                    (reinterpret_cast<unsigned long>(page->mapping) & 3) == 2)
                    (*num_movable)++;
            }
            pfn++;
            continue;
        }
        const unsigned int order = buddy_order(page);
        move_to_free_list(page, zone, order, migratetype);
        pfn += 1UL << order;
        pages_moved += 1UL << order;
    }
    return pages_moved;
}

unsigned long move_freepages_block(struct zone *zone, struct page *page, int migratetype,
                                   int *num_movable)
{
    const unsigned long pfn = page_to_pfn(page);
    unsigned long start_pfn = pageblock_start_pfn(pfn);
    const unsigned long end_pfn = pageblock_end_pfn(pfn) - 1;

    if (num_movable)
        *num_movable = 0;
    if (!zone_spans_pfn(zone, start_pfn))
        start_pfn = pfn;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;
    return move_freepages(zone, start_pfn, end_pfn, migratetype, num_movable);
}

static void change_pageblock_range(struct page *pageblock_page, unsigned int start_order,
                                   int migratetype)
{
    int nr_pageblocks = 1 << (start_order - PAGEBLOCK_ORDER);
    while (nr_pageblocks--) {
        set_pageblock_migratetype(pageblock_page, migratetype);
        pageblock_page += pageblock_nr_pages;
    }
}

static bool boost_watermark(struct zone *zone)
{
    if (!watermark_boost_factor)
        return false;
    // Small zones would be boosted into reclaim all the time.
    if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
        return false;
    const unsigned long high = zone->_watermark[WMARK_HIGH];
    const unsigned long factor = static_cast<unsigned long>(watermark_boost_factor);
    unsigned long max_boost = (high / 10000) * factor + ((high % 10000) * factor) / 10000;
    if (!max_boost)
        return false;
    max_boost = max(pageblock_nr_pages, max_boost);
    zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
    return true;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page,
                                    unsigned int alloc_mode, int start_type, bool whole_block)
{
    const unsigned int current_order = buddy_order(page);
    const int old_block_type = get_pageblock_migratetype(page);

    if (old_block_type == MIGRATE_HIGHATOMIC)
        goto single_page;

    if (current_order >= PAGEBLOCK_ORDER) {
        change_pageblock_range(page, current_order, start_type);
        goto single_page;
    }

    if (boost_watermark(zone) && (alloc_mode & AM_KSWAPD))
        __atomic_fetch_or(&zone->flags, 1UL << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);

    if (!whole_block)
        goto single_page;

    {
        int movable_pages;
        const unsigned long free_pages =
            move_freepages_block(zone, page, start_type, &movable_pages);
        // The pageblock crosses the zone's end: move just this block.
        if (!free_pages)
            goto single_page;

        unsigned long alike_pages;
        if (start_type == MIGRATE_MOVABLE)
            alike_pages = static_cast<unsigned long>(movable_pages);
        else if (old_block_type == MIGRATE_MOVABLE)
            alike_pages = pageblock_nr_pages - (free_pages + static_cast<unsigned long>(movable_pages));
        else
            alike_pages = 0;
        if (free_pages + alike_pages >= (1UL << (PAGEBLOCK_ORDER - 1)) || mobility_grouping_off)
            set_pageblock_migratetype(page, start_type);
        return;
    }

single_page:
    move_to_free_list(page, zone, current_order, start_type);
}

bool __rmqueue_fallback(struct zone *zone, int order, int start_migratetype,
                        unsigned int alloc_mode)
{
    int min_order = order;
    bool can_steal = false;
    int current_order;
    int fallback_mt = -1;

    // Never break up another type's pageblock below pageblock order when
    // fragmentation avoidance is in force.
    if ((alloc_mode & AM_NOFRAG) && order < PAGEBLOCK_ORDER)
        min_order = PAGEBLOCK_ORDER;

    // Prefer the largest block so that whole pageblocks change hands.
    for (current_order = MAX_PAGE_ORDER; current_order >= min_order; --current_order) {
        fallback_mt = find_suitable_fallback(&zone->free_area[current_order],
                                             static_cast<unsigned int>(current_order),
                                             start_migratetype, false, &can_steal);
        if (fallback_mt == -1)
            continue;
        // A movable request that cannot claim the pageblock takes the
        // smallest block instead.
        if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;

find_smallest:
    for (current_order = order; current_order < NR_ORDERS; current_order++) {
        fallback_mt = find_suitable_fallback(&zone->free_area[current_order],
                                             static_cast<unsigned int>(current_order),
                                             start_migratetype, false, &can_steal);
        if (fallback_mt != -1)
            break;
    }
    if (current_order >= NR_ORDERS)
        return false;

do_steal:
    list_head *list = &zone->free_area[current_order].free_list[fallback_mt];
    struct page *page = list_entry(list->next, page, buddy_list);
    steal_suitable_fallback(zone, page, alloc_mode, start_migratetype, can_steal);
    return true;
}

// Sets a pageblock aside for high-order atomic requests, up to about 1% of
// the zone plus one pageblock.
void highatomic_reserve_block(struct page *page, struct zone *zone)
{
    const unsigned long max_managed = zone_managed_pages(zone) / 100 + pageblock_nr_pages;
    if (READ_ONCE(zone->nr_reserved_highatomic) >= max_managed)
        return;

    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    if (zone->nr_reserved_highatomic < max_managed) {
        const int mt = get_pageblock_migratetype(page);
        if (mt < MIGRATE_HIGHATOMIC) {
            zone->nr_reserved_highatomic += pageblock_nr_pages;
            set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
            move_freepages_block(zone, page, MIGRATE_HIGHATOMIC, nullptr);
        }
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

static bool unreserve_zone(struct zone *zone, int migratetype) KOVRA_REQUIRES(zone->lock)
{
    for (unsigned int order = 0; order < NR_ORDERS; order++) {
        list_head *list = &zone->free_area[order].free_list[MIGRATE_HIGHATOMIC];
        if (list_empty(list))
            continue;
        struct page *page = list_entry(list->next, page, buddy_list);
        // The block may sit on the list after its pageblock was claimed
        // by a fallback; only a still-reserved pageblock is counted.
        if (get_pageblock_migratetype(page) == MIGRATE_HIGHATOMIC)
            zone->nr_reserved_highatomic -= min(pageblock_nr_pages, zone->nr_reserved_highatomic);
        set_pageblock_migratetype(page, migratetype);
        if (move_freepages_block(zone, page, migratetype, nullptr))
            return true;
    }
    return false;
}

bool unreserve_highatomic_pageblock(const struct alloc_request *ac, bool force)
{
    struct zoneref *z = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    struct zone *zone;
    for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask)
    {
        // One pageblock always stays reserved unless forced.
        if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
            continue;
        const unsigned long flags = spin_lock_irqsave(&zone->lock);
        const bool moved = unreserve_zone(zone, ac->migratetype);
        spin_unlock_irqrestore(&zone->lock, flags);
        if (moved)
            return true;
    }
    return false;
}
