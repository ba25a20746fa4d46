// Returning blocks to the buddy allocator: checks, bad-page reports and
// merging with free buddies.

#include "internal.h"

#include <kovra/dump_stack.h>
#include <kovra/hexdump.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/page_reporting.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/string.h>
#include <kovra/vmstat.h>

bool init_on_free;
bool _page_poisoning_enabled;

void add_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype,
                      bool tail)
{
    struct free_area *area = &zone->free_area[order];
    if (tail)
        list_add_tail(&page->buddy_list, &area->free_list[migratetype]);
    else
        list_add(&page->buddy_list, &area->free_list[migratetype]);
    area->nr_free++;
}

void move_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype)
{
    list_move_tail(&page->buddy_list, &zone->free_area[order].free_list[migratetype]);
}

void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order)
{
    if (PageReported(page))
        __ClearPageReported(page);
    list_del(&page->buddy_list);
    __ClearPageBuddy(page);
    set_page_private(page, 0);
    zone->free_area[order].nr_free--;
}

// Statics of the bad-page report's rate limit.
static unsigned long bad_resume;
static unsigned long bad_nr_shown;
static unsigned long bad_nr_unshown;

static const char *page_bad_reason(const struct page *page, unsigned long flags)
{
    const char *reason = nullptr;
    if (unlikely(atomic_read(&page->_mapcount) != -1))
        reason = "nonzero mapcount";
    if (unlikely(page->mapping))
        reason = "non-NULL mapping";
    if (unlikely(page_ref_count(page) != 0))
        reason = "nonzero _refcount";
    if (unlikely(page->flags & flags))
        reason = flags == PAGE_FLAGS_CHECK_AT_PREP ? "PAGE_FLAGS_CHECK_AT_PREP flag(s) set"
                                                   : "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
    if (unlikely(page->memcg_data))
        reason = "page still charged to cgroup";
    return reason;
}

void bad_page(struct page *page, const char *reason)
{
    if (bad_nr_shown == 60) {
        if (time_before(jiffies, bad_resume)) {
            bad_nr_unshown++;
            goto out;
        }
        if (bad_nr_unshown) {
            pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_nr_unshown);
            bad_nr_unshown = 0;
        }
        bad_nr_shown = 0;
    }
    if (bad_nr_shown++ == 0)
        bad_resume = jiffies + 60 * HZ;

    pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(page));
    pr_alert("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx\n", page,
             page_ref_count(page), atomic_read(&page->_mapcount) + 1, page->mapping, page->index);
    pr_alert("flags: %#lx\n", page->flags);
    pr_alert("page dumped because: %s\n", reason);
    dump_stack();
out:
    // The map count may hold a buddy type: clear it so the page is never
    // taken for a free block.
    page_mapcount_reset(page);
}

static bool page_expected_state(const struct page *page, unsigned long check_flags)
{
    if (unlikely(atomic_read(&page->_mapcount) != -1))
        return false;
    if (unlikely(page->mapping || page_ref_count(page) || (page->flags & check_flags) ||
                 page->memcg_data))
        return false;
    return true;
}

bool free_page_is_bad(struct page *page)
{
    if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)))
        return false;
    bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
    return true;
}

void kernel_init_pages(struct page *page, int numpages)
{
    for (int i = 0; i < numpages; i++)
        memset(page_address(page + i), 0, PAGE_SIZE);
}

