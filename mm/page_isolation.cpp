// Pageblock isolation: pageblocks that take freed pages but give none out,
// so that a physical range can be emptied and handed out in one piece.

#include "internal.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/page-isolation.h>
#include <kovra/printk.h>

static bool page_is_movable_in_use(struct page *page)
{
    struct page *head = compound_head(page);
    return test_page_flag(head, PG_lru) ||
           (reinterpret_cast<unsigned long>(head->mapping) & 3) == 2;
}

// The first page of [start, end) within the pageblock of @page that nothing
// could move away, or null.
static struct page *has_unmovable_pages(struct zone *zone, unsigned long start_pfn,
                                        unsigned long end_pfn, int migratetype, int flags)
{
    struct page *page = pfn_to_page(start_pfn);
    if (is_migrate_cma(get_pageblock_migratetype(page)))
        return is_migrate_cma(migratetype) ? nullptr : page;

    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        page = pfn_to_page(pfn);
        if (PageReserved(page))
            return page;
        if (zone_idx(zone) == ZONE_MOVABLE)
            continue;
        if (PageCompound(page)) {
            struct page *head = compound_head(page);
            if (!page_is_movable_in_use(head))
                return page;
            pfn = page_to_pfn(head) + (1UL << compound_order(head)) - 1;
            continue;
        }
        if (!page_ref_count(page)) {
            if (PageBuddy(page))
                pfn += (1UL << buddy_order(page)) - 1;
            continue;
        }
        if ((flags & MEMORY_OFFLINE) && PageHWPoison(page))
            continue;
        if (!page_is_movable_in_use(page))
            return page;
    }
    return nullptr;
}

static int set_migratetype_isolate(struct page *page, int migratetype, int flags,
                                   unsigned long start_pfn, unsigned long end_pfn)
{
    struct zone *zone = page_zone(page);
    const unsigned long pfn = page_to_pfn(page);
    const unsigned long flags_irq = spin_lock_irqsave(&zone->lock);

    if (is_migrate_isolate(get_pageblock_migratetype(page))) {
        spin_unlock_irqrestore(&zone->lock, flags_irq);
        return -EBUSY;
    }
    struct page *unmovable =
        has_unmovable_pages(zone, max(pfn, start_pfn), min(pageblock_end_pfn(pfn), end_pfn),
                            migratetype, flags);
    if (!unmovable) {
        const int mt = get_pageblock_migratetype(page);
        set_pageblock_migratetype(page, MIGRATE_ISOLATE);
        zone->nr_isolate_pageblock++;
        const unsigned long moved = move_freepages_block(zone, page, MIGRATE_ISOLATE, nullptr);
        __mod_zone_freepage_state(zone, -static_cast<long>(moved), mt);
        spin_unlock_irqrestore(&zone->lock, flags_irq);
        return 0;
    }
    spin_unlock_irqrestore(&zone->lock, flags_irq);
    if (flags & REPORT_FAILURE)
        dump_page(unmovable, "unmovable page");
    return -EBUSY;
}

static void unset_migratetype_isolate(struct page *page, int migratetype)
{
    struct zone *zone = page_zone(page);
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    if (!is_migrate_isolate(get_pageblock_migratetype(page))) {
        spin_unlock_irqrestore(&zone->lock, flags);
        return;
    }

    // A whole free pageblock whose buddy pageblock is free too is taken out
    // and given back, so that the two merge.
    bool isolated_page = false;
    if (PageBuddy(page) && buddy_order(page) == PAGEBLOCK_ORDER) {
        const unsigned long pfn = page_to_pfn(page);
        const unsigned long buddy_pfn = __find_buddy_pfn(pfn, PAGEBLOCK_ORDER);
        if (pfn_valid(buddy_pfn)) {
            struct page *buddy = pfn_to_page(buddy_pfn);
            if (page_is_buddy(page, buddy, PAGEBLOCK_ORDER) &&
                !is_migrate_isolate(get_pageblock_migratetype(buddy)))
                isolated_page = __isolate_free_page(page, PAGEBLOCK_ORDER) != 0;
        }
    }
    if (!isolated_page) {
        const unsigned long moved = move_freepages_block(zone, page, migratetype, nullptr);
        __mod_zone_freepage_state(zone, static_cast<long>(moved), migratetype);
    }
    set_pageblock_migratetype(page, migratetype);
    if (isolated_page)
        __putback_isolated_page(page, PAGEBLOCK_ORDER, migratetype);
    zone->nr_isolate_pageblock--;
    spin_unlock_irqrestore(&zone->lock, flags);
}

