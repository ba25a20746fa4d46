// The allocation entry: turn a gfp into a request, walk the zone list and
// take a block off a per-CPU list or the buddy free lists.

#include "internal.h"

#include <kovra/bug.h>
#include <kovra/dump_stack.h>
#include <kovra/kernel.h>
#include <kovra/mempolicy.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/shrinker.h>
#include <kovra/vmstat.h>
#ifndef KOVRA_HOST
#include <kovra/sched.h>
#endif

// Until the scheduler is fully up no request may do I/O, call into file
// systems or reclaim.
unsigned int gfp_permitted_mask = __GFP_BITS_MASK & ~(__GFP_IO | __GFP_FS | __GFP_RECLAIM);
static_assert((__GFP_BITS_MASK & ~(__GFP_IO | __GFP_FS | __GFP_RECLAIM)) == 0x7FFF33F);
bool init_on_alloc = true;

const char *current_comm()
{
#ifdef KOVRA_HOST
    return "host";
#else
    return current->comm;
#endif
}

static inline int migratetype_of_gfp(gfp_t gfp)
{
    if (unlikely(mobility_grouping_off))
        return MIGRATE_UNMOVABLE;
    return static_cast<int>((gfp >> 3) & 3);
}

void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
            int migratetype)
{
    unsigned long size = 1UL << high;
    while (high > low) {
        high--;
        size >>= 1;
        add_to_free_list(&page[size], zone, high, migratetype, false);
        set_buddy_order(&page[size], high);
    }
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
    for (unsigned int current_order = order; current_order < NR_ORDERS; ++current_order) {
        list_head *list = &zone->free_area[current_order].free_list[migratetype];
        if (list_empty(list))
            continue;
        struct page *page = list_entry(list->next, page, buddy_list);
        del_page_from_free_list(page, zone, current_order);
        expand(zone, page, order, current_order, migratetype);
        set_pcppage_migratetype(page, migratetype);
        return page;
    }
    return nullptr;
}

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype,
                       unsigned int alloc_mode)
{
    // Use CMA while it holds more than half of the free memory, so that
    // ordinary pageblocks are not used up first.
    if ((alloc_mode & AM_CMA) &&
        zone_page_state(zone, NR_FREE_CMA_PAGES) > zone_page_state(zone, NR_FREE_PAGES) / 2) {
        struct page *page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
        if (page)
            return page;
    }
    for (;;) {
        struct page *page = __rmqueue_smallest(zone, order, migratetype);
        if (likely(page))
            return page;
        if (alloc_mode & AM_CMA) {
            page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
            if (page)
                return page;
        }
        if (!__rmqueue_fallback(zone, static_cast<int>(order), migratetype, alloc_mode))
            return nullptr;
    }
}

static bool page_new_is_bad(struct page *page)
{
    if (likely(atomic_read(&page->_mapcount) == -1 && !page->mapping &&
               !page_ref_count(page) &&
               !(page->flags & (PAGE_FLAGS_CHECK_AT_PREP | (1UL << PG_hwpoison))) &&
               !page->memcg_data))
        return false;
    if (PageHWPoison(page)) {
        // Poisoned pages stay out of use without a report.
        page_mapcount_reset(page);
        return true;
    }
    const char *reason = "nonzero mapcount";
    if (page->mapping)
        reason = "non-NULL mapping";
    if (page_ref_count(page))
        reason = "nonzero _refcount";
    if (page->flags & PAGE_FLAGS_CHECK_AT_PREP)
        reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
    if (page->memcg_data)
        reason = "page still charged to cgroup";
    bad_page(page, reason);
    return true;
}

// True when any page of the block is in a bad state.
bool check_new_pages(struct page *page, unsigned int order)
{
    for (unsigned long i = 0; i < (1UL << order); i++)
        if (unlikely(page_new_is_bad(page + i)))
            return true;
    return false;
}

