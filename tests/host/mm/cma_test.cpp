// Contiguous memory areas on the host-booted page allocator: declaration
// checks, activation, aligned allocation around busy pages, and release.

#include "page_alloc_fixture.h"

#include <kovra/cma.h>
#include <kovra/errno.h>
#include <kovra/page-isolation.h>
#include <kovra/vmstat.h>

#include <string>

namespace {

class Cma : public PageAlloc {
protected:
    void SetUp() override { cma_host_reset(); }
    void TearDown() override
    {
        cma_host_reset();
        PageAlloc::TearDown();
    }

    // Boots with the areas declared by @declare, then activates them.
    void boot_with(std::function<void()> declare)
    {
        boot({{0, SZ_1M}}, false, declare);
        ASSERT_EQ(cma_init_reserved_areas(), 0);
    }

    static unsigned long event(enum vm_event_item item)
    {
        std::vector<unsigned long> v(NR_VM_EVENT_ITEMS);
        all_vm_events(v.data());
        return v[item];
    }

    // The log without its level markers.
    static std::string take_log()
    {
        std::string log = kovra_take_log(), out;
        for (size_t i = 0; i < log.size(); i++) {
            if (log[i] == '\x01' && i + 1 < log.size()) {
                i++;
                continue;
            }
            out += log[i];
        }
        return out;
    }

    static long free_cma()
    {
        drain_all();
        return zone_page_state(zone_of(ZONE_NORMAL), NR_FREE_CMA_PAGES);
    }