int __isolate_free_page(struct page *page, unsigned int order)
{
    struct zone *zone = page_zone(page);
    const int mt = get_pageblock_migratetype(page);

    if (!is_migrate_isolate(mt)) {
        // Taking free pages must not push the zone below its minimum.
        const unsigned long watermark = zone->_watermark[WMARK_MIN] + (1UL << order);
        if (!zone_watermark_ok(zone, 0, watermark, 0, AM_CMA))
            return 0;
        __mod_zone_freepage_state(zone, -(1L << order), mt);
    }
    del_page_from_free_list(page, zone, order);

    if (order >= PAGEBLOCK_ORDER - 1) {
        struct page *endpage = page + (1UL << order) - 1;
        for (; page < endpage; page += pageblock_nr_pages) {
            const int block_mt = get_pageblock_migratetype(page);
            if (block_mt < MIGRATE_PCPTYPES)
                set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        }
    }
    return 1 << order;
}

// The caller holds the lock of the page's zone, which the analysis cannot
// name from the page alone.
void __putback_isolated_page(struct page *page, unsigned int order, int mt) KOVRA_NO_TSA
{
    __free_one_page(page, page_to_pfn(page), page_zone(page), order, mt,
                    FPI_SKIP_REPORT_NOTIFY | FPI_TO_TAIL);
}

// Frees the block again in pieces so that no piece crosses the split point;
// each piece lands on the list of its own pageblock.
int split_free_page(struct page *free_page, unsigned int order, unsigned long split_pfn_offset)
{
    if (!split_pfn_offset)
        return 0;
    struct zone *zone = page_zone(free_page);
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    if (!PageBuddy(free_page) || buddy_order(free_page) != order) {
        spin_unlock_irqrestore(&zone->lock, flags);
        return -ENOENT;
    }

    const unsigned long free_page_pfn = page_to_pfn(free_page);
    const int mt = get_pfnblock_migratetype(free_page, free_page_pfn);
    if (likely(!is_migrate_isolate(mt)))
        __mod_zone_freepage_state(zone, -(1L << order), mt);
    del_page_from_free_list(free_page, zone, order);

    const unsigned long end = free_page_pfn + (1UL << order);
    for (unsigned long pfn = free_page_pfn; pfn < end;) {
        const int piece_mt = get_pfnblock_migratetype(pfn_to_page(pfn), pfn);
        const unsigned int align_order = pfn ? static_cast<unsigned int>(__builtin_ctzl(pfn)) : order;
        const unsigned int size_order =
            static_cast<unsigned int>(63 - __builtin_clzl(split_pfn_offset));
        const unsigned int piece_order = min(align_order, size_order);
        __free_one_page(pfn_to_page(pfn), pfn, zone, piece_order, piece_mt, FPI_NONE);
        pfn += 1UL << piece_order;
        split_pfn_offset -= 1UL << piece_order;
        if (!split_pfn_offset)
            split_pfn_offset = end - pfn;
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    return 0;
}

// Isolates the pageblock that ends (@isolate_before) or starts at
// @boundary_pfn and splits free blocks that straddle the boundary, so that
// the range's edges fall on free-block edges. No page migration exists: an
// allocated compound page across the boundary makes the range busy.
static int isolate_single_pageblock(unsigned long boundary_pfn, int flags, bool isolate_before,
                                    bool skip_isolation, int migratetype)
{
    const unsigned long isolate_pageblock =
        isolate_before ? boundary_pfn - pageblock_nr_pages : boundary_pfn;
    struct zone *zone = page_zone(pfn_to_page(isolate_pageblock));
    const unsigned long start_pfn =
        max(ALIGN_DOWN(isolate_pageblock, MAX_ORDER_NR_PAGES), zone->zone_start_pfn);

    if (!skip_isolation) {
        const int ret = set_migratetype_isolate(pfn_to_page(isolate_pageblock), migratetype, flags,
                                                isolate_pageblock,
                                                isolate_pageblock + pageblock_nr_pages);
        if (ret)
            return ret;
    }
    const unsigned long other_side = isolate_before ? boundary_pfn : boundary_pfn - 1;
    if (!pfn_valid(other_side) || page_zone(pfn_to_page(other_side)) != zone)
        return 0;

    for (unsigned long pfn = start_pfn; pfn < boundary_pfn;) {
        struct page *page = pfn_to_page(pfn);
        if (PageBuddy(page)) {
            const unsigned int order = buddy_order(page);
            if (pfn + (1UL << order) > boundary_pfn) {
                if (split_free_page(page, order, boundary_pfn - pfn))
                    continue; // The block changed meanwhile: look again.
            }
            pfn += 1UL << order;
            continue;
        }
        if (PageCompound(page)) {
            struct page *head = compound_head(page);
            const unsigned long head_pfn = page_to_pfn(head);
            const unsigned long nr = 1UL << compound_order(head);
            if (head_pfn + nr <= boundary_pfn) {
                pfn = head_pfn + nr;
                continue;
            }
            goto failed;
        }
        pfn++;
    }
    return 0;
failed:
    if (!skip_isolation)
        unset_migratetype_isolate(pfn_to_page(isolate_pageblock), migratetype);
    return -EBUSY;
}

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype,
                             int flags, gfp_t)
{
    const unsigned long isolate_start = pageblock_start_pfn(start_pfn);
    const unsigned long isolate_end = ALIGN_UP(end_pfn, pageblock_nr_pages);
    const bool skip_isolation = isolate_start == isolate_end - pageblock_nr_pages;

    int ret = isolate_single_pageblock(isolate_start, flags, false, false, migratetype);
    if (ret)
        return ret;
    ret = isolate_single_pageblock(isolate_end, flags, true, skip_isolation, migratetype);
    if (ret) {
        unset_migratetype_isolate(pfn_to_page(isolate_start), migratetype);
        return ret;
    }
    for (unsigned long pfn = isolate_start + pageblock_nr_pages;
         pfn < isolate_end - pageblock_nr_pages; pfn += pageblock_nr_pages) {
        if (set_migratetype_isolate(pfn_to_page(pfn), migratetype, flags, start_pfn, end_pfn)) {
            undo_isolate_page_range(isolate_start, pfn, migratetype);
            unset_migratetype_isolate(pfn_to_page(isolate_end - pageblock_nr_pages),
                                      migratetype);
            return -EBUSY;
        }
    }
    return 0;
}

