// Migrate-type fallback and pageblock stealing, the high-atomic reserve,
// pageblock isolation and the contiguous-range allocator.

#include "page_alloc_fixture.h"

#include <kovra/errno.h>
#include <kovra/page-isolation.h>

#include <string>

namespace {

class Steal : public PageAlloc {
protected:
    void TearDown() override
    {
        watermark_boost_factor = 15000;
        PageAlloc::TearDown();
    }

    // Takes every free block of the zone off its lists; the pages stay
    // unreferenced and off every list, like pages in use by nobody.
    static void empty_zone(zone *z)
    {
        drain_all();
        const unsigned long flags = spin_lock_irqsave(&z->lock);
        for (unsigned order = 0; order < NR_ORDERS; order++)
            for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
                list_head *head = &z->free_area[order].free_list[mt];
                while (!list_empty(head)) {
                    page *p = list_entry(head->next, page, buddy_list);
                    del_page_from_free_list(p, z, order);
                    __mod_zone_freepage_state(z, -(1L << order), mt);
                }
            }
        spin_unlock_irqrestore(&z->lock, flags);
    }

    static void put_block(zone *z, unsigned long pfn, unsigned order, int mt)
    {
        const unsigned long flags = spin_lock_irqsave(&z->lock);
        __free_one_page(pfn_to_page(pfn), pfn, z, order, mt, FPI_NONE);
        spin_unlock_irqrestore(&z->lock, flags);
    }

    static page *rmqueue(zone *z, unsigned order, int mt, unsigned alloc_mode)
    {
        const unsigned long flags = spin_lock_irqsave(&z->lock);
        page *p = __rmqueue(z, order, mt, alloc_mode);
        spin_unlock_irqrestore(&z->lock, flags);
        return p;
    }

    static unsigned long pages_on(zone *z, int mt)
    {
        unsigned long n = 0;
        for (unsigned order = 0; order < NR_ORDERS; order++) {
            list_head *head = &z->free_area[order].free_list[mt];
            for (list_head *l = head->next; l != head; l = l->next)
                n += 1UL << order;
        }
        return n;
    }

    static int pb_type(unsigned long pfn) { return get_pageblock_migratetype(pfn_to_page(pfn)); }
};