static void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp)
{
    set_page_private(page, 0);
    set_page_refcounted(page);
    if (unlikely(_page_poisoning_enabled))
        __kernel_unpoison_pages(page, 1 << order);
    const bool init = !init_on_free && (init_on_alloc || (gfp & __GFP_ZERO));
    if (init)
        kernel_init_pages(page, 1 << order);
}

static void prep_compound_page(struct page *page, unsigned int order)
{
    const unsigned long nr_pages = 1UL << order;
    __set_page_flag(page, PG_head);
    for (unsigned long i = 1; i < nr_pages; i++) {
        struct page *p = page + i;
        p->mapping = TAIL_MAPPING;
        WRITE_ONCE(p->compound_head, reinterpret_cast<unsigned long>(page) + 1);
        set_page_private(p, 0);
    }
    page[1].compound_dtor = COMPOUND_PAGE_DTOR;
    page[1].compound_order = static_cast<u8>(order);
    atomic_set(&page[1].compound_mapcount, -1);
    atomic_set(&page[1].compound_pincount, 0);
    page[1].compound_nr = static_cast<unsigned int>(nr_pages);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_mode)
{
    post_alloc_hook(page, order, gfp);
    if (order && (gfp & __GFP_COMP))
        prep_compound_page(page, order);
    page->lru.next = reinterpret_cast<list_head *>((alloc_mode & AM_NO_WMARKS) ? PAGE_PFMEMALLOC_MARK
                                                                                 : 0UL);
}

// The buddy path of taking a block, under the zone lock.
static struct page *rmqueue_buddy(struct zone *zone, unsigned int order, int migratetype,
                                  unsigned int alloc_mode)
{
    struct page *page;
    do {
        const unsigned long flags = spin_lock_irqsave(&zone->lock);
        page = nullptr;
        if (alloc_mode & AM_HIGHATOMIC)
            page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
        if (!page)
            page = __rmqueue(zone, order, migratetype, alloc_mode);
        if (!page) {
            spin_unlock_irqrestore(&zone->lock, flags);
            return nullptr;
        }
        __mod_zone_freepage_state(zone, -static_cast<long>(1UL << order),
                                  get_pcppage_migratetype(page));
        spin_unlock_irqrestore(&zone->lock, flags);
    } while (check_new_pages(page, order));
    return page;
}