void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype)
{
    const unsigned long isolate_start = pageblock_start_pfn(start_pfn);
    const unsigned long isolate_end = ALIGN_UP(end_pfn, pageblock_nr_pages);
    for (unsigned long pfn = isolate_start; pfn < isolate_end; pfn += pageblock_nr_pages) {
        if (!pfn_valid(pfn))
            continue;
        struct page *page = pfn_to_page(pfn);
        if (is_migrate_isolate(get_pageblock_migratetype(page)))
            unset_migratetype_isolate(page, migratetype);
    }
}

// The first pfn from @pfn on that is not free (or skippable for offlining).
static unsigned long test_page_isolated_in_pageblock(unsigned long pfn, unsigned long end_pfn,
                                                     int flags)
{
    while (pfn < end_pfn) {
        struct page *page = pfn_to_page(pfn);
        if (PageBuddy(page))
            pfn += 1UL << buddy_order(page);
        else if ((flags & MEMORY_OFFLINE) && PageHWPoison(page))
            pfn++;
        else
            break;
    }
    return pfn;
}

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, int isol_flags)
{
    struct page *page = nullptr;
    unsigned long pfn;
    for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        if (!pfn_valid(pfn))
            continue;
        page = pfn_to_page(pfn);
        if (!is_migrate_isolate(get_pageblock_migratetype(page)))
            break;
    }
    if (!page || pfn < end_pfn)
        return -EBUSY;

    struct zone *zone = page_zone(page);
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    pfn = test_page_isolated_in_pageblock(start_pfn, end_pfn, isol_flags);
    spin_unlock_irqrestore(&zone->lock, flags);
    return pfn < end_pfn ? -EBUSY : 0;
}

