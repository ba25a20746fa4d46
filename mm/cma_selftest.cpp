// Boot-time check of the contiguous area and of exhaustion, run when the
// command line holds "kovra_cma_test" (with "cma=" giving the area): ranges
// come out of the area aligned and go back whole, and running out of
// high-order blocks gives a failure report and nothing worse.

#include "internal.h"

#include <kovra/cma.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/vmstat.h>

namespace {

bool cma_test_wanted;

int cma_test_setup(char *)
{
    cma_test_wanted = true;
    return 1;
}

long free_cma_pages()
{
    drain_all_pages(nullptr);
    // Counter updates wait in per-CPU differentials: add them in.
    long pages = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        pages += static_cast<long>(zone_page_state_snapshot(zone, NR_FREE_CMA_PAGES));
    return pages;
}

bool in_area(const struct cma *cma, const struct page *p, unsigned long count)
{
    const unsigned long pfn = page_to_pfn(p);
    return pfn >= cma->base_pfn && pfn + count <= cma->base_pfn + cma->count;
}

bool check_area(struct cma *cma)
{
    const long before = free_cma_pages();
    if (before != static_cast<long>(cma->count)) {
        pr_err("cma test: %ld free CMA pages, area has %lu\n", before, cma->count);
        return false;
    }
    // Two aligned runs one after the other, then one page.
    struct page *a = cma_alloc(cma, 16, 4, false);
    struct page *b = cma_alloc(cma, 16, 4, false);
    struct page *c = cma_alloc(cma, 1, 0, false);
    bool ok = a && b && c && in_area(cma, a, 16) && in_area(cma, b, 16) && in_area(cma, c, 1) &&
              page_to_pfn(a) % 16 == 0 && page_to_pfn(b) == page_to_pfn(a) + 16 &&
              page_ref_count(a + 15) == 1;
    if (free_cma_pages() != before - 33)
        ok = false;
    ok = cma_release(cma, a, 16) && ok;
    ok = cma_release(cma, b, 16) && ok;
    ok = cma_release(cma, c, 1) && ok;
    // Pages outside the area are refused.
    struct page *outside = alloc_pages(GFP_KERNEL, 0);
    ok = ok && outside && !cma_release(cma, outside, 1);
    if (outside)
        __free_pages(outside, 0);

    // The whole area at once, and nothing more.
    struct page *all = cma_alloc(cma, cma->count, 0, false);
    ok = ok && all && page_to_pfn(all) == cma->base_pfn && !cma_alloc(cma, 1, 0, true);
    if (all)
        ok = cma_release(cma, all, cma->count) && ok;
    if (free_cma_pages() != before) {
        pr_err("cma test: %ld free CMA pages after release, %ld before\n", free_cma_pages(),
               before);
        ok = false;
    }
    return ok;
}

// Takes every free order-10 block not in the area until a request fails,
// then gives them back.
bool check_exhaustion()
{
    list_head taken;
    INIT_LIST_HEAD(&taken);
    unsigned long n = 0;
    while (struct page *p = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER)) {
        list_add(&p->lru, &taken);
        n++;
    }
    while (!list_empty(&taken)) {
        struct page *p = list_entry(taken.next, page, lru);
        list_del(&p->lru);
        __free_pages(p, MAX_PAGE_ORDER);
    }
    struct page *again = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
    if (again)
        __free_pages(again, MAX_PAGE_ORDER);
    pr_info("cma test: %lu order-10 blocks before exhaustion\n", n);
    return n > 0 && again;
}

extern "C" int cma_selftest()
{
    if (!cma_test_wanted)
        return 0;
    struct cma *cma = dma_contiguous_default_area;
    if (!cma || !cma->count) {
        pr_err("cma test: no default area\n");
        return 0;
    }
    const bool area_ok = check_area(cma);
    const bool exhaustion_ok = check_exhaustion();
    pr_info("cma test: %s\n", area_ok && exhaustion_ok ? "PASS" : "FAIL");
    return 0;
}

} // namespace

__setup("kovra_cma_test", cma_test_setup);
// Right after the areas are activated, before anything else keeps movable
// pages that could land in the area.
postcore_initcall(cma_selftest);
