// The page allocator booted on host "physical" memory: release of boot
// memory, buddy allocation and merging, watermarks and per-CPU lists.

#include "../../../mm/internal.h"

#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/vmstat.h>

#include "kernel_env.h"
#include "percpu_host.h"
#include "physmem_host.h"
#include "page_alloc_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace {


TEST_F(PageAlloc, BootReleaseCountsAddUp)
{
    boot({{0, SZ_1M}, {5 * SZ_1M + 4096, 3 * 4096}});
    EXPECT_EQ(totalram_pages(), free_at_boot);
    unsigned long managed = 0;
    for (int zi = 0; zi < MAX_NR_ZONES; zi++)
        managed += zone_managed_pages(zone_of(zi));
    EXPECT_EQ(managed, free_at_boot);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_at_boot);
    EXPECT_EQ(check_free_lists(), free_at_boot);

    // Zones as asked for; reserved pages keep reserved descriptors.
    EXPECT_EQ(zone_of(ZONE_DMA)->zone_start_pfn, BASE_PFN);
    EXPECT_EQ(zone_of(ZONE_DMA)->spanned_pages, 2048u);
    EXPECT_EQ(zone_of(ZONE_DMA32)->spanned_pages, 2048u);
    EXPECT_EQ(zone_of(ZONE_NORMAL)->spanned_pages, 16384u - 4096u);
    EXPECT_EQ(zone_of(ZONE_MOVABLE)->spanned_pages, 0u);
    EXPECT_TRUE(PageReserved(pfn_to_page(BASE_PFN)));
    EXPECT_TRUE(PageReserved(pfn_to_page(BASE_PFN + 1281)));
    EXPECT_FALSE(PageReserved(pfn_to_page(BASE_PFN + 1280)));
    EXPECT_EQ(page_zonenum(pfn_to_page(BASE_PFN + 3000)), ZONE_DMA32);
    // Descriptors past the end of RAM up to the section end are unavailable.
    EXPECT_EQ(memmap_end_pfn, BASE_PFN + PAGES_PER_SECTION);
    EXPECT_TRUE(PageReserved(pfn_to_page(END_PFN + 5)));
}

TEST_F(PageAlloc, FreeRangeIsReleasedInAlignedBlocks)
{
    // Leave only frames [5, 2048) of the section free.
    boot({{0, 5 * 4096}}, false, [] {
        memblock_reserve(RAM_BASE + 2048 * 4096, RAM_SIZE - 2048 * 4096);
    });
    EXPECT_EQ(totalram_pages(), 2043u);
    EXPECT_EQ(nr_free_by_order(),
              (std::vector<unsigned long>{1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(check_free_lists(), 2043u);
}

TEST_F(PageAlloc, OrderLimitAndNodeMask)
{
    boot();
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, NR_ORDERS), nullptr);
    page *p = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_to_pfn(p) % 1024, 0u);
    __free_pages(p, MAX_PAGE_ORDER);
    nodemask_t none = {0};
    EXPECT_EQ(__alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0, 0, &none), nullptr);
    EXPECT_EQ(alloc_pages(GFP_KERNEL, NR_ORDERS + 1), nullptr); // warns once, still fails
}