TEST_F(Steal, FallbackDecisions)
{
    struct Block {
        unsigned long off; // from the first pageblock
        unsigned order;
    };
    struct Case {
        const char *what;
        int start_mt;
        unsigned order;
        int block_mt;
        std::vector<Block> blocks;
        unsigned long lru_pages; // pages in use on an LRU list in the pageblock
        unsigned alloc_mode;
        bool found;
        int pb_after;
        unsigned long boost;
    };
    const std::vector<Case> cases = {
        {"unmovable claims a whole order-10 block", MIGRATE_UNMOVABLE, 0, MIGRATE_MOVABLE,
         {{0, 10}}, 0, 0, true, MIGRATE_UNMOVABLE, 0},
        {"small movable request takes a small block as it is", MIGRATE_MOVABLE, 0,
         MIGRATE_UNMOVABLE, {{8, 2}}, 0, 0, true, MIGRATE_UNMOVABLE, 512},
        {"unmovable claims a pageblock with many free pages", MIGRATE_UNMOVABLE, 0,
         MIGRATE_MOVABLE, {{256, 8}, {128, 7}}, 0, 0, true, MIGRATE_UNMOVABLE, 512},
        {"pages in use that cannot move count as alike", MIGRATE_RECLAIMABLE, 0,
         MIGRATE_MOVABLE, {{8, 3}}, 0, 0, true, MIGRATE_RECLAIMABLE, 512},
        {"large movable request keeps a mostly used pageblock", MIGRATE_MOVABLE, 4,
         MIGRATE_UNMOVABLE, {{32, 5}}, 0, 0, true, MIGRATE_UNMOVABLE, 512},
        {"large movable request claims a pageblock of movable pages", MIGRATE_MOVABLE, 4,
         MIGRATE_UNMOVABLE, {{32, 5}}, 300, 0, true, MIGRATE_MOVABLE, 512},
        {"no fragmenting fallback below pageblock order", MIGRATE_UNMOVABLE, 0,
         MIGRATE_MOVABLE, {{8, 2}}, 0, AM_NOFRAG, false, MIGRATE_MOVABLE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front())
            TearDown();
        boot();
        zone *z = zone_of(ZONE_NORMAL);
        empty_zone(z);
        const unsigned long pb = BASE_PFN + 8192;
        set_pageblock_migratetype(pfn_to_page(pb), c.block_mt);
        set_pageblock_migratetype(pfn_to_page(pb + 512), c.block_mt);
        z->_watermark[WMARK_HIGH] = 1000;
        unsigned long nfree = 0;
        for (const Block &b : c.blocks) {
            put_block(z, pb + b.off, b.order, c.block_mt);
            nfree += 1UL << b.order;
        }
        for (unsigned long i = 0; i < c.lru_pages; i++)
            __set_page_flag(pfn_to_page(pb + 200 + i), PG_lru);

        page *p = rmqueue(z, c.order, c.start_mt, c.alloc_mode);
        EXPECT_EQ(p != nullptr, c.found);
        EXPECT_EQ(pb_type(pb), c.pb_after);
        EXPECT_EQ(z->watermark_boost, c.boost);
        if (p) {
            // What is left of the block went to the requested type.
            EXPECT_EQ(pages_on(z, c.start_mt), nfree - (1UL << c.order));
            EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), static_cast<long>(nfree));
        }
        if (c.blocks[0].order == 10)
            EXPECT_EQ(pb_type(pb + 512), c.start_mt);
        for (unsigned long i = 0; i < c.lru_pages; i++)
            __clear_page_flag(pfn_to_page(pb + 200 + i), PG_lru);
    }
}

TEST_F(Steal, BoostLimits)
{
    struct Case {
        const char *what;
        int factor;
        long managed; // 0 keeps the zone's own
        unsigned long high;
        int steals;
        unsigned long boost;
    };
    const std::vector<Case> cases = {
        {"capped at 1.5 times the high mark", 15000, 0, 1000, 4, 1500},
        {"at least one pageblock", 15000, 0, 100, 3, 512},
        {"factor 0 disables boosting", 0, 0, 1000, 2, 0},
        {"small zones are never boosted", 15000, 2047, 1000, 2, 0},
        {"2048 managed pages are enough", 15000, 2048, 1000, 1, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front())
            TearDown();
        boot();
        zone *z = zone_of(ZONE_NORMAL);
        empty_zone(z);
        watermark_boost_factor = c.factor;
        if (c.managed)
            atomic_long_set(&z->managed_pages, c.managed);
        z->_watermark[WMARK_HIGH] = c.high;
        const unsigned long pb = BASE_PFN + 8192;
        set_pageblock_migratetype(pfn_to_page(pb), MIGRATE_UNMOVABLE);
        for (int i = 0; i < c.steals; i++) {
            put_block(z, pb + 16 * static_cast<unsigned long>(i), 0, MIGRATE_UNMOVABLE);
            ASSERT_NE(rmqueue(z, 0, MIGRATE_MOVABLE, AM_KSWAPD), nullptr);
        }
        EXPECT_EQ(z->watermark_boost, c.boost);
        EXPECT_EQ((z->flags >> ZONE_BOOSTED_WATERMARK) & 1, c.boost ? 1u : 0u);
    }
}

