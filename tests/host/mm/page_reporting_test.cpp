// Free page reporting over the page allocator on host memory, with a fake
// driver that records the blocks of every report. Passes run by hand: the
// host timer only marks itself pending.

#include "page_alloc_fixture.h"

#include <kovra/page_reporting.h>
#include <kovra/scatterlist.h>

#include <map>
#include <set>
#include <vector>

namespace {

struct reported_block {
    unsigned long pfn;
    unsigned int order;
};

struct fake_reporter {
    page_reporting_dev_info dev{};
    std::vector<std::vector<reported_block>> reports;
    int result = 0;
};

int fake_report(page_reporting_dev_info *prdev, scatterlist *sg, unsigned int nents)
{
    auto *r = reinterpret_cast<fake_reporter *>(prdev);
    std::vector<reported_block> batch;
    for (unsigned int i = 0; i < nents; i++) {
        EXPECT_FALSE(PageBuddy(sg_page(&sg[i]))) << "block still in the allocator while reported";
        batch.push_back({page_to_pfn(sg_page(&sg[i])),
                         static_cast<unsigned int>(__builtin_ctz(sg[i].length)) - PAGE_SHIFT});
    }
    r->reports.push_back(batch);
    return r->result;
}

class PageReporting : public PageAlloc {
protected:
    fake_reporter rep;
    fake_reporter *registered = nullptr;