TEST_F(PageAlloc, ZoneModifiersPickZones)
{
    boot();
    struct Case {
        gfp_t gfp;
        int zone;
    };
    for (const Case &c : std::initializer_list<Case>{{GFP_KERNEL, ZONE_NORMAL},
                                                     {GFP_KERNEL | GFP_DMA, ZONE_DMA},
                                                     {GFP_KERNEL | GFP_DMA32, ZONE_DMA32},
                                                     {GFP_HIGHUSER_MOVABLE, ZONE_NORMAL}}) {
        page *p = alloc_pages(c.gfp, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(page_zonenum(p), c.zone) << std::hex << c.gfp;
        __free_pages(p, 0);
    }
}

TEST_F(PageAlloc, ZeroedAndAddressedPages)
{
    boot();
    const unsigned long addr = __get_free_pages(GFP_KERNEL, 2);
    ASSERT_NE(addr, 0u);
    memset(reinterpret_cast<void *>(addr), 0xAB, 4 * PAGE_SIZE);
    free_pages(addr, 2);
    const unsigned long z = get_zeroed_page(GFP_KERNEL);
    ASSERT_NE(z, 0u);
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        ASSERT_EQ(reinterpret_cast<unsigned char *>(z)[i], 0);
    EXPECT_EQ(page_ref_count(virt_to_page(reinterpret_cast<void *>(z))), 1);
    free_page(z);
    free_pages(0, 3); // nothing
}

TEST_F(PageAlloc, RandomAllocFreeMergesBack)
{
    boot({{0, SZ_1M}}, true);
    drain_all();
    const std::vector<unsigned long> initial = nr_free_by_order();
    const unsigned long initial_free = check_free_lists();

    std::mt19937 rng(7);
    std::map<unsigned long, unsigned> held; // pfn -> order
    const gfp_t kinds[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE,
                           GFP_KERNEL | GFP_DMA32};
    for (int step = 0; step < 6000; step++) {
        if (held.empty() || rng() % 100 < 55) {
            const unsigned order = (rng() % 4) ? rng() % 4 : rng() % NR_ORDERS;
            page *p = alloc_pages(kinds[rng() % 4] | __GFP_NOWARN, order);
            if (!p)
                continue;
            const unsigned long pfn = page_to_pfn(p);
            ASSERT_EQ(page_ref_count(p), 1);
            ASSERT_FALSE(PageBuddy(p));
            auto next = held.lower_bound(pfn);
            if (next != held.end())
                ASSERT_LE(pfn + (1UL << order), next->first) << "overlap";
            if (next != held.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + (1UL << prev->second), pfn) << "overlap";
            }
            held[pfn] = order;
        } else {
            auto it = held.begin();
            std::advance(it, rng() % held.size());
            __free_pages(pfn_to_page(it->first), it->second);
            held.erase(it);
        }
        if (step % 500 == 0) {
            unsigned long in_use = 0;
            for (auto [pfn, order] : held)
                in_use += 1UL << order;
            ASSERT_EQ(check_free_lists() + in_use, initial_free) << step;
        }
    }
    for (auto [pfn, order] : held)
        __free_pages(pfn_to_page(pfn), order);
    drain_all();
    EXPECT_EQ(check_free_lists(), initial_free);
    EXPECT_EQ(nr_free_by_order(), initial);
}

TEST_F(PageAlloc, IsFreeBuddyPage)
{
    boot();
    page *p = alloc_pages(GFP_KERNEL, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(is_free_buddy_page(p));
    EXPECT_FALSE(is_free_buddy_page(p + 5));
    __free_pages(p, 3);
    drain_all();
    for (int i = 0; i < 8; i++)
        EXPECT_TRUE(is_free_buddy_page(p + i)) << i;
}

TEST_F(PageAlloc, PartialFreeKeepsTheFirstPage)
{
    boot();
    page *p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    get_page(p);
    __free_pages(p, 2);
    drain_all();
    EXPECT_FALSE(is_free_buddy_page(p));
    for (int i = 1; i < 4; i++)
        EXPECT_TRUE(is_free_buddy_page(p + i)) << i;
    EXPECT_EQ(page_ref_count(p), 1);
    __free_pages(p, 0);
    drain_all();
    EXPECT_TRUE(is_free_buddy_page(p));
}

TEST_F(PageAlloc, BadPageStaysOut)
{
    boot();
    page *p = alloc_pages(GFP_KERNEL, 4);
    ASSERT_NE(p, nullptr);
    const unsigned long before = global_zone_page_state(NR_FREE_PAGES);
    p->mapping = reinterpret_cast<void *>(0x1000);
    kovra_take_log();
    __free_pages(p, 4);
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("BUG: Bad page state in process"), std::string::npos);
    EXPECT_NE(log.find("non-NULL mapping"), std::string::npos);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), before);
    EXPECT_FALSE(is_free_buddy_page(p));
}