static struct page *take_from_zone(struct zone *preferred_zone, struct zone *zone,
                                   unsigned int order, gfp_t gfp, unsigned int alloc_mode,
                                   int migratetype)
{
    WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);

    struct page *page = nullptr;
    // Callers without CMA permission must not get CMA pages cached on the
    // "Movable" list.
    if (likely(order <= PAGE_ALLOC_COSTLY_ORDER) &&
        ((alloc_mode & AM_CMA) || migratetype != MIGRATE_MOVABLE))
        page = rmqueue_pcplist(preferred_zone, zone, order, migratetype, alloc_mode);
    if (!page)
        page = rmqueue_buddy(zone, order, migratetype, alloc_mode);
    if (!page)
        return nullptr;

    if (unlikely(zone->flags & (1UL << ZONE_BOOSTED_WATERMARK)))
        __atomic_fetch_and(&zone->flags, ~(1UL << ZONE_BOOSTED_WATERMARK), __ATOMIC_RELAXED);
    return page;
}

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                         int highest_zoneidx, unsigned int alloc_mode, long free_pages)
{
    long min = static_cast<long>(mark);

    free_pages -= static_cast<long>(1UL << order) - 1;
    if (likely(!(alloc_mode & AM_RESERVES)))
        free_pages -= static_cast<long>(z->nr_reserved_highatomic);
    if (!(alloc_mode & AM_CMA))
        free_pages -= max(zone_page_state(z, NR_FREE_CMA_PAGES), 0L);

    if (unlikely(alloc_mode & AM_RESERVES)) {
        if (alloc_mode & AM_MINRES) {
            min -= min / 2;
            if (alloc_mode & AM_NONBLOCK)
                min -= min / 4;
        }
        if (alloc_mode & AM_OOM)
            min -= min / 2;
    }

    if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
        return false;
    if (!order)
        return true;

    for (unsigned int o = order; o < NR_ORDERS; o++) {
        const struct free_area *area = &z->free_area[o];
        if (!area->nr_free)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
            if (!list_empty(&area->free_list[mt]))
                return true;
        if ((alloc_mode & AM_CMA) && !list_empty(&area->free_list[MIGRATE_CMA]))
            return true;
        if ((alloc_mode & (AM_HIGHATOMIC | AM_OOM)) &&
            !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                       int highest_zoneidx, unsigned int alloc_mode)
{
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_mode,
                               max(zone_page_state(z, NR_FREE_PAGES), 0L));
}

static bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
                                int highest_zoneidx, unsigned int alloc_mode, gfp_t gfp)
{
    const long free_pages = max(zone_page_state(z, NR_FREE_PAGES), 0L);

    // Order 0 is decided without looking at the free areas.
    if (!order) {
        long reserved = 0;
        if (likely(!(alloc_mode & AM_RESERVES)))
            reserved += static_cast<long>(z->nr_reserved_highatomic);
        if (!(alloc_mode & AM_CMA))
            reserved += max(zone_page_state(z, NR_FREE_CMA_PAGES), 0L);
        if (free_pages - min(free_pages, reserved) >
            static_cast<long>(mark) + z->lowmem_reserve[highest_zoneidx])
            return true;
    }
    if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_mode, free_pages))
        return true;

    // A boost must not starve atomic order-0 requests.
    if (unlikely(!order && (gfp & __GFP_ATOMIC) && z->watermark_boost &&
                 (alloc_mode & AM_WMARK_MASK) == AM_WMARK_MIN))
        return __zone_watermark_ok(z, order, z->_watermark[WMARK_MIN], highest_zoneidx,
                                   alloc_mode, free_pages);
    return false;
}

// Allocation events: per zone type, and where the block came from relative
// to the preferred zone.
static void count_alloc(struct zone *preferred, struct zone *zone, long nr)
{
    count_vm_events(static_cast<enum vm_event_item>(PGALLOC_DMA + zone_idx(zone)), nr);
    if (zone_to_nid(zone) == zone_to_nid(preferred)) {
        __count_numa_events(zone, NUMA_HIT, nr);
        __count_numa_events(zone, NUMA_LOCAL, nr);
    } else {
        __count_numa_events(zone, NUMA_MISS, nr);
        __count_numa_events(preferred, NUMA_FOREIGN, nr);
        __count_numa_events(zone, NUMA_OTHER, nr);
    }
}

static struct page *get_page_from_freelist(gfp_t gfp, unsigned int order, unsigned int alloc_mode,
                                           const struct alloc_request *ac)
{
    for (;;) {
        bool retry_nofrag = false;
        struct zoneref *z = ac->preferred_zoneref;
        struct zone *zone;
        for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask)
        {
            // Locality wins over fragmentation avoidance.
            if (alloc_mode & AM_NOFRAG) {
                if (nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone &&
                    zone_to_nid(zone) != zone_to_nid(ac->preferred_zoneref->zone)) {
                    alloc_mode &= ~AM_NOFRAG;
                    retry_nofrag = true;
                    break;
                }
            }

            const unsigned long mark =
                z->zone->_watermark[alloc_mode & AM_WMARK_MASK] + z->zone->watermark_boost;
            if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_mode, gfp)) {
                // Node reclaim is off in this system: only the reserve-
                // ignoring mode may go on.
                if (!(alloc_mode & AM_NO_WMARKS))
                    continue;
            }

            struct page *page = take_from_zone(ac->preferred_zoneref->zone, zone, order, gfp,
                                               alloc_mode, ac->migratetype);
            if (page) {
                prep_new_page(page, order, gfp, alloc_mode);
                if (unlikely(alloc_mode & AM_HIGHATOMIC))
                    highatomic_reserve_block(page, zone);
                count_alloc(ac->preferred_zoneref->zone, zone, 1L << order);
                return page;
            }
        }
        if (retry_nofrag)
            continue;
        // Fragmentation avoidance found nothing: allow it.
        if (alloc_mode & AM_NOFRAG) {
            alloc_mode &= ~AM_NOFRAG;
            continue;
        }
        return nullptr;
    }
}