    void start(unsigned int order)
    {
        boot({{0, SZ_1M}}, true);
        drain_all();
        rep.dev.report = fake_report;
        rep.dev.order = order;
        ASSERT_EQ(page_reporting_register(&rep.dev), 0);
        registered = &rep;
    }
    void TearDown() override
    {
        if (registered)
            page_reporting_unregister(&registered->dev);
        PageAlloc::TearDown();
    }
    // The timer firing and its work running.
    std::vector<reported_block> run_pass()
    {
        timer_delete_sync(&rep.dev.timer);
        rep.reports.clear();
        page_reporting_process(&rep.dev.work);
        std::vector<reported_block> all;
        for (auto &b : rep.reports)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    static unsigned long free_blocks_from(zone *z, unsigned int order)
    {
        unsigned long n = 0;
        for (unsigned int o = order; o < NR_ORDERS; o++)
            for (int mt = 0; mt < MIGRATE_TYPES; mt++)
                if (!is_migrate_isolate(mt))
                    n += list_count_nodes(&z->free_area[o].free_list[mt]);
        return n;
    }
    static unsigned long list_count_nodes(list_head *head)
    {
        unsigned long n = 0;
        for (list_head *l = head->next; l != head; l = l->next)
            n++;
        return n;
    }
};

// Zones here hold 8 to 48 MiB: the pageblock order would need 32 free
// pageblocks per zone, so the driver asks for order 5.
constexpr unsigned int TEST_ORDER = 5;

TEST_F(PageReporting, LargeBlocksReportedOnceUntilReallocated)
{
    start(TEST_ORDER);
    EXPECT_EQ(page_reporting_order, TEST_ORDER);
    EXPECT_EQ(atomic_read(&rep.dev.state), PAGE_REPORTING_REQUESTED);
    EXPECT_TRUE(timer_pending(&rep.dev.timer));
    // The 48 MiB zone has room for all of its blocks to be out at once; the
    // small ones stop taking blocks out at their minimum.
    zone *normal = zone_of(2);
    const unsigned long expected = free_blocks_from(normal, TEST_ORDER);
    const unsigned long free_before = check_free_lists();

    std::vector<reported_block> got = run_pass();
    unsigned long from_normal = 0;
    for (const reported_block &b : got)
        from_normal += page_zone(pfn_to_page(b.pfn)) == normal;
    EXPECT_EQ(from_normal, expected);
    for (const reported_block &b : got) {
        EXPECT_GE(b.order, TEST_ORDER);
        page *p = pfn_to_page(b.pfn);
        EXPECT_TRUE(PageBuddy(p) && buddy_order(p) == b.order) << b.pfn;
        EXPECT_TRUE(PageReported(p)) << b.pfn;
    }
    EXPECT_EQ(check_free_lists(), free_before);
    EXPECT_EQ(atomic_read(&rep.dev.state), PAGE_REPORTING_IDLE);
    EXPECT_FALSE(timer_pending(&rep.dev.timer));

    // Later passes only pick up what the small zones could not spare at
    // first, and never a block again.
    std::set<unsigned long> seen;
    for (const reported_block &b : got)
        seen.insert(b.pfn);
    for (int pass = 0; pass < 3 && !(got = run_pass()).empty(); pass++) {
        for (const reported_block &b : got) {
            EXPECT_NE(page_zone(pfn_to_page(b.pfn)), normal);
            EXPECT_TRUE(seen.insert(b.pfn).second) << "reported twice: " << b.pfn;
        }
    }
    EXPECT_TRUE(got.empty());

    // A block that was allocated and comes back is new to the driver.
    page *p = alloc_pages(GFP_KERNEL, PAGEBLOCK_ORDER);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(PageReported(p));
    __free_pages(p, PAGEBLOCK_ORDER);
    EXPECT_EQ(atomic_read(&rep.dev.state), PAGE_REPORTING_REQUESTED);
    EXPECT_TRUE(timer_pending(&rep.dev.timer));
    got = run_pass();
    const unsigned long pfn = page_to_pfn(p);
    bool covered = false;
    for (const reported_block &b : got)
        covered |= b.pfn <= pfn && pfn < b.pfn + (1UL << b.order);
    EXPECT_TRUE(covered);
    // Only what the allocation split off and the free merged back.
    EXPECT_LE(got.size(), static_cast<size_t>(MAX_PAGE_ORDER - TEST_ORDER + 1));
}

TEST_F(PageReporting, BudgetLimitsAListAndMergingDropsTheMark)
{
    start(1);
    // Order-1 blocks whose buddies stay allocated: they cannot merge.
    std::set<unsigned long> held;
    for (int i = 0; i < 600; i++) {
        page *p = alloc_pages(GFP_KERNEL, 1);
        ASSERT_NE(p, nullptr);
        held.insert(page_to_pfn(p));
    }
    std::vector<unsigned long> freed;
    for (unsigned long pfn : held)
        if (!(pfn & 2) && held.count(pfn | 2))
            freed.push_back(pfn);
    ASSERT_GT(freed.size(), 100u);
    for (unsigned long pfn : freed) {
        __free_pages(pfn_to_page(pfn), 1);
        held.erase(pfn);
    }
    drain_all();
    // The free list that holds them, as it is before the pass.
    zone *z = page_zone(pfn_to_page(freed[0]));
    ASSERT_LE(z->free_area[1].nr_free, 512u); // a budget of one
    std::set<unsigned long> on_list;
    for (int mt = 0; mt < MIGRATE_TYPES && on_list.empty(); mt++) {
        list_head *head = &z->free_area[1].free_list[mt];
        for (list_head *l = head->next; l != head; l = l->next)
            on_list.insert(page_to_pfn(list_entry(l, page, buddy_list)));
        if (!on_list.count(freed[0]))
            on_list.clear();
    }
    ASSERT_GT(on_list.size(), 2u * PAGE_REPORTING_CAPACITY);
    auto from_list = [&](const std::vector<reported_block> &got) {
        unsigned long n = 0;
        for (const reported_block &b : got)
            n += b.order == 1 && on_list.count(b.pfn);
        return n;
    };
    // Two full reports, then the budget is spent: another pass is asked for.
    const std::vector<reported_block> first = run_pass();
    EXPECT_EQ(from_list(first), 2u * PAGE_REPORTING_CAPACITY);
    EXPECT_EQ(atomic_read(&rep.dev.state), PAGE_REPORTING_REQUESTED);
    EXPECT_TRUE(timer_pending(&rep.dev.timer));
    const std::vector<reported_block> second = run_pass();
    EXPECT_GT(from_list(second), 0u);
    std::set<unsigned long> seen;
    for (const auto *pass : {&first, &second})
        for (const reported_block &b : *pass)
            EXPECT_TRUE(seen.insert(b.pfn).second) << "reported twice: " << b.pfn;

    // Freeing the buddy of a reported block merges the two into a block the
    // driver has not seen.
    unsigned long victim = 0;
    for (const reported_block &b : first)
        if (b.order == 1 && held.count(b.pfn | 2))
            victim = b.pfn;
    ASSERT_NE(victim, 0u);
    ASSERT_TRUE(PageReported(pfn_to_page(victim)));
    __free_pages(pfn_to_page(victim | 2), 1);
    held.erase(victim | 2);
    drain_all();
    page *merged = pfn_to_page(victim & ~3UL);
    while (!PageBuddy(merged) && page_to_pfn(merged) > BASE_PFN)
        merged = pfn_to_page(page_to_pfn(merged) & ~((2UL << buddy_order(merged)) - 1));
    EXPECT_FALSE(PageReported(pfn_to_page(victim)));
    ASSERT_TRUE(PageBuddy(merged));
    EXPECT_GE(buddy_order(merged), 2u);
    EXPECT_FALSE(PageReported(merged));

    for (unsigned long pfn : held)
        __free_pages(pfn_to_page(pfn), 1);
}

TEST_F(PageReporting, FailedReportLeavesBlocksUnmarked)
{
    start(TEST_ORDER);
    rep.result = -EIO;
    const unsigned long free_before = check_free_lists();
    const std::vector<reported_block> got = run_pass();
    ASSERT_FALSE(got.empty());
    for (const reported_block &b : got)
        EXPECT_FALSE(PageReported(pfn_to_page(b.pfn)));
    EXPECT_EQ(check_free_lists(), free_before);
    // The pass ends at the first failure: one report only.
    EXPECT_EQ(rep.reports.size(), 1u);
}

TEST_F(PageReporting, OneDriverAtATime)
{
    start(0);
    EXPECT_EQ(page_reporting_order, static_cast<unsigned int>(PAGEBLOCK_ORDER));
    // 32 free pageblocks above the low mark: more than any zone here has.
    EXPECT_TRUE(run_pass().empty());
    fake_reporter other;
    other.dev.report = fake_report;
    EXPECT_EQ(page_reporting_register(&other.dev), -EBUSY);
    page_reporting_unregister(&other.dev); // not registered: nothing happens

    page *p = alloc_pages(GFP_KERNEL, PAGEBLOCK_ORDER);
    ASSERT_NE(p, nullptr);
    __free_pages(p, PAGEBLOCK_ORDER);
    EXPECT_EQ(atomic_read(&rep.dev.state), PAGE_REPORTING_REQUESTED);

    page_reporting_unregister(&rep.dev);
    registered = nullptr;
    EXPECT_FALSE(timer_pending(&rep.dev.timer));
    // Gone: frees no longer ask for passes.
    atomic_set(&rep.dev.state, PAGE_REPORTING_IDLE);
    p = alloc_pages(GFP_KERNEL, PAGEBLOCK_ORDER);
    ASSERT_NE(p, nullptr);
    __free_pages(p, PAGEBLOCK_ORDER);
    EXPECT_EQ(atomic_read(&rep.dev.state), PAGE_REPORTING_IDLE);
    EXPECT_FALSE(timer_pending(&rep.dev.timer));
}

} // namespace