TEST_F(PageAlloc, WatermarkArithmetic)
{
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    struct Case {
        unsigned mode;
        long free;
        bool ok;
    };
    // A min mark of 1000 becomes 375 with min-reserve and non-blocking, 500
    // for an OOM victim.
    for (const Case &c : std::initializer_list<Case>{{AM_MINRES | AM_NONBLOCK, 376, true},
                                                     {AM_MINRES | AM_NONBLOCK, 375, false},
                                                     {AM_OOM, 501, true},
                                                     {AM_OOM, 500, false},
                                                     {0, 1001, true},
                                                     {0, 1000, false}})
        EXPECT_EQ(__zone_watermark_ok(z, 0, 1000, ZONE_NORMAL, c.mode, c.free), c.ok)
            << c.mode << " " << c.free;

    // Higher orders need a free block of at least that order that the mode
    // may use: only "HighAtomic" blocks are not enough.
    zone *dma = zone_of(ZONE_DMA);
    {
        const unsigned long flags = spin_lock_irqsave(&dma->lock);
        for (unsigned o = 3; o < NR_ORDERS; o++)
            for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
                list_head *l = &dma->free_area[o].free_list[mt];
                while (!list_empty(l))
                    list_move(l->next, &dma->free_area[o].free_list[MIGRATE_HIGHATOMIC]);
            }
        EXPECT_FALSE(__zone_watermark_ok(dma, 3, 0, ZONE_DMA, 0, 1L << 20));
        EXPECT_TRUE(__zone_watermark_ok(dma, 3, 0, ZONE_DMA, AM_HIGHATOMIC, 1L << 20));
        EXPECT_TRUE(__zone_watermark_ok(dma, 3, 0, ZONE_DMA, AM_OOM, 1L << 20));
        spin_unlock_irqrestore(&dma->lock, flags);
    }
}

TEST_F(PageAlloc, LowWatermarkStopsOrdinaryRequests)
{
    boot({{0, SZ_1M}}, true);
    drain_all();
    // Restrict requests to "DMA" and put its low mark 100 pages below free.
    zone *z = zone_of(ZONE_DMA);
    const long free = zone_page_state(z, NR_FREE_PAGES);
    z->_watermark[WMARK_MIN] = static_cast<unsigned long>(free - 150);
    z->_watermark[WMARK_LOW] = static_cast<unsigned long>(free - 100);
    z->_watermark[WMARK_HIGH] = static_cast<unsigned long>(free - 50);
    std::vector<page *> got;
    for (;;) {
        page *p = alloc_pages(GFP_KERNEL | GFP_DMA | __GFP_NOWARN, 0);
        if (!p)
            break;
        got.push_back(p);
        ASSERT_LT(got.size(), 1000u);
    }
    // Pages may sit on this CPU's list beyond what the mark allows, never
    // more than one refill.
    EXPECT_GE(got.size(), 100u);
    EXPECT_LE(zone_page_state(z, NR_FREE_PAGES), free - 100 + 1);
    // An atomic request may dip below low, down towards 3/8 of min.
    gfp_permitted_mask = __GFP_BITS_MASK;
    page *a = alloc_pages(GFP_ATOMIC | GFP_DMA, 0);
    EXPECT_NE(a, nullptr);
    if (a)
        got.push_back(a);
    gfp_permitted_mask = __GFP_BITS_MASK & ~(__GFP_IO | __GFP_FS | __GFP_RECLAIM);
    for (page *p : got)
        __free_pages(p, 0);
    drain_all();
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free);
}

TEST_F(PageAlloc, PerCpuBatchAndHigh)
{
    struct Case {
        unsigned long managed;
        int batch;
    };
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    for (const Case &c : std::initializer_list<Case>{{4095, 0}, {16384, 3}, {262144, 63},
                                                     {1048576, 63}, {1UL << 22, 63}}) {
        atomic_long_set(&z->managed_pages, static_cast<long>(c.managed));
        EXPECT_EQ(zone_batchsize(z), c.batch) << c.managed;
    }
}

TEST_F(PageAlloc, BootListsHandEveryFreeBack)
{
    boot();
    zone *z = zone_of(ZONE_NORMAL);
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zone_pcp(z, 0)->count, 0);
    __free_pages(p, 0);
    EXPECT_EQ(zone_pcp(z, 0)->count, 0);
    EXPECT_TRUE(is_free_buddy_page(p));
}