static bool prepare_alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid,
                                nodemask_t *nodemask, struct alloc_request *ac,
                                unsigned int *alloc_mode)
{
    ac->highest_zoneidx = gfp_zone(gfp);
    ac->zonelist = node_zonelist(preferred_nid, gfp);
    ac->nodemask = nodemask;
    ac->migratetype = migratetype_of_gfp(gfp);
    if (ac->migratetype == MIGRATE_MOVABLE)
        *alloc_mode |= AM_CMA;
    ac->spread_dirty_pages = gfp & __GFP_WRITE;
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    return true;
}

// Fragmentation avoidance for "Normal" requests when the node's DMA32 zone
// can take unmovable allocations instead.
static unsigned int alloc_mode_nofrag(struct zone *zone, gfp_t gfp)
{
    unsigned int mode = gfp & __GFP_KSWAPD_RECLAIM;
    if (!zone)
        return mode;
    if (zone_idx(zone) != ZONE_NORMAL)
        return mode;
    if (nr_online_nodes > 1 && !populated_zone(--zone))
        return mode;
    return mode | AM_NOFRAG;
}

// One failure report per 10 seconds for the whole system.
static DEFINE_RATELIMIT_STATE(nopage_rs, 2500, 1);

static bool dma_zone_managed()
{
    for_each_online_node(nid)
        if (NODE_DATA(nid) && managed_zone(&NODE_DATA(nid)->node_zones[ZONE_DMA]))
            return true;
    return false;
}

void warn_alloc(gfp_t gfp, nodemask_t *nodemask, unsigned int order)
{
    if ((gfp & __GFP_NOWARN) || !__ratelimit(&nopage_rs) ||
        ((gfp & __GFP_DMA) && !dma_zone_managed()))
        return;
    if (nodemask)
        pr_warn("%s: page allocation failure: order:%u, mode:%#x(%pGg), nodemask=%*pbl\n",
                current_comm(), order, gfp, &gfp, MAX_NUMNODES, &nodemask->bits);
    else
        pr_warn("%s: page allocation failure: order:%u, mode:%#x(%pGg), nodemask=(null)\n",
                current_comm(), order, gfp, &gfp);
    dump_stack();
    // Callers that could not reclaim see every node.
    __show_mem((gfp & __GFP_DIRECT_RECLAIM) ? SHOW_MEM_FILTER_NODES : 0, nodemask, gfp_zone(gfp));
}