TEST_F(Steal, HighAtomicReserveAndRelease)
{
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    drain_all();
    const long free_before = zone_page_state(z, NR_FREE_PAGES);
    const unsigned long all_free = global_zone_page_state(NR_FREE_PAGES);
    // Limit: 1% of the zone plus one pageblock, so two pageblocks fit.
    // One pageblock from each of three order-10 blocks.
    const unsigned long pbs[] = {BASE_PFN + 8192, BASE_PFN + 9216, BASE_PFN + 10240};
    for (unsigned long pb : pbs)
        highatomic_reserve_block(pfn_to_page(pb), z);
    EXPECT_EQ(z->nr_reserved_highatomic, 1024u);
    EXPECT_EQ(pb_type(pbs[0]), MIGRATE_HIGHATOMIC);
    EXPECT_EQ(pb_type(pbs[1]), MIGRATE_HIGHATOMIC);
    EXPECT_EQ(pb_type(pbs[2]), MIGRATE_MOVABLE);
    // Each reserved pageblock heads a free order-10 block, moved whole.
    EXPECT_EQ(pages_on(z, MIGRATE_HIGHATOMIC), 2048u);
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free_before);

    // Ordinary requests do not see reserved pages.
    EXPECT_FALSE(__zone_watermark_ok(z, 0, static_cast<unsigned long>(free_before) - 1000,
                                     ZONE_NORMAL, 0, free_before));
    EXPECT_TRUE(__zone_watermark_ok(z, 0, static_cast<unsigned long>(free_before) - 1000,
                                    ZONE_NORMAL, AM_HIGHATOMIC, free_before));

    alloc_request ac = {};
    ac.zonelist = node_zonelist(0, GFP_KERNEL);
    ac.highest_zoneidx = ZONE_NORMAL;
    ac.migratetype = MIGRATE_UNMOVABLE;
    EXPECT_TRUE(unreserve_highatomic_pageblock(&ac, false));
    EXPECT_EQ(z->nr_reserved_highatomic, 512u);
    // The last pageblock stays unless forced.
    EXPECT_FALSE(unreserve_highatomic_pageblock(&ac, false));
    EXPECT_EQ(z->nr_reserved_highatomic, 512u);
    EXPECT_TRUE(unreserve_highatomic_pageblock(&ac, true));
    EXPECT_EQ(z->nr_reserved_highatomic, 0u);
    EXPECT_EQ(pages_on(z, MIGRATE_HIGHATOMIC), 0u);
    EXPECT_EQ(pb_type(pbs[0]), MIGRATE_UNMOVABLE);
    EXPECT_EQ(pb_type(pbs[1]), MIGRATE_UNMOVABLE);
    EXPECT_FALSE(unreserve_highatomic_pageblock(&ac, true));
    EXPECT_EQ(check_free_lists(), all_free);
}

TEST_F(Steal, SleepingRequestWinsBackTheReserve)
{
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    empty_zone(z);
    for (zone *other : {zone_of(ZONE_DMA), zone_of(ZONE_DMA32)})
        empty_zone(other);
    const unsigned long pb = BASE_PFN + 8192;
    set_pageblock_migratetype(pfn_to_page(pb), MIGRATE_HIGHATOMIC);
    z->nr_reserved_highatomic = 512;
    put_block(z, pb, 9, MIGRATE_HIGHATOMIC);
    for (int w = 0; w < NR_WMARK; w++)
        z->_watermark[w] = 0;
    // Only the last reserved pageblock is left: a sleeping request gets it
    // once the reserve is forced open; an atomic one fails.
    EXPECT_EQ(alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0), nullptr);
    gfp_permitted_mask = __GFP_BITS_MASK;
    page *p = alloc_pages(GFP_KERNEL, 0);
    gfp_permitted_mask = __GFP_BITS_MASK & ~(__GFP_IO | __GFP_FS | __GFP_RECLAIM);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_to_pfn(p) & ~511UL, pb);
    EXPECT_EQ(z->nr_reserved_highatomic, 0u);
}

class Isolation : public Steal {
protected:
    static unsigned long free_pages() { return global_zone_page_state(NR_FREE_PAGES); }
    static bool all_types(unsigned long from, unsigned long to, int mt)
    {
        for (unsigned long pfn = from; pfn < to; pfn += 512)
            if (pb_type(pfn) != mt)
                return false;
        return true;
    }
};