TEST_F(PageAlloc, PerCpuListsRefillAndHandBack)
{
    boot({{0, SZ_1M}}, true);
    zone *z = zone_of(ZONE_NORMAL);
    per_cpu_pages *pcp = zone_pcp(z, 0);
    // No watermarks yet: high is batch x 4.
    ASSERT_EQ(pcp->batch, std::max(1, zone_batchsize(z)));
    ASSERT_EQ(pcp->high, pcp->batch * 4);
    pcp->batch = 8;
    pcp->high = 40;

    // A refill takes a batch; consecutive allocations get ascending frames.
    page *a = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pcp->count, 7);
    page *b = alloc_pages(GFP_KERNEL, 0);
    EXPECT_EQ(page_to_pfn(b), page_to_pfn(a) + 1);
    EXPECT_EQ(pcp->count, 6);

    std::vector<page *> pages;
    for (int i = 0; i < 200; i++)
        pages.push_back(alloc_pages(GFP_KERNEL, 0));
    pages.push_back(a);
    pages.push_back(b);
    // Frees accumulate until high, then hand back batch << free_factor,
    // clamped to [batch, high - batch], doubling up to 5 times.
    int i = 0;
    // Free until a hand-back happens; returns the count it left.
    auto free_until_handback = [&] {
        for (int prev = pcp->count; i < 202; prev = pcp->count) {
            __free_pages(pages[i++], 0);
            if (pcp->count <= prev)
                return pcp->count;
        }
        return -1;
    };
    EXPECT_EQ(free_until_handback(), 40 - 8);
    EXPECT_EQ(pcp->free_factor, 1);
    EXPECT_EQ(free_until_handback(), 40 - 16);
    EXPECT_EQ(pcp->free_factor, 2);
    // Clamped at high - batch from now on.
    EXPECT_EQ(free_until_handback(), 40 - 32);
    EXPECT_EQ(pcp->free_factor, 2);
    for (; i < 202; i++) {
        __free_pages(pages[i], 0);
        ASSERT_LT(pcp->count, 40);
    }
    // An allocation halves the factor.
    page *c = alloc_pages(GFP_KERNEL, 0);
    EXPECT_LE(pcp->free_factor, 2);
    __free_pages(c, 0);
    drain_local_pages(z);
    EXPECT_EQ(pcp->count, 0);
    EXPECT_EQ(check_free_lists(), free_at_boot);
}

TEST_F(PageAlloc, PageblockFlagsAreIndependent)
{
    boot();
    page *p = pfn_to_page(BASE_PFN + 8 * 512);
    const unsigned long pfn = page_to_pfn(p);
    set_pfnblock_flags_mask(p, 1UL << PB_migrate_skip, pfn, 1UL << PB_migrate_skip);
    for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
        set_pageblock_migratetype(p, mt);
        EXPECT_EQ(get_pageblock_migratetype(p), mt);
        EXPECT_EQ(get_pfnblock_flags_mask(p, pfn, 1UL << PB_migrate_skip), 1UL << PB_migrate_skip);
        for (int nb = 1; nb < 16; nb++)
            EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(pfn + nb * 512)), MIGRATE_MOVABLE);
    }
    mobility_grouping_off = 1;
    set_pageblock_migratetype(p, MIGRATE_RECLAIMABLE);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
    set_pageblock_migratetype(p, MIGRATE_CMA);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_CMA);
    mobility_grouping_off = 0;
}

TEST_F(PageAlloc, UnmovableRequestClaimsAMovableBlock)
{
    boot();
    // All free memory starts "Movable"; an unmovable request takes the
    // largest block and converts its pageblocks.
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
    const unsigned long pfn = page_to_pfn(p);
    const unsigned long block = pfn & ~1023UL;
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(block)), MIGRATE_UNMOVABLE);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(block + 512)), MIGRATE_UNMOVABLE);
    __free_pages(p, 0);
    check_free_lists();
}

TEST_F(PageAlloc, MemmapEstimate)
{
    EXPECT_EQ(calc_memmap_size(1000000, 900000), 14063u);
    EXPECT_EQ(calc_memmap_size(1000000, 990000), 15625u);
}

TEST_F(PageAlloc, ZoneBelowDramIsEmptyAndMovableZoneFromKernelcore)
{
    kovra_physmem_setup(RAM_BASE, RAM_SIZE);
    memblock_host_reset();
    mm_host_reset();
    memblock_add(RAM_BASE, RAM_SIZE);
    memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
    required_kernelcore = 4096; // 16 MiB
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {BASE_PFN - 1, BASE_PFN - 1, END_PFN, 0};
    kovra_take_log();
    free_area_init(max_zone_pfn);
    const std::string log = kovra_take_log();
    // The range lines are built from a head and a continuation.
    EXPECT_NE(log.find("  DMA      " KERN_CONT "empty"), std::string::npos) << log;
    EXPECT_NE(log.find("  Normal   " KERN_CONT "[mem 0x0000000040000000-0x0000000043ffffff]"),
              std::string::npos);
    EXPECT_EQ(zone_movable_pfn[0], BASE_PFN + 4096);
    EXPECT_EQ(zone_of(ZONE_NORMAL)->spanned_pages, 4096u);
    EXPECT_EQ(zone_of(ZONE_MOVABLE)->zone_start_pfn, BASE_PFN + 4096);
    EXPECT_EQ(zone_of(ZONE_MOVABLE)->spanned_pages, 16384u - 4096u);
    EXPECT_NE(log.find("Movable zone start for each node"), std::string::npos);
}


