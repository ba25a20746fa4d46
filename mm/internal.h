// What the page allocator's files share and nobody else needs.
#pragma once

#include <kovra/mm.h>
#include <kovra/mmzone.h>

// A CPU's page lists are used with migration, not preemption, disabled: the
// zone lock taken beneath them is a sleeping lock on this kernel, and a
// list's own lock keeps out the other tasks of the CPU.
unsigned int pcp_pin_cpu();
void pcp_unpin_cpu();

// Allocation mode derived from a request's gfp.
#define AM_WMARK_MIN WMARK_MIN
#define AM_WMARK_LOW WMARK_LOW
#define AM_WMARK_HIGH WMARK_HIGH
#define AM_WMARK_MASK 0x3u
#define AM_NO_WMARKS 0x4u
#define AM_OOM 0x8u
#define AM_NONBLOCK 0x10u
#define AM_MINRES 0x20u
#define AM_CPUSET 0x40u
#define AM_CMA 0x80u
#define AM_NOFRAG 0x100u
#define AM_HIGHATOMIC 0x200u
#define AM_KSWAPD 0x800u
#define AM_RESERVES (AM_NONBLOCK | AM_MINRES | AM_HIGHATOMIC | AM_OOM)
static_assert(AM_MINRES == __GFP_HIGH);
static_assert(AM_KSWAPD == __GFP_KSWAPD_RECLAIM);
static_assert(AM_RESERVES == 0x238);

// The highest zone a request may use: two bits per combination of the four
// zone modifiers.
static inline enum zone_type gfp_zone(gfp_t gfp)
{
    constexpr unsigned long table = 0x01320122UL;
    return static_cast<enum zone_type>((table >> ((gfp & 0xF) * 2)) & 3);
}

struct alloc_request {
    struct zonelist *zonelist;
    nodemask_t *nodemask;
    struct zoneref *preferred_zoneref;
    int migratetype;
    enum zone_type highest_zoneidx;
    bool spread_dirty_pages;
};

// Free flags passed down the free paths.
typedef unsigned int fpi_t;
#define FPI_NONE 0x0u
#define FPI_SKIP_REPORT_NOTIFY 0x1u
#define FPI_TO_TAIL 0x2u
#define FPI_SKIP_KASAN_POISON 0x4u

extern unsigned int gfp_permitted_mask;
extern bool init_on_alloc;
extern bool init_on_free;
extern bool _page_poisoning_enabled_early;
extern bool _page_poisoning_enabled;
void init_mem_debugging_and_hardening();
void __kernel_poison_pages(struct page *page, int n);
void __kernel_unpoison_pages(struct page *page, int n);
void dump_page(struct page *page, const char *reason);

static inline unsigned long page_count_of_order(unsigned int order) { return 1UL << order; }

static inline void set_buddy_order(struct page *page, unsigned int order)
{
    set_page_private(page, order);
    __SetPageBuddy(page);
}

static inline unsigned long __find_buddy_pfn(unsigned long pfn, unsigned int order)
{
    return pfn ^ (1UL << order);
}

// The buddy of a block when it heads a free block of exactly this order in
// the same node and zone.
static inline bool page_is_buddy(const struct page *page, const struct page *buddy,
                                 unsigned int order)
{
    if (!PageBuddy(buddy) || buddy_order(buddy) != order)
        return false;
    return page_to_nid(page) == page_to_nid(buddy) && page_zonenum(page) == page_zonenum(buddy);
}

static inline struct page *find_buddy_page_pfn(struct page *page, unsigned long pfn,
                                               unsigned int order, unsigned long *buddy_pfn)
{
    const unsigned long bpfn = __find_buddy_pfn(pfn, order);
    if (!pfn_valid(bpfn))
        return nullptr;
    struct page *buddy = page + (static_cast<long>(bpfn) - static_cast<long>(pfn));
    if (!page_is_buddy(page, buddy, order))
        return nullptr;
    if (buddy_pfn)
        *buddy_pfn = bpfn;
    return buddy;
}

static inline int get_pfnblock_migratetype(const struct page *page, unsigned long pfn)
{
    return static_cast<int>(get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK));
}
static inline bool has_isolate_pageblock(const struct zone *zone)
{
    return zone->nr_isolate_pageblock != 0;
}
static inline int get_pcppage_migratetype(const struct page *page)
{
    return static_cast<int>(page->index);
}
static inline void set_pcppage_migratetype(struct page *page, int migratetype)
{
    page->index = static_cast<unsigned long>(migratetype);
}

// Free lists (zone lock held).
void add_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype,
                      bool tail);
void move_to_free_list(struct page *page, struct zone *zone, unsigned int order,
                       int migratetype);
void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order);
void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
            int migratetype);
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
    KOVRA_REQUIRES(zone->lock);
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype,
                       unsigned int alloc_mode) KOVRA_REQUIRES(zone->lock);
bool __rmqueue_fallback(struct zone *zone, int order, int start_migratetype,
                        unsigned int alloc_mode) KOVRA_REQUIRES(zone->lock);
unsigned long move_freepages_block(struct zone *zone, struct page *page, int migratetype,
                                   int *num_movable);
extern int watermark_boost_factor;
void highatomic_reserve_block(struct page *page, struct zone *zone);
void __putback_isolated_page(struct page *page, unsigned int order, int mt);
bool unreserve_highatomic_pageblock(const struct alloc_request *ac, bool force);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
                           bool only_stealable, bool *can_steal);

// Checks and preparation.
bool free_pages_prepare(struct page *page, unsigned int order, bool check_free, fpi_t fpi);
bool free_page_is_bad(struct page *page);
bool check_new_pages(struct page *page, unsigned int order);
void bad_page(struct page *page, const char *reason);
void kernel_init_pages(struct page *page, int numpages);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_mode);

// Free paths.
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                     int migratetype, fpi_t fpi) KOVRA_REQUIRES(zone->lock);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
                   int migratetype, fpi_t fpi);
void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi);
void __free_pages_core(struct page *page, unsigned int order);
void free_unref_page(struct page *page, unsigned int order);

// Per-CPU lists.
void per_cpu_pages_init(struct per_cpu_pages *pcp);
int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, list_head *list,
                 int migratetype, unsigned int alloc_mode);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex)
    KOVRA_REQUIRES(pcp->lock);
struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone, unsigned int order,
                             int migratetype, unsigned int alloc_mode);
void setup_zone_pageset(struct zone *zone);
void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online);
extern struct per_cpu_pages boot_pageset[];

static inline unsigned int order_to_pindex(int migratetype, unsigned int order)
{
    return order * MIGRATE_PCPTYPES + static_cast<unsigned int>(migratetype);
}
static inline unsigned int pindex_to_order(unsigned int pindex)
{
    return pindex / MIGRATE_PCPTYPES;
}

// Pageblock flag storage for the flat memory map.
extern unsigned long *pageblock_flags;
extern unsigned long pageblock_flags_start_pfn;

#ifdef KOVRA_HOST
void reset_managed_pages_host();
#endif

// The name of the task a report is made for.
const char *current_comm();

#ifdef KOVRA_HOST
void vmstat_host_reset();
#endif