TEST_F(Isolation, BusyPageKeepsTheRangeUnisolated)
{
    boot();
    page *busy = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(busy, nullptr);
    const unsigned long pb = page_to_pfn(busy) & ~511UL;
    const int busy_type = pb_type(pb);
    drain_all();
    const unsigned long before = free_pages();
    // The busy pageblock alone, and as the middle one of three: it keeps
    // its type, and neighbours isolated on the way get the type asked for.
    for (auto [from, to] : {std::pair{pb, pb + 512}, std::pair{pb - 512, pb + 1024},
                            std::pair{pb - 100, pb + 700}}) {
        EXPECT_EQ(start_isolate_page_range(from, to, MIGRATE_MOVABLE, REPORT_FAILURE, GFP_KERNEL),
                  -EBUSY);
        EXPECT_NE(kovra_take_log().find("page dumped because: unmovable page"), std::string::npos);
        EXPECT_EQ(pb_type(pb), busy_type);
        if (from < pb) {
            EXPECT_EQ(pb_type(pb - 512), MIGRATE_MOVABLE);
            EXPECT_EQ(pb_type(pb + 512), MIGRATE_MOVABLE);
        }
        EXPECT_EQ(zone_of(ZONE_NORMAL)->nr_isolate_pageblock, 0u);
        EXPECT_EQ(free_pages(), before);
    }
    EXPECT_EQ(alloc_contig_range(pb, pb + 512, MIGRATE_MOVABLE, GFP_KERNEL), -EBUSY);
    EXPECT_EQ(pb_type(pb), busy_type);
    EXPECT_EQ(test_pages_isolated(pb, pb + 512, 0), -EBUSY);
    EXPECT_EQ(check_free_lists(), before);
}

TEST_F(Isolation, PageInUseByUserMemoryIsBusyWithoutMigration)
{
    boot();
    page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_NE(p, nullptr);
    __set_page_flag(p, PG_lru);
    const unsigned long pb = page_to_pfn(p) & ~511UL;
    drain_all();
    const unsigned long before = free_pages();
    EXPECT_EQ(alloc_contig_range(pb, pb + 512, MIGRATE_MOVABLE, GFP_KERNEL), -EBUSY);
    EXPECT_EQ(pb_type(pb), MIGRATE_MOVABLE);
    EXPECT_EQ(zone_of(ZONE_NORMAL)->nr_isolate_pageblock, 0u);
    EXPECT_EQ(check_free_lists(), before);
    __clear_page_flag(p, PG_lru);
    __free_pages(p, 0);
}

TEST_F(Isolation, ContigRangesComeBackWhole)
{
    struct Case {
        const char *what;
        unsigned long off, len; // from a free order-10 block
    };
    const std::vector<Case> cases = {
        {"one page inside an order-10 block", 5, 1},
        {"a whole aligned pageblock", 512, 512},
        {"unaligned over three pageblocks", 100, 1400},
        {"ending in the middle of a block", 0, 700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front())
            TearDown();
        boot();
        zone *z = zone_of(ZONE_NORMAL);
        drain_all();
        list_head *l = &z->free_area[MAX_PAGE_ORDER].free_list[MIGRATE_MOVABLE];
        ASSERT_FALSE(list_empty(l));
        // Two free order-10 blocks in a row, so that the range may run on
        // into the second.
        unsigned long base = 0;
        for (list_head *e = l->next; e != l && !base; e = e->next) {
            const unsigned long pfn = page_to_pfn(list_entry(e, page, buddy_list));
            page *next = pfn_to_page(pfn + 1024);
            if (pfn + 2048 <= END_PFN && PageBuddy(next) && buddy_order(next) == MAX_PAGE_ORDER)
                base = pfn;
        }
        ASSERT_NE(base, 0u);
        const unsigned long start = base + c.off, end = start + c.len;
        const unsigned long before = free_pages();
        const std::vector<unsigned long> orders = nr_free_by_order();

        ASSERT_EQ(alloc_contig_range(start, end, MIGRATE_MOVABLE, GFP_KERNEL), 0);
        for (unsigned long pfn = start; pfn < end; pfn++) {
            page *p = pfn_to_page(pfn);
            ASSERT_EQ(page_ref_count(p), 1) << pfn;
            ASSERT_FALSE(PageBuddy(p)) << pfn;
        }
        EXPECT_EQ(free_pages(), before - c.len);
        EXPECT_EQ(check_free_lists(), before - c.len);
        EXPECT_EQ(z->nr_isolate_pageblock, 0u);
        EXPECT_TRUE(all_types(base, base + 2048, MIGRATE_MOVABLE));

        free_contig_range(start, c.len);
        drain_all();
        EXPECT_EQ(kovra_take_log().find("still in use"), std::string::npos);
        EXPECT_EQ(free_pages(), before);
        EXPECT_EQ(nr_free_by_order(), orders);
    }
}