// Boot computation of min_free_kbytes and the zone marks derived from it.
TEST_F(PageAlloc, WatermarksFollowMinFreeKbytes)
{
    boot({{0, SZ_1M}}, true);
    ASSERT_EQ(init_per_zone_wmark_min(), 0);
    // About 62 MiB above the (still zero) high marks: sqrt(16 x 62000).
    EXPECT_GT(min_free_kbytes, 950);
    EXPECT_LE(min_free_kbytes, 1024);

    unsigned long min_sum = 0;
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone *z = zone_of(zi);
        const unsigned long managed = zone_managed_pages(z);
        min_sum += min_wmark_pages(z);
        const unsigned long gap = low_wmark_pages(z) - min_wmark_pages(z);
        EXPECT_EQ(high_wmark_pages(z) - low_wmark_pages(z), gap) << zi;
        EXPECT_EQ(z->_watermark[WMARK_PROMO] - high_wmark_pages(z), gap) << zi;
        // Small zones: the quarter of the share beats the scaled size.
        EXPECT_EQ(gap, std::max(min_wmark_pages(z) / 4, managed * 10 / 10000)) << zi;
    }
    EXPECT_EQ(zone_managed_pages(zone_of(ZONE_MOVABLE)), 0u);
    EXPECT_EQ(min_wmark_pages(zone_of(ZONE_MOVABLE)), 0u);
    // Shares are rounded down, so they may fall short by a page per zone.
    EXPECT_LE(min_sum, static_cast<unsigned long>(min_free_kbytes) / 4);
    EXPECT_GE(min_sum + MAX_NR_ZONES, static_cast<unsigned long>(min_free_kbytes) / 4);

    // The scale factor takes over once it exceeds a quarter of the share.
    watermark_scale_factor = 1000;
    setup_per_zone_wmarks();
    zone *normal = zone_of(ZONE_NORMAL);
    EXPECT_EQ(low_wmark_pages(normal) - min_wmark_pages(normal),
              zone_managed_pages(normal) / 10);
    // The per-CPU high mark follows the new low mark.
    EXPECT_GT(zone_pcp(normal, 0)->high, 0);
}

TEST_F(PageAlloc, UserMinFreeKbytesIsKept)
{
    boot();
    min_free_kbytes = user_set_min_free_kbytes = 8192;
    kovra_take_log();
    calculate_min_free_kbytes();
    EXPECT_EQ(min_free_kbytes, 8192);
    EXPECT_NE(kovra_take_log().find("min_free_kbytes is not updated to 9"), std::string::npos);
    // A smaller user value gives way to a larger computed one.
    min_free_kbytes = user_set_min_free_kbytes = 100;
    calculate_min_free_kbytes();
    EXPECT_GT(min_free_kbytes, 950);
}

TEST_F(PageAlloc, LowmemReservesAndTotalReserve)
{
    boot();
    init_per_zone_wmark_min();
    const unsigned long dma32 = zone_managed_pages(zone_of(ZONE_DMA32));
    const unsigned long normal = zone_managed_pages(zone_of(ZONE_NORMAL));
    struct Case {
        int ratios[MAX_NR_ZONES];
        long dma[MAX_NR_ZONES];
        long dma32[MAX_NR_ZONES];
    };
    const long d32 = static_cast<long>(dma32), n = static_cast<long>(normal);
    for (const Case &c : std::initializer_list<Case>{
             {{256, 256, 32, 0}, {0, d32 / 256, (d32 + n) / 256, (d32 + n) / 256}, {0, 0, n / 256, n / 256}},
             {{0, 256, 32, 0}, {0, 0, 0, 0}, {0, 0, n / 256, n / 256}},
             {{1, 0, 32, 7}, {0, d32, d32 + n, d32 + n}, {0, 0, 0, 0}},
         }) {
        std::copy(std::begin(c.ratios), std::end(c.ratios), lowmem_reserve_ratio);
        setup_per_zone_lowmem_reserve();
        for (int j = 0; j < MAX_NR_ZONES; j++) {
            EXPECT_EQ(zone_of(ZONE_DMA)->lowmem_reserve[j], c.dma[j]) << c.ratios[0] << " " << j;
            EXPECT_EQ(zone_of(ZONE_DMA32)->lowmem_reserve[j], c.dma32[j]) << c.ratios[1] << " " << j;
            // Nothing above "Normal" can fall back into it.
            EXPECT_EQ(zone_of(ZONE_NORMAL)->lowmem_reserve[j], 0);
        }
        unsigned long expect = 0;
        for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
            zone *z = zone_of(zi);
            const long most = *std::max_element(z->lowmem_reserve + zi, z->lowmem_reserve + MAX_NR_ZONES);
            expect += std::min(static_cast<unsigned long>(std::max(most, 0L)) + high_wmark_pages(z),
                               zone_managed_pages(z));
        }
        EXPECT_EQ(totalreserve_pages, expect);
        EXPECT_EQ(NODE_DATA(0)->totalreserve_pages, expect);
    }
    std::copy_n(std::initializer_list<int>{256, 256, 32, 0}.begin(), MAX_NR_ZONES, lowmem_reserve_ratio);
}