bool free_pages_prepare(struct page *page, unsigned int order, bool check_free, fpi_t)
{
    int bad = 0;
    const bool compound = PageHead(page);

    if (unlikely(PageMlocked(page))) {
        const long nr = compound ? static_cast<long>(1UL << compound_order(page)) : 1;
        __clear_page_flag(page, PG_mlocked);
        __mod_zone_page_state(page_zone(page), NR_MLOCK, -nr);
    }

    // A poisoned page never returns to the allocator.
    if (unlikely(PageHWPoison(page)) && !order)
        return false;

    if (order) {
        for (unsigned long i = 1; i < (1UL << order); i++) {
            struct page *p = page + i;
            if (compound) {
                p->mapping = nullptr;
                p->compound_head = 0;
            }
            if (unlikely(free_page_is_bad(p))) {
                bad++;
                continue;
            }
            p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
        }
    }
    // Anonymous and movable mappings carry low tag bits in the pointer.
    if (reinterpret_cast<unsigned long>(page->mapping) & 3)
        page->mapping = nullptr;
    if (check_free)
        bad += free_page_is_bad(page);
    if (bad)
        return false;

    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    set_page_private(page, 0);
    if (unlikely(_page_poisoning_enabled))
        __kernel_poison_pages(page, 1 << order);
    if (init_on_free)
        kernel_init_pages(page, 1 << order);
    return true;
}

// The descriptor of a page in the kernel log, then why it was shown.
void dump_page(struct page *page, const char *reason)
{
    if (page->flags == ~0UL) {
        pr_warn("page:%p is uninitialized and poisoned", page);
    } else {
        struct page *head = compound_head(page);
        pr_warn("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page,
                page_ref_count(head), atomic_read(&page->_mapcount) + 1, page->mapping,
                page->index, page_to_pfn(page));
        if (PageCompound(page))
            pr_warn("head:%p order:%u compound_mapcount:%d compound_pincount:%d\n", head,
                    compound_order(head), atomic_read(&head[1].compound_mapcount) + 1,
                    atomic_read(&head[1].compound_pincount));
        pr_warn("flags: %#lx%s\n", head->flags,
                is_migrate_cma(get_pageblock_migratetype(page)) ? " CMA" : "");
    }
    if (reason)
        pr_warn("page dumped because: %s\n", reason);
}

#define PAGE_POISON 0xaa

void __kernel_poison_pages(struct page *page, int n)
{
    for (int i = 0; i < n; i++)
        memset(page_address(page + i), PAGE_POISON, PAGE_SIZE);
}

// At most 10 reports per 5 seconds.
static DEFINE_RATELIMIT_STATE(poison_rs, 5 * HZ, 10);

static void check_poison_mem(struct page *page, const unsigned char *mem, size_t bytes)
{
    const unsigned char *start = mem;
    while (start < mem + bytes && *start == PAGE_POISON)
        start++;
    if (start == mem + bytes)
        return;
    const unsigned char *end = mem + bytes - 1;
    while (end > start && *end == PAGE_POISON)
        end--;
    if (!__ratelimit(&poison_rs))
        return;
    if (start == end && __builtin_popcount(*start ^ PAGE_POISON) == 1)
        pr_err("pagealloc: single bit error\n");
    else
        pr_err("pagealloc: memory corruption\n");
    print_hex_dump(KERN_ERR, "", HEX_PREFIX_ADDRESS, 16, 1, start,
                   static_cast<size_t>(end - start + 1), true);
    dump_stack();
    dump_page(page, "pagealloc: corrupted page details");
}

void __kernel_unpoison_pages(struct page *page, int n)
{
    for (int i = 0; i < n; i++)
        check_poison_mem(page + i, static_cast<const unsigned char *>(page_address(page + i)),
                         PAGE_SIZE);
}