// Takes every free block of [start, end) off the free lists as order-0
// pages with one reference each. Returns the end of what was taken (the
// last block may reach past @end), or 0 when a page was not free.
static unsigned long isolate_freepages_range(unsigned long start_pfn, unsigned long end_pfn)
{
    unsigned long pfn = start_pfn;
    while (pfn < end_pfn) {
        struct page *page = pfn_to_page(pfn);
        struct zone *zone = page_zone(page);
        const unsigned long flags = spin_lock_irqsave(&zone->lock);
        unsigned int order = 0;
        const bool taken = PageBuddy(page) && (order = buddy_order(page),
                                               __isolate_free_page(page, order) != 0);
        spin_unlock_irqrestore(&zone->lock, flags);
        if (!taken) {
            free_contig_range(start_pfn, pfn - start_pfn);
            return 0;
        }
        for (unsigned long i = 0; i < (1UL << order); i++)
            prep_new_page(page + i, 0, 0, 0);
        pfn += 1UL << order;
    }
    return pfn;
}

int alloc_contig_range(unsigned long start, unsigned long end, int migratetype, gfp_t gfp)
{
    struct zone *zone = page_zone(pfn_to_page(start));
    int ret = start_isolate_page_range(start, end, migratetype, 0, gfp);
    if (ret)
        goto done;

    // Page migration does not exist: a page still in use keeps the range
    // busy, which the isolation test below finds.
    drain_all_pages(zone);

    {
        // The free block holding @start may begin before it.
        unsigned long outer_start = start;
        for (unsigned int order = 0; !PageBuddy(pfn_to_page(outer_start)); ) {
            if (++order > MAX_PAGE_ORDER) {
                outer_start = start;
                break;
            }
            outer_start &= ~0UL << order;
        }
        if (outer_start != start) {
            const unsigned int order = buddy_order(pfn_to_page(outer_start));
            if (outer_start + (1UL << order) <= start)
                outer_start = start;
        }

        if (test_pages_isolated(outer_start, end, 0)) {
            ret = -EBUSY;
            goto done;
        }
        const unsigned long outer_end = isolate_freepages_range(outer_start, end);
        if (!outer_end) {
            ret = -EBUSY;
            goto done;
        }
        if (start != outer_start)
            free_contig_range(outer_start, start - outer_start);
        if (end != outer_end)
            free_contig_range(end, outer_end - end);
    }
done:
    undo_isolate_page_range(start, end, migratetype);
    return ret;
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
    unsigned long count = 0;
    for (; nr_pages--; pfn++) {
        struct page *page = pfn_to_page(pfn);
        count += page_ref_count(page) != 1;
        __free_pages(page, 0);
    }
    WARN(count != 0, "%lu pages are still in use!\n", count);
}

static bool pfn_range_valid_contig(struct zone *z, unsigned long start_pfn,
                                   unsigned long nr_pages)
{
    for (unsigned long i = start_pfn; i < start_pfn + nr_pages; i++) {
        if (!pfn_valid(i))
            return false;
        struct page *page = pfn_to_page(i);
        if (page_zone(page) != z || PageReserved(page) || PageHead(page))
            return false;
    }
    return true;
}

struct page *alloc_contig_pages(unsigned long nr_pages, gfp_t gfp, int nid, nodemask_t *nodemask)
{
    struct zonelist *zonelist = node_zonelist(nid, gfp);
    const enum zone_type highest = gfp_zone(gfp);
    struct zoneref *z = first_zones_zonelist(zonelist, highest, nodemask);
    struct zone *zone;
    if (!nr_pages)
        return nullptr;
    for_next_zone_zonelist_nodemask(zone, z, highest, nodemask)
    {
        unsigned long flags = spin_lock_irqsave(&zone->lock);
        unsigned long pfn = (zone->zone_start_pfn + nr_pages - 1) & ~(nr_pages - 1);
        while (zone_spans_pfn(zone, pfn + nr_pages - 1)) {
            if (pfn_range_valid_contig(zone, pfn, nr_pages)) {
                spin_unlock_irqrestore(&zone->lock, flags);
                if (!alloc_contig_range(pfn, pfn + nr_pages, MIGRATE_MOVABLE, gfp))
                    return pfn_to_page(pfn);
                flags = spin_lock_irqsave(&zone->lock);
            }
            pfn += nr_pages;
        }
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    return nullptr;
}