// The DMA zone reserve keeps "Normal" requests out once it is all that is
// left above the marks.
TEST_F(PageAlloc, ReserveProtectsLowerZones)
{
    boot();
    init_per_zone_wmark_min();
    zone *dma = zone_of(ZONE_DMA);
    dma->lowmem_reserve[ZONE_NORMAL] = 1L << 30;
    std::vector<page *> got;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0))
        got.push_back(p);
    for (page *p : got)
        EXPECT_NE(page_zonenum(p), ZONE_DMA);
    // A "DMA" request is not subject to that reserve.
    page *p = alloc_pages(GFP_DMA | __GFP_NOWARN, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_zonenum(p), ZONE_DMA);
    __free_pages(p, 0);
    for (page *q : got)
        __free_pages(q, 0);
    drain_all();
    EXPECT_EQ(check_free_lists(), free_at_boot);
}

TEST_F(PageAlloc, ExactAllocationReturnsTheTail)
{
    boot({{0, SZ_1M}}, true);
    drain_all();
    const unsigned long before = global_zone_page_state(NR_FREE_PAGES);
    void *va = alloc_pages_exact(5 * PAGE_SIZE - 100, GFP_KERNEL);
    ASSERT_NE(va, nullptr);
    drain_all();
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), before - 5);
    page *head = virt_to_page(va);
    EXPECT_EQ(page_to_pfn(head) & 7, 0u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(page_ref_count(head + i), 1) << i;
    memset(va, 0xa5, 5 * PAGE_SIZE);
    free_pages_exact(va, 5 * PAGE_SIZE - 100);
    drain_all();
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), before);
    EXPECT_EQ(check_free_lists(), free_at_boot);
    EXPECT_EQ(alloc_pages_exact((MAX_ORDER_NR_PAGES + 1) * PAGE_SIZE, GFP_KERNEL | __GFP_NOWARN), nullptr);
    // Nothing asked for: nothing handed out, nothing lost.
    EXPECT_EQ(alloc_pages_exact(0, GFP_KERNEL), nullptr);
    drain_all();
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), before);
}

TEST_F(PageAlloc, BulkFillsTheGaps)
{
    boot({{0, SZ_1M}}, true);
    page *arr[8] = {};
    for (int i = 0; i < 3; i++)
        arr[i] = alloc_pages(GFP_KERNEL, 0);
    page *keep[3] = {arr[0], arr[1], arr[2]};
    EXPECT_EQ(alloc_pages_bulk_array(GFP_KERNEL, 8, arr), 8u);
    std::set<page *> distinct(std::begin(arr), std::end(arr));
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_TRUE(std::equal(keep, keep + 3, arr));
    for (page *p : arr)
        EXPECT_EQ(page_ref_count(p), 1);
    // Full already: nothing taken, not even the lock.
    per_cpu_pages *pcp = zone_pcp(zone_of(ZONE_NORMAL), 0);
    spin_lock(&pcp->lock);
    EXPECT_EQ(alloc_pages_bulk_array(GFP_KERNEL, 8, arr), 8u);
    spin_unlock(&pcp->lock);
    // Two missing while the list is busy: one page by the single path.
    __free_pages(arr[6], 0);
    __free_pages(arr[7], 0);
    arr[6] = arr[7] = nullptr;
    spin_lock(&pcp->lock);
    EXPECT_EQ(alloc_pages_bulk_array(GFP_KERNEL, 8, arr), 7u);
    spin_unlock(&pcp->lock);
    EXPECT_NE(arr[6], nullptr);

    LIST_HEAD(list);
    EXPECT_EQ(alloc_pages_bulk_list(GFP_KERNEL, 5, &list), 5u);
    unsigned long n = 0;
    while (!list_empty(&list)) {
        page *p = list_entry(list.next, page, lru);
        list_del(&p->lru);
        __free_pages(p, 0);
        n++;
    }
    EXPECT_EQ(n, 5u);
    for (int i = 0; i < 7; i++)
        __free_pages(arr[i], 0);
    drain_all();
    EXPECT_EQ(check_free_lists(), free_at_boot);
}