TEST_F(Isolation, IsolatedPageblocksGiveNothingOut)
{
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    drain_all();
    const unsigned long pb = BASE_PFN + 8192;
    const unsigned long before = free_pages();
    ASSERT_EQ(start_isolate_page_range(pb, pb + 1024, MIGRATE_MOVABLE, 0, GFP_KERNEL), 0);
    EXPECT_EQ(z->nr_isolate_pageblock, 2u);
    EXPECT_EQ(free_pages(), before - 1024);
    EXPECT_EQ(test_pages_isolated(pb, pb + 1024, 0), 0);
    // A second isolation of the same pageblock fails.
    EXPECT_EQ(start_isolate_page_range(pb, pb + 512, MIGRATE_MOVABLE, 0, GFP_KERNEL), -EBUSY);
    EXPECT_EQ(z->nr_isolate_pageblock, 2u);

    // Pages freed into an isolated pageblock stay out of circulation.
    std::vector<page *> got;
    while (page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 0)) {
        EXPECT_FALSE(page_to_pfn(p) >= pb && page_to_pfn(p) < pb + 1024);
        got.push_back(p);
    }
    for (page *p : got)
        __free_pages(p, 0);
    drain_all();

    undo_isolate_page_range(pb, pb + 1024, MIGRATE_MOVABLE);
    EXPECT_EQ(z->nr_isolate_pageblock, 0u);
    EXPECT_EQ(free_pages(), before);
    EXPECT_EQ(check_free_lists(), before);
    EXPECT_TRUE(all_types(pb, pb + 1024, MIGRATE_MOVABLE));
}

TEST_F(Isolation, BoundaryBlocksAreSplit)
{
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    drain_all();
    list_head *l = &z->free_area[MAX_PAGE_ORDER].free_list[MIGRATE_MOVABLE];
    page *block = list_entry(l->next, page, buddy_list);
    const unsigned long pfn = page_to_pfn(block);
    const unsigned long before = free_pages();
    EXPECT_EQ(split_free_page(block, 9, 512), -ENOENT);

    // Isolating the upper half splits the order-10 block at the boundary;
    // the halves stay apart while their types differ.
    ASSERT_EQ(start_isolate_page_range(pfn + 512, pfn + 1024, MIGRATE_MOVABLE, 0, GFP_KERNEL), 0);
    EXPECT_TRUE(PageBuddy(block) && buddy_order(block) == 9);
    page *upper = pfn_to_page(pfn + 512);
    EXPECT_TRUE(PageBuddy(upper) && buddy_order(upper) == 9);
    EXPECT_EQ(pages_on(z, MIGRATE_ISOLATE), 512u);
    EXPECT_EQ(free_pages(), before - 512);
    EXPECT_EQ(test_pages_isolated(pfn + 512, pfn + 1024, 0), 0);
    EXPECT_EQ(test_pages_isolated(pfn, pfn + 1024, 0), -EBUSY);

    // Giving it back merges the two halves again.
    undo_isolate_page_range(pfn + 512, pfn + 1024, MIGRATE_MOVABLE);
    EXPECT_TRUE(PageBuddy(block) && buddy_order(block) == MAX_PAGE_ORDER);
    EXPECT_EQ(free_pages(), before);
    EXPECT_EQ(check_free_lists(), before);
}