    cma *area = nullptr;
};

TEST_F(Cma, DeclarationChecks)
{
    const phys_addr_t SZ_4M = 4 * SZ_1M;
    struct Case {
        const char *what;
        phys_addr_t base, size, limit, align;
        bool fixed;
        int ret;
        const char *log; // expected in the log, or null for silence
    };
    const std::vector<Case> cases = {
        {"size 0", 0, 0, 0, 0, false, -EINVAL, nullptr},
        {"alignment not a power of two", 0, SZ_4M, 0, 3 * SZ_1M, false, -EINVAL, nullptr},
        {"fixed base off alignment", RAM_BASE + SZ_1M, SZ_4M, 0, 0, true, -EINVAL,
         "cma: Region at 0x0000000040100000 must be aligned to 0x0000000000200000 bytes\n"
         "cma: Failed to reserve 4 MiB\n"},
        {"fixed base already reserved", RAM_BASE, SZ_4M, 0, 0, true, -EBUSY,
         "cma: Failed to reserve 4 MiB\n"},
        {"beyond the limit", RAM_BASE + 16 * SZ_1M, SZ_4M, RAM_BASE + 18 * SZ_1M, 0, true, -EINVAL,
         "cma: Size (0x0000000000400000) of region at 0x0000000041000000 exceeds limit "
         "(0x0000000041200000)\n"
         "cma: Failed to reserve 4 MiB\n"},
        {"free placement", 0, SZ_4M, 0, 0, false, 0, "cma: Reserved 4 MiB at 0x"},
        {"fixed placement", RAM_BASE + 16 * SZ_1M, SZ_4M, 0, 0, true, 0,
         "cma: Reserved 4 MiB at 0x0000000041000000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front())
            TearDown();
        cma_host_reset();
        boot({{0, SZ_1M}}, false, [&] {
            kovra_take_log();
            EXPECT_EQ(cma_declare_contiguous_nid(c.base, c.size, c.limit, c.align, 0, c.fixed,
                                                 nullptr, &area, 0),
                      c.ret);
            const std::string log = take_log();
            if (c.log)
                EXPECT_NE(log.find(c.log), std::string::npos) << log;
            else
                EXPECT_EQ(log, "");
        });
        EXPECT_EQ(cma_area_count, c.ret ? 0u : 1u);
        if (!c.ret) {
            EXPECT_EQ(std::string(cma_get_name(area)), "cma0\n");
            EXPECT_EQ(cma_get_size(area), SZ_4M);
            EXPECT_EQ(totalcma_pages, 1024u);
            // The area stays out of the buddy allocator until activated.
            EXPECT_TRUE(PageReserved(pfn_to_page(area->base_pfn)));
        }
    }
}

TEST_F(Cma, TableFullAndRegisteredRanges)
{
    boot({{0, SZ_1M}}, false, [&] {
        memblock_reserve(RAM_BASE + 16 * SZ_1M, 20 * 2 * SZ_1M + 2 * SZ_1M);
        // Unaligned, and not reserved.
        EXPECT_EQ(cma_init_reserved_mem(RAM_BASE + 15 * SZ_1M, 2 * SZ_1M, 0, "x", &area), -EINVAL);
        EXPECT_EQ(cma_init_reserved_mem(RAM_BASE + 12 * SZ_1M, 2 * SZ_1M, 0, "x", &area), -EINVAL);
        for (int i = 0; i < MAX_CMA_AREAS; i++)
            ASSERT_EQ(cma_init_reserved_mem(RAM_BASE + 16 * SZ_1M + 2 * SZ_1M * i, 2 * SZ_1M, 0,
                                            "a-long-name-that-is-cut-after-sixty-three-characters-"
                                            "xxxxxxxxxxxxxxxx",
                                            &area),
                      0);
        kovra_take_log();
        EXPECT_EQ(cma_init_reserved_mem(RAM_BASE + 56 * SZ_1M, 2 * SZ_1M, 0, nullptr, &area),
                  -ENOSPC);
        EXPECT_EQ(take_log(), "cma: Not enough slots for CMA reserved regions!\n");
        EXPECT_EQ(cma_declare_contiguous_nid(0, 2 * SZ_1M, 0, 0, 0, false, nullptr, &area, 0),
                  -ENOSPC);
    });
    EXPECT_EQ(strlen(cma_areas[0].name), 63u);
    std::vector<unsigned long> seen;
    EXPECT_EQ(cma_for_each_area(
                  [](cma *c, void *data) {
                      auto *v = static_cast<std::vector<unsigned long> *>(data);
                      v->push_back(c->base_pfn);
                      return v->size() == 3 ? 7 : 0;
                  },
                  &seen),
              7);
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Cma, ActivationGivesPageblocksToTheBuddyAllocator)
{
    unsigned long ram_before = 0;
    boot({{0, SZ_1M}}, false, [&] {
        ASSERT_EQ(cma_declare_contiguous_nid(RAM_BASE + 32 * SZ_1M, 4 * SZ_1M, 0, 0, 0, true,
                                             "test", &area, 0),
                  0);
    });
    ram_before = totalram_pages();
    ASSERT_EQ(cma_init_reserved_areas(), 0);
    EXPECT_EQ(totalram_pages(), ram_before + 1024);
    EXPECT_EQ(zone_of(ZONE_NORMAL)->cma_pages, 1024u);
    EXPECT_EQ(free_cma(), 1024);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(area->base_pfn)), MIGRATE_CMA);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(area->base_pfn + 512)), MIGRATE_CMA);
    EXPECT_FALSE(PageReserved(pfn_to_page(area->base_pfn + 7)));

    // An unmovable or CMA-less movable request never lands in the area.
    for (int i = 0; i < 64; i++) {
        page *p = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(get_pageblock_migratetype(p), MIGRATE_CMA);
    }
}

TEST_F(Cma, AreaAcrossZonesFailsToActivate)
{
    // [6 MiB, 10 MiB) spans the DMA and DMA32 zones.
    boot({{0, SZ_1M}}, false, [&] {
        ASSERT_EQ(cma_declare_contiguous_nid(RAM_BASE + 6 * SZ_1M, 4 * SZ_1M, 0, 0, 0, true,
                                             "split", &area, 0),
                  0);
    });
    const unsigned long ram_before = totalram_pages();
    kovra_take_log();
    ASSERT_EQ(cma_init_reserved_areas(), 0);
    EXPECT_NE(kovra_take_log().find("cma: CMA area split could not be activated\n"),
              std::string::npos);
    EXPECT_EQ(area->count, 0u);
    EXPECT_EQ(totalcma_pages, 0u);
    // The pages became ordinary memory.
    EXPECT_EQ(totalram_pages(), ram_before + 1024);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(PFN_DOWN(RAM_BASE + 6 * SZ_1M))),
              MIGRATE_MOVABLE);
    EXPECT_EQ(cma_alloc(area, 1, 0, true), nullptr);
}