// Where the fast path fails: a more permissive mode for callers that may not
// sleep. Reclaim, compaction and the OOM killer do not exist yet, so a
// request that would need them fails here.
static struct page *alloc_pages_slowpath(gfp_t gfp, unsigned int order,
                                         struct alloc_request *ac)
{
    if (WARN_ON_ONCE((gfp & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
                     (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
        gfp &= ~__GFP_ATOMIC;

    unsigned int mode = AM_WMARK_MIN | AM_CPUSET;
    mode |= gfp & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM);
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        if (!(gfp & __GFP_NOMEMALLOC)) {
            mode |= AM_NONBLOCK;
            if (order > 0 && (mode & AM_MINRES))
                mode |= AM_HIGHATOMIC;
        }
        if (mode & AM_MINRES)
            mode &= ~AM_CPUSET;
    }
    if (ac->migratetype == MIGRATE_MOVABLE)
        mode |= AM_CMA;

    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    struct page *page = nullptr;
    if (ac->preferred_zoneref->zone) {
        page = get_page_from_freelist(gfp, order, mode, ac);
        if (!page && (gfp & __GFP_MEMALLOC) && !(gfp & __GFP_NOMEMALLOC)) {
            mode = AM_NO_WMARKS | (mode & AM_KSWAPD);
            if (ac->migratetype == MIGRATE_MOVABLE)
                mode |= AM_CMA;
            ac->nodemask = nullptr;
            ac->preferred_zoneref =
                first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
            page = get_page_from_freelist(gfp, order, mode, ac);
        }
        if (!page && (gfp & __GFP_DIRECT_RECLAIM) && shrink_slab_all(gfp, zone_to_nid(ac->preferred_zoneref->zone)))
            page = get_page_from_freelist(gfp, order, mode, ac);
        // With no reclaim to fall back on, the high-atomic reserves are
        // what a sleeping request can still win back: first beyond the
        // one pageblock every zone keeps, then all of them.
        while (!page && (gfp & __GFP_DIRECT_RECLAIM)) {
            if (unreserve_highatomic_pageblock(ac, false))
                drain_all_pages(nullptr);
            else if (!unreserve_highatomic_pageblock(ac, true))
                break;
            page = get_page_from_freelist(gfp, order, mode, ac);
        }
    }
    if (!page)
        warn_alloc(gfp, ac->nodemask, order);
    return page;
}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    if (unlikely(order > MAX_PAGE_ORDER)) {
        WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
        return nullptr;
    }
    gfp &= gfp_permitted_mask;

    struct alloc_request ac = {};
    unsigned int alloc_mode = AM_WMARK_LOW;
    if (!prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_mode))
        return nullptr;
    alloc_mode |= alloc_mode_nofrag(ac.preferred_zoneref->zone, gfp);

    struct page *page = get_page_from_freelist(gfp, order, alloc_mode, &ac);
    if (likely(page))
        return page;

    ac.nodemask = nodemask;
    ac.spread_dirty_pages = false;
    return alloc_pages_slowpath(gfp, order, &ac);
}

// A request without a memory area follows the calling task's NUMA policy.
struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
    return alloc_pages_mpol(gfp, order);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    struct page *page = alloc_pages(gfp & ~__GFP_HIGHMEM, order);
    if (!page)
        return 0;
    return reinterpret_cast<unsigned long>(page_address(page));
}

unsigned long get_zeroed_page(gfp_t gfp)
{
    return __get_free_pages(gfp | __GFP_ZERO, 0);
}

struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    struct page *page = __alloc_pages(gfp | __GFP_COMP, order, preferred_nid, nodemask);
    return reinterpret_cast<struct folio *>(page);
}

// Exact-size allocations: the unused tail of the block goes straight back.
static unsigned int order_for_size(size_t size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
    const unsigned int order = order_for_size(size);
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    // A zero size would hand back a block whose every page was freed.
    if (!size || order > MAX_PAGE_ORDER)
        return nullptr;
    const unsigned long addr = __get_free_pages(gfp, order);
    if (!addr)
        return nullptr;
    struct page *page = virt_to_page(reinterpret_cast<void *>(addr));
    const unsigned long nr = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (unsigned long i = 1; i < nr; i++)
        set_page_refcounted(page + i);
    for (unsigned long i = nr; i < (1UL << order); i++)
        __free_pages_ok(page + i, 0, FPI_TO_TAIL);
    return reinterpret_cast<void *>(addr);
}

void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = reinterpret_cast<unsigned long>(virt);
    const unsigned long end = addr + ((size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
    for (; addr < end; addr += PAGE_SIZE)
        __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), 0);
}