TEST_F(Isolation, ContigPagesAndStillUsedWarning)
{
    boot();
    drain_all();
    const unsigned long before = free_pages();
    page *p = alloc_contig_pages(64, GFP_KERNEL, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_to_pfn(p) % 64, 0u);
    page *q = alloc_contig_pages(64, GFP_KERNEL, 0, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(p, q);
    EXPECT_EQ(free_pages(), before - 128);

    // A page with a second reference is reported and keeps one.
    get_page(p + 3);
    free_contig_range(page_to_pfn(p), 64);
    EXPECT_NE(kovra_take_log().find("1 pages are still in use!"), std::string::npos);
    EXPECT_EQ(page_ref_count(p + 3), 1);
    __free_pages(p + 3, 0);
    free_contig_range(page_to_pfn(q), 64);
    drain_all();
    EXPECT_EQ(free_pages(), before);
    EXPECT_EQ(alloc_contig_pages(0, GFP_KERNEL, 0, nullptr), nullptr);
}

class Report : public Steal {
protected:
    // The log with continuations joined and level markers dropped.
    static std::string take_lines()
    {
        std::string log = kovra_take_log(), out;
        for (size_t i = 0; i < log.size(); i++) {
            if (log[i] == '\x01' && i + 1 < log.size()) {
                if (log[i + 1] == 'c' && !out.empty() && out.back() == '\n')
                    out.pop_back();
                i++;
                continue;
            }
            out += log[i];
        }
        return out;
    }
};

TEST_F(Report, FreeAreasPerOrderWithTypeLetters)
{
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    empty_zone(z);
    const unsigned long pb = BASE_PFN + 8192;
    set_pageblock_migratetype(pfn_to_page(pb + 512), MIGRATE_MOVABLE);
    for (unsigned long off : {0UL, 2UL, 4UL})
        put_block(z, pb + off, 0, MIGRATE_UNMOVABLE);
    put_block(z, pb + 512, 2, MIGRATE_MOVABLE);
    kovra_take_log();
    __show_mem(0, nullptr, ZONE_NORMAL);
    const std::string log = take_lines();
    EXPECT_NE(log.find("Node 0 Normal: 3*4kB (U) 0*8kB 1*16kB (M) 0*32kB 0*64kB 0*128kB 0*256kB "
                       "0*512kB 0*1024kB 0*2048kB 0*4096kB = 28kB\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Mem-Info:\nactive_anon:"), std::string::npos);
    EXPECT_NE(log.find("\nNode 0 Normal free:28kB boost:0kB min:"), std::string::npos);
    EXPECT_NE(log.find("\nlowmem_reserve[]: 0 0 0 0\n"), std::string::npos);
    EXPECT_NE(log.find("\nNode 0 DMA: "), std::string::npos);
    EXPECT_NE(log.find(" total pagecache pages\n"), std::string::npos);

    // Zones above the bound and nodes outside the mask are left out.
    __show_free_areas(0, nullptr, ZONE_DMA32);
    EXPECT_EQ(take_lines().find("Normal"), std::string::npos);
    nodemask_t none = {0};
    __show_free_areas(SHOW_MEM_FILTER_NODES, &none, ZONE_NORMAL);
    const std::string filtered = take_lines();
    EXPECT_EQ(filtered.find("Node 0"), std::string::npos) << filtered;
    EXPECT_NE(filtered.find("free_pcp:0"), std::string::npos);
}

TEST_F(Report, AvailableMemoryIsNeverNegative)
{
    boot();
    const long avail = si_mem_available();
    EXPECT_GT(avail, 0);
    EXPECT_LE(avail, static_cast<long>(global_zone_page_state(NR_FREE_PAGES)));
    const unsigned long saved = totalreserve_pages;
    totalreserve_pages = global_zone_page_state(NR_FREE_PAGES) + 100;
    EXPECT_EQ(si_mem_available(), 0);
    totalreserve_pages = saved;
}

} // namespace