TEST_F(Cma, AlignedRunsAroundBusyPages)
{
    // A base 512 pages past a 1024-page boundary: alignment is of the
    // page frame, not of the bit index.
    boot_with([&] {
        ASSERT_EQ(cma_declare_contiguous_nid(RAM_BASE + 34 * SZ_1M, 4 * SZ_1M, 0, 0, 0, true,
                                             "test", &area, 0),
                  0);
    });
    const unsigned long base = area->base_pfn;
    ASSERT_EQ(base % 1024, 512u);
    const long before = free_cma();

    page *a = cma_alloc(area, 4, 4, false);
    page *b = cma_alloc(area, 4, 4, false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(page_to_pfn(a), base);
    EXPECT_EQ(page_to_pfn(b), base + 16);
    page *c = cma_alloc(area, 1, 10, false);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(page_to_pfn(c), base + 512);
    EXPECT_EQ(free_cma(), before - 9);

    // A page taken outside the bitmap makes its run busy; the search goes
    // on after the run and the alignment mask.
    ASSERT_EQ(alloc_contig_range(base + 33, base + 34, MIGRATE_CMA, GFP_KERNEL), 0);
    page *d = cma_alloc(area, 16, 4, false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(page_to_pfn(d), base + 48);

    // The whole area only when all of it is free.
    EXPECT_EQ(cma_alloc(area, area->count, 0, true), nullptr);
    for (auto [p, n] : {std::pair{a, 4UL}, {b, 4UL}, {c, 1UL}, {d, 16UL}})
        EXPECT_TRUE(cma_release(area, p, n));
    free_contig_range(base + 33, 1);
    EXPECT_EQ(free_cma(), before);
    page *all = cma_alloc(area, area->count, 0, false);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(free_cma(), 0);
    EXPECT_TRUE(cma_release(area, all, area->count));
    EXPECT_EQ(free_cma(), before);
    EXPECT_EQ(check_free_lists(), global_zone_page_state(NR_FREE_PAGES));
}

TEST_F(Cma, FailuresAndRelease)
{
    boot_with([&] {
        ASSERT_EQ(cma_declare_contiguous_nid(RAM_BASE + 32 * SZ_1M, 2 * SZ_1M, 0, 0, 0, true,
                                             "small", &area, 0),
                  0);
    });
    const unsigned long fails = event(CMA_ALLOC_FAIL), wins = event(CMA_ALLOC_SUCCESS);
    kovra_take_log();
    EXPECT_EQ(cma_alloc(area, 513, 0, true), nullptr);
    EXPECT_EQ(cma_alloc(area, 0, 0, true), nullptr);
    EXPECT_EQ(cma_alloc(nullptr, 1, 0, true), nullptr);
    EXPECT_EQ(kovra_take_log(), "");
    page *p = cma_alloc(area, 512, 0, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cma_alloc(area, 1, 0, false), nullptr);
    EXPECT_EQ(take_log(),
              "cma: cma_alloc: small: alloc failed, req-size: 1 pages, ret: -12\n");
    EXPECT_EQ(event(CMA_ALLOC_FAIL), fails + 4);
    EXPECT_EQ(event(CMA_ALLOC_SUCCESS), wins + 1);

    // Only ranges inside the area are taken back.
    page *outside = alloc_pages(GFP_KERNEL, 0);
    EXPECT_FALSE(cma_release(area, outside, 1));
    EXPECT_FALSE(cma_release(area, nullptr, 1));
    EXPECT_FALSE(cma_release(nullptr, p, 1));
    EXPECT_FALSE(cma_release(area, p + 500, 13));
    EXPECT_EQ(page_ref_count(p + 500), 1);
    __free_pages(outside, 0);
    EXPECT_TRUE(cma_release(area, p, 512));
    EXPECT_NE(cma_alloc(area, 512, 0, false), nullptr);
}

} // namespace