TEST_F(PageAlloc, FragmentsComeFromTheEndDownwards)
{
    boot({{0, SZ_1M}}, true);
    page_frag_cache nc = {};
    char *a = static_cast<char *>(page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63u));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(nc.size, PAGE_FRAG_CACHE_MAX_SIZE);
    char *base = static_cast<char *>(nc.va);
    EXPECT_EQ(a, base + ((32768 - 100) & ~63));
    char *b = static_cast<char *>(page_frag_alloc(&nc, 1000, GFP_KERNEL));
    EXPECT_EQ(b, a - 1000);
    page *blk = virt_to_page(base);
    EXPECT_EQ(compound_order(blk), 3u);
    EXPECT_EQ(page_ref_count(blk), 32769);
    EXPECT_EQ(nc.pagecnt_bias, 32767u);

    // Used up with every fragment back: the same block is reused.
    page_frag_free(a);
    page_frag_free(b);
    char *c = static_cast<char *>(page_frag_alloc(&nc, 32000, GFP_KERNEL));
    EXPECT_EQ(c, base + 768);
    EXPECT_EQ(nc.va, base);
    // Used up with a fragment still out: a new block.
    char *d = static_cast<char *>(page_frag_alloc(&nc, 1000, GFP_KERNEL));
    ASSERT_NE(d, nullptr);
    EXPECT_NE(nc.va, base);
    page_frag_free(c);
    __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
    page_frag_free(d);
    drain_all();
    EXPECT_EQ(check_free_lists(), free_at_boot);
}

TEST_F(PageAlloc, FragmentCacheOnSinglePages)
{
    boot();
    // Leave only isolated single pages free.
    std::vector<page *> got;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0))
        got.push_back(p);
    std::vector<page *> kept;
    for (page *p : got) {
        if (page_to_pfn(p) & 1)
            __free_pages(p, 0);
        else
            kept.push_back(p);
    }
    page_frag_cache nc = {};
    EXPECT_EQ(page_frag_alloc(&nc, 5000, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_EQ(nc.size, PAGE_SIZE);
    void *small = page_frag_alloc(&nc, 100, GFP_KERNEL);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small, static_cast<char *>(nc.va) + PAGE_SIZE - 100);
    page_frag_free(small);
    __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
    for (page *p : kept)
        __free_pages(p, 0);
    EXPECT_EQ(check_free_lists(), free_at_boot);
}

// Counters stay exact while thresholds are 0 and agree with the free lists
// once the differentials are folded.
TEST_F(PageAlloc, FreeCountersAgreeAfterFolding)
{
    boot({{0, SZ_1M}}, true);
    init_per_zone_wmark_min();
    refresh_zone_stat_thresholds();
    zone *z = zone_of(ZONE_NORMAL);
    EXPECT_GT(per_cpu_ptr(z->per_cpu_zonestats, 0)->stat_threshold, 0);
    std::mt19937 rng(7);
    std::vector<std::pair<page *, unsigned>> held;
    for (int i = 0; i < 3000; i++) {
        kovra_set_current_cpu(rng() % 4);
        if (held.empty() || rng() % 3) {
            const unsigned order = rng() % 4;
            if (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order))
                held.emplace_back(p, order);
        } else {
            const size_t k = rng() % held.size();
            __free_pages(held[k].first, held[k].second);
            held.erase(held.begin() + static_cast<long>(k));
        }
    }
    kovra_set_current_cpu(0);
    for (unsigned cpu = 0; cpu < 8; cpu++)
        cpu_vm_stats_fold(cpu);
    check_free_lists();
    unsigned long events[NR_VM_EVENT_ITEMS];
    all_vm_events(events);
    EXPECT_GT(events[PGALLOC_NORMAL], 0u);
    EXPECT_GT(events[PGFREE], 0u);
    for (auto [p, order] : held)
        __free_pages(p, order);
    drain_all();
    for (unsigned cpu = 0; cpu < 8; cpu++)
        cpu_vm_stats_fold(cpu);
    EXPECT_EQ(check_free_lists(), free_at_boot);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_at_boot);
}