// Order-0 pages for a whole array or list in one hold of this CPU's list.
// Anything that stands in the way sends the request one page at a time
// through __alloc_pages.
static unsigned long bulk_single(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
                                 list_head *page_list, struct page **page_array,
                                 unsigned long nr_populated)
{
    struct page *page = __alloc_pages(gfp, 0, preferred_nid, nodemask);
    if (!page)
        return nr_populated;
    if (page_list)
        list_add(&page->lru, page_list);
    else
        page_array[nr_populated] = page;
    return nr_populated + 1;
}

static struct zone *bulk_zone(const struct alloc_request *ac, unsigned long nr_pages,
                              unsigned int alloc_mode, gfp_t gfp)
{
    struct zoneref *z = ac->preferred_zoneref;
    struct zone *zone;
    for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask)
    {
        if (nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone &&
            zone_to_nid(zone) != zone_to_nid(ac->preferred_zoneref->zone))
            return nullptr;
        const unsigned long mark = wmark_pages(zone, WMARK_LOW) + nr_pages;
        if (zone_watermark_fast(zone, 0, mark, zone_idx(ac->preferred_zoneref->zone),
                                alloc_mode, gfp))
            return zone;
    }
    return nullptr;
}

unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
                                 unsigned long nr_pages, list_head *page_list,
                                 struct page **page_array)
{
    unsigned long nr_populated = 0;
    if (unlikely(!nr_pages))
        return 0;
    while (page_array && nr_populated < nr_pages && page_array[nr_populated])
        nr_populated++;
    if (unlikely(page_array && nr_pages - nr_populated == 0))
        return nr_populated;
    if (page_array && nr_pages - nr_populated == 1)
        return bulk_single(gfp, preferred_nid, nodemask, page_list, page_array, nr_populated);

    gfp &= gfp_permitted_mask;
    struct alloc_request ac = {};
    unsigned int alloc_mode = AM_WMARK_LOW;
    if (!prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac, &alloc_mode))
        return nr_populated;
    struct zone *zone = ac.preferred_zoneref->zone ? bulk_zone(&ac, nr_pages, alloc_mode, gfp)
                                                   : nullptr;
    if (!zone)
        return bulk_single(gfp, preferred_nid, nodemask, page_list, page_array, nr_populated);

    const unsigned int cpu = pcp_pin_cpu();
    struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
    if (!spin_trylock(&pcp->lock)) {
        pcp_unpin_cpu();
        return bulk_single(gfp, preferred_nid, nodemask, page_list, page_array, nr_populated);
    }
    list_head *pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
    unsigned long nr_account = 0;
    while (nr_populated < nr_pages) {
        if (page_array && page_array[nr_populated]) {
            nr_populated++;
            continue;
        }
        if (list_empty(pcp_list)) {
            const int batch = max(READ_ONCE(pcp->batch), 1);
            pcp->count += rmqueue_bulk(zone, 0, static_cast<unsigned long>(batch), pcp_list,
                                       ac.migratetype, alloc_mode);
        }
        if (list_empty(pcp_list)) {
            if (!nr_account) {
                spin_unlock(&pcp->lock);
                pcp_unpin_cpu();
                return bulk_single(gfp, preferred_nid, nodemask, page_list, page_array,
                                   nr_populated);
            }
            break;
        }
        struct page *page = list_entry(pcp_list->next, page, pcp_list);
        list_del(&page->pcp_list);
        pcp->count--;
        if (unlikely(check_new_pages(page, 0)))
            continue;
        nr_account++;
        prep_new_page(page, 0, gfp, 0);
        if (page_list)
            list_add(&page->lru, page_list);
        else
            page_array[nr_populated] = page;
        nr_populated++;
    }
    spin_unlock(&pcp->lock);
    pcp_unpin_cpu();
    if (nr_account)
        count_alloc(ac.preferred_zoneref->zone, zone, static_cast<long>(nr_account));
    return nr_populated;
}