// A block that does not merge now is likely to merge soon when the block of
// the next order up has a free buddy: keep it at the tail so it stays free.
static bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, struct page *page,
                               unsigned int order)
{
    if (order >= PAGEBLOCK_ORDER)
        return false;
    const unsigned long higher_page_pfn = buddy_pfn & pfn;
    struct page *higher_page = page - (pfn - higher_page_pfn);
    return find_buddy_page_pfn(higher_page, higher_page_pfn, order + 1, nullptr) != nullptr;
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                     int migratetype, fpi_t fpi)
{
    unsigned long buddy_pfn = 0;

    if (!is_migrate_isolate(migratetype))
        __mod_zone_freepage_state(zone, static_cast<long>(1UL << order), migratetype);

    while (order < MAX_PAGE_ORDER) {
        struct page *buddy = find_buddy_page_pfn(page, pfn, order, &buddy_pfn);
        if (!buddy)
            break;
        // Whole pageblocks of an unmergeable type keep to themselves.
        if (unlikely(order >= PAGEBLOCK_ORDER)) {
            const int buddy_mt = get_pfnblock_migratetype(buddy, buddy_pfn);
            if (migratetype != buddy_mt &&
                (!migratetype_is_mergeable(migratetype) || !migratetype_is_mergeable(buddy_mt)))
                break;
        }
        del_page_from_free_list(buddy, zone, order);
        const unsigned long combined_pfn = buddy_pfn & pfn;
        page = page - (pfn - combined_pfn);
        pfn = combined_pfn;
        order++;
    }

    set_buddy_order(page, order);
    bool to_tail;
    if (fpi & FPI_TO_TAIL)
        to_tail = true;
    else
        to_tail = buddy_merge_likely(pfn, __find_buddy_pfn(pfn, order), page, order);
    add_to_free_list(page, zone, order, migratetype, to_tail);
    // Blocks put back by the reporting pass itself do not ask for another.
    if (!(fpi & FPI_SKIP_REPORT_NOTIFY))
        page_reporting_notify_free(order);
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
                   int migratetype, fpi_t fpi)
{
    const unsigned long flags = spin_lock_irqsave(&zone->lock);
    // Isolation may have changed the type since it was read.
    if (unlikely(has_isolate_pageblock(zone) || is_migrate_isolate(migratetype)))
        migratetype = get_pfnblock_migratetype(page, pfn);
    __free_one_page(page, pfn, zone, order, migratetype, fpi);
    spin_unlock_irqrestore(&zone->lock, flags);
}

void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi)
{
    const unsigned long pfn = page_to_pfn(page);
    if (!free_pages_prepare(page, order, true, fpi))
        return;
    free_one_page(page_zone(page), page, pfn, order, get_pfnblock_migratetype(page, pfn), fpi);
}

static void free_the_page(struct page *page, unsigned int order)
{
    count_vm_events(PGFREE, 1L << order);
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        free_unref_page(page, order);
    else
        __free_pages_ok(page, order, FPI_NONE);
}

void __free_pages(struct page *page, unsigned int order)
{
    const bool head = PageHead(page);
    if (put_page_testzero(page))
        free_the_page(page, order);
    else if (!head)
        // Someone else holds page 0: give back the rest in halves.
        while (order-- > 0)
            free_the_page(page + (1UL << order), order);
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void __free_pages_core(struct page *page, unsigned int order)
{
    const unsigned long nr_pages = 1UL << order;
    for (unsigned long i = 0; i < nr_pages; i++) {
        __ClearPageReserved(page + i);
        set_page_count(page + i, 0);
    }
    atomic_long_add(static_cast<long>(nr_pages), &page_zone(page)->managed_pages);
    // Boot memory goes to the tail: its ascending order is worth keeping.
    __free_pages_ok(page, order, FPI_TO_TAIL | FPI_SKIP_KASAN_POISON);
}

void split_page(struct page *page, unsigned int order)
{
    for (unsigned long i = 1; i < (1UL << order); i++)
        set_page_refcounted(page + i);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    const unsigned long first = PFN_ALIGN(reinterpret_cast<unsigned long>(start));
    const unsigned long last = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
    unsigned long pages = 0;
    for (unsigned long pos = first; pos < last; pos += PAGE_SIZE, pages++) {
        void *direct = reinterpret_cast<void *>(pos);
        struct page *page = virt_to_page(direct);
        if (static_cast<unsigned int>(poison) <= 0xFF)
            memset(direct, poison, PAGE_SIZE);
        __ClearPageReserved(page);
        init_page_count(page);
        __free_pages(page, 0);
        adjust_managed_page_count(page, 1);
    }
    if (pages && s)
        pr_info("Freeing %s memory: %ldK\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)));
    return pages;
}