TEST_F(PageAlloc, NumaStatSwitch)
{
    boot({{0, SZ_1M}}, true);
    __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
    fold_vm_numa_events();
    EXPECT_GT(global_numa_event_state(NUMA_HIT), 0u);
    EXPECT_EQ(global_numa_event_state(NUMA_HIT), sum_zone_numa_event_state(0, NUMA_HIT));
    kovra_take_log();
    EXPECT_EQ(numa_stat_set(1), 0);
    EXPECT_EQ(kovra_take_log(), "");
    EXPECT_EQ(numa_stat_set(0), 0);
    EXPECT_EQ(global_numa_event_state(NUMA_HIT), 0u);
    EXPECT_EQ(sum_zone_numa_event_state(0, NUMA_HIT), 0u);
    EXPECT_NE(kovra_take_log().find("disable numa statistics, and clear numa counters"),
              std::string::npos);
    __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
    fold_vm_numa_events();
    EXPECT_EQ(global_numa_event_state(NUMA_HIT), 0u);
    EXPECT_EQ(numa_stat_set(1), 0);
    EXPECT_NE(kovra_take_log().find("enable numa statistics"), std::string::npos);
    EXPECT_EQ(numa_stat_set(2), -EINVAL);
}

// The text forms agree with the free lists they describe.
TEST_F(PageAlloc, StatisticsTexts)
{
    boot({{0, SZ_1M}}, true);
    init_per_zone_wmark_min();
    std::vector<char> buf(1 << 16);
    seq_buf s;
    seq_buf_init(&s, buf.data(), buf.size());
    ASSERT_EQ(vmstat_show(&s), 0);
    std::string text(buf.data(), seq_buf_used(&s));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 142);
    EXPECT_TRUE(text.starts_with("nr_free_pages " + std::to_string(global_zone_page_state(NR_FREE_PAGES)) + "\n"));
    EXPECT_NE(text.find("\nzswpout 0\nnr_unstable 0\n"), std::string::npos);

    seq_buf_init(&s, buf.data(), buf.size());
    buddyinfo_show(&s);
    text.assign(buf.data(), seq_buf_used(&s));
    zone *normal = zone_of(ZONE_NORMAL);
    char line[256];
    int n = snprintf(line, sizeof(line), "Node 0, zone   Normal ");
    for (unsigned o = 0; o < NR_ORDERS; o++)
        n += snprintf(line + n, sizeof(line) - n, "%6lu ", normal->free_area[o].nr_free);
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Movable"), std::string::npos);

    seq_buf_init(&s, buf.data(), buf.size());
    zoneinfo_show(&s);
    text.assign(buf.data(), seq_buf_used(&s));
    EXPECT_TRUE(text.starts_with("Node 0, zone      DMA\n  per-node stats\n      nr_inactive_anon 0")) << text.substr(0, 200);
    snprintf(line, sizeof(line), "Node 0, zone   Normal\n  pages free     %ld\n        boost    0\n        min      %lu\n",
             zone_page_state(normal, NR_FREE_PAGES), min_wmark_pages(normal));
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_NE(text.find("Node 0, zone  Movable\n  pages free     0\n"), std::string::npos);
    EXPECT_NE(text.find("        protection: (0, 0, 0, 0)\n"), std::string::npos);

    seq_buf_init(&s, buf.data(), buf.size());
    pagetypeinfo_show(&s);
    text.assign(buf.data(), seq_buf_used(&s));
    EXPECT_TRUE(text.starts_with("Page block order: 9\nPages per block:  512\n\n"
                                 "Free pages count per migrate type at order       0      1"));
    EXPECT_NE(text.find("Node    0, zone   Normal, type      Movable "), std::string::npos);
    EXPECT_NE(text.find("\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic          CMA      Isolate \n"),
              std::string::npos);
    // Every pageblock of the Normal zone is counted once.
    const size_t at = text.rfind("Node 0, zone   Normal ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream blocks(text.substr(at + 22));
    unsigned long sum = 0, v;
    for (int i = 0; i < MIGRATE_TYPES && blocks >> v; i++)
        sum += v;
    EXPECT_EQ(sum, normal->spanned_pages / pageblock_nr_pages);
}

} // namespace
