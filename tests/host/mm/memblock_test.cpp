// The boot memory block allocator: list editing, merging, allocation
// direction and limits, array growth, and the free-range walk.

#include <kovra/errno.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>

#include "kernel_env.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

constexpr phys_addr_t SZ_4K = 4096, SZ_1M = 1 << 20;
constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 64 * SZ_1M;

struct Range {
    phys_addr_t base, size;
    bool operator==(const Range &) const = default;
};

std::vector<Range> regions(const memblock_type &t)
{
    std::vector<Range> v;
    for (unsigned long i = 0; i < t.cnt; i++)
        v.push_back({t.regions[i].base, t.regions[i].size});
    return v;
}

// Sorted, disjoint, neighbours of equal node and flags merged, sizes summed.
void check_invariants(const memblock_type &t)
{
    ASSERT_GE(t.cnt, 1u);
    phys_addr_t total = 0;
    for (unsigned long i = 0; i < t.cnt; i++) {
        total += t.regions[i].size;
        if (i == 0)
            continue;
        const memblock_region &p = t.regions[i - 1], &c = t.regions[i];
        ASSERT_LE(p.base + p.size, c.base) << t.name << " entry " << i;
        ASSERT_FALSE(p.base + p.size == c.base && p.nid == c.nid && p.flags == c.flags)
            << t.name << " unmerged at " << i;
    }
    ASSERT_EQ(total, t.total_size) << t.name;
}

class Memblock : public ::testing::Test {
protected:
    void SetUp() override
    {
        memblock_host_reset();
        kovra_take_log();
    }
    void TearDown() override { kovra_physmem_release(); }
};

TEST_F(Memblock, AddMergesTouchingAndInsertsOnlyGaps)
{
    EXPECT_EQ(memblock_add(0, SZ_4K), 0);
    EXPECT_EQ(memblock_add(SZ_4K, SZ_4K), 0);
    EXPECT_EQ(regions(memblock.memory), (std::vector<Range>{{0, 2 * SZ_4K}}));

    memblock_host_reset();
    memblock_add(0x10000, 0x1000);
    memblock_add(0x12000, 0x1000);
    memblock_add(0x14000, 0x1000);
    memblock_add(0xF000, 0x7000); // covers all three and the gaps between
    EXPECT_EQ(regions(memblock.memory), (std::vector<Range>{{0xF000, 0x7000}}));
    EXPECT_EQ(memblock.memory.total_size, 0x7000u);
    memblock_add(0xF000, 0x7000);
    EXPECT_EQ(regions(memblock.memory), (std::vector<Range>{{0xF000, 0x7000}}));
    check_invariants(memblock.memory);

    // Different nodes touch but do not merge.
    memblock_add_node(0x16000, 0x1000, 1, MEMBLOCK_NONE);
    EXPECT_EQ(memblock.memory.cnt, 2u);
}

TEST_F(Memblock, RemoveSplitsAndEmptiesToTheZeroEntry)
{
    memblock_add(0x100000, 0x10000);
    memblock_remove(0x104000, 0x2000);
    EXPECT_EQ(regions(memblock.memory),
              (std::vector<Range>{{0x100000, 0x4000}, {0x106000, 0xA000}}));
    check_invariants(memblock.memory);

    memblock_remove(0, ~0ULL);
    EXPECT_EQ(memblock.memory.cnt, 1u);
    EXPECT_EQ(memblock.memory.regions[0].size, 0u);
    EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);
    EXPECT_EQ(memblock.memory.total_size, 0u);
}

TEST_F(Memblock, SizeRunningPastTheTopIsCut)
{
    const phys_addr_t base = ~0ULL - 0xFFF;
    memblock_reserve(base, SZ_1M);
    EXPECT_EQ(memblock.reserved.regions[0].size, ~0ULL - base);
}

TEST_F(Memblock, AllocationDirectionLimitsAndAlignment)
{
    struct Case {
        bool bottom_up;
        phys_addr_t size, align, start, end, expect;
    };
    for (const Case &c : std::initializer_list<Case>{
             {false, SZ_4K, SZ_4K, 0, MEMBLOCK_ALLOC_ANYWHERE, 2 * SZ_1M - SZ_4K},
             {true, SZ_4K, SZ_4K, 0, MEMBLOCK_ALLOC_ANYWHERE, SZ_1M},
             {false, SZ_4K, SZ_4K, 0, SZ_1M + 0x5000, SZ_1M + 0x4000},
             {true, SZ_4K, SZ_4K, SZ_1M + 0x1800, MEMBLOCK_ALLOC_ANYWHERE, SZ_1M + 0x2000},
             {false, 0x1000, 0x80000, 0, MEMBLOCK_ALLOC_ANYWHERE, SZ_1M + 0x80000},
             {true, 2 * SZ_1M, SZ_4K, 0, MEMBLOCK_ALLOC_ANYWHERE, 0},
             {false, SZ_4K, SZ_4K, 0, SZ_1M, 0},
         }) {
        memblock_host_reset();
        memblock_add(SZ_1M, SZ_1M);
        memblock_set_bottom_up(c.bottom_up);
        const phys_addr_t got = memblock_phys_alloc_range(c.size, c.align, c.start, c.end);
        EXPECT_EQ(got, c.expect) << c.bottom_up << " " << c.start << "-" << c.end;
        if (got)
            EXPECT_TRUE(memblock_is_region_reserved(got, c.size));
    }
}

TEST_F(Memblock, PageZeroIsNeverHandedOut)
{
    memblock_add(0, 2 * SZ_4K);
    memblock_set_bottom_up(true);
    EXPECT_EQ(memblock_phys_alloc(SZ_4K, SZ_4K), SZ_4K);
    EXPECT_EQ(memblock_phys_alloc(SZ_4K, SZ_4K), 0u);
}

TEST_F(Memblock, CurrentLimitBoundsAccessibleAllocations)
{
    memblock_add(SZ_1M, 4 * SZ_1M);
    memblock_set_current_limit(2 * SZ_1M);
    EXPECT_EQ(memblock_phys_alloc(SZ_4K, SZ_4K), 2 * SZ_1M - SZ_4K);
    EXPECT_EQ(memblock_phys_alloc_range(SZ_4K, SZ_4K, 0, MEMBLOCK_ALLOC_ANYWHERE),
              5 * SZ_1M - SZ_4K);
}

TEST_F(Memblock, ReservedCapacityAndDoubling)
{
    kovra_physmem_setup(RAM_BASE, RAM_SIZE);
    memblock_add(RAM_BASE, RAM_SIZE);
    // Separate ranges in the first 4 MiB; the array's growth lands at the top.
    for (int i = 0; i < INIT_MEMBLOCK_RESERVED_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(RAM_BASE + i * 2 * SZ_4K, SZ_4K), 0) << i;
    EXPECT_EQ(memblock_reserve(RAM_BASE + INIT_MEMBLOCK_RESERVED_REGIONS * 2 * SZ_4K, SZ_4K),
              -ENOMEM);
    EXPECT_EQ(memblock.reserved.cnt, static_cast<unsigned long>(INIT_MEMBLOCK_RESERVED_REGIONS));

    memblock_allow_resize();
    EXPECT_EQ(memblock_reserve(RAM_BASE + INIT_MEMBLOCK_RESERVED_REGIONS * 2 * SZ_4K, SZ_4K), 0);
    EXPECT_EQ(memblock.reserved.max, 770u);
    // The new array is itself reserved, at the top of RAM.
    const phys_addr_t arr = virt_to_phys(memblock.reserved.regions);
    EXPECT_TRUE(memblock_is_reserved(arr));
    EXPECT_EQ(arr + PFN_ALIGN(770 * sizeof(memblock_region)), RAM_BASE + RAM_SIZE);
    check_invariants(memblock.reserved);
}

TEST_F(Memblock, MirrorMarking)
{
    memblock_add(SZ_1M, SZ_1M);
    EXPECT_EQ(memblock_mark_mirror(SZ_1M, SZ_4K), 0);
    EXPECT_EQ(memblock.memory.regions[0].flags, MEMBLOCK_NONE);

    mirrored_kernelcore = true;
    ASSERT_EQ(memblock_mark_mirror(SZ_1M, 2 * SZ_4K), 0);
    EXPECT_EQ(memblock.memory.cnt, 2u);
    // Mirrored memory is preferred, and when it runs out ordinary memory is
    // used with a warning.
    EXPECT_EQ(memblock_phys_alloc(SZ_4K, SZ_4K), SZ_1M + SZ_4K);
    EXPECT_EQ(memblock_phys_alloc(SZ_4K, SZ_4K), SZ_1M);
    kovra_take_log();
    EXPECT_EQ(memblock_phys_alloc(SZ_4K, SZ_4K), 2 * SZ_1M - SZ_4K);
    EXPECT_NE(kovra_take_log().find("Could not allocate 0x0000000000001000 bytes of mirrored memory"),
              std::string::npos);
    mirrored_kernelcore = false;
}

TEST_F(Memblock, CapKeepsNomapOutsideTheRange)
{
    memblock_add(0x100000, 0x100000);
    memblock_add(0x300000, 0x100000);
    memblock_add(0x500000, 0x100000);
    memblock_mark_nomap(0x500000, 0x1000);
    memblock_reserve(0x100000, 0x1000);
    memblock_reserve(0x380000, 0x1000);
    memblock_cap_memory_range(0x300000, 0x100000);
    EXPECT_EQ(regions(memblock.memory),
              (std::vector<Range>{{0x300000, 0x100000}, {0x500000, 0x1000}}));
    EXPECT_EQ(regions(memblock.reserved), (std::vector<Range>{{0x380000, 0x1000}}));
    EXPECT_FALSE(memblock_is_map_memory(0x500000));
    EXPECT_TRUE(memblock_is_memory(0x500000));
}

TEST_F(Memblock, MemoryLimitAndTrim)
{
    memblock_add(0x100000, 0x100000);
    memblock_add(0x300000, 0x100000);
    memblock_reserve(0x3F0000, 0x20000);
    memblock_enforce_memory_limit(0x180000);
    EXPECT_EQ(regions(memblock.memory),
              (std::vector<Range>{{0x100000, 0x100000}, {0x300000, 0x80000}}));
    EXPECT_EQ(memblock.reserved.cnt, 1u);
    EXPECT_EQ(memblock.reserved.regions[0].size, 0u);
    // A limit not below the total changes nothing.
    memblock_enforce_memory_limit(0x10000000);
    EXPECT_EQ(memblock_phys_mem_size(), 0x180000u);

    memblock_add(0x501000, 0x2800);
    memblock_add(0x600800, 0x400);
    memblock_trim_memory(0x1000);
    EXPECT_EQ(regions(memblock.memory), (std::vector<Range>{{0x100000, 0x100000},
                                                            {0x300000, 0x80000},
                                                            {0x501000, 0x2000}}));
    check_invariants(memblock.memory);
    EXPECT_EQ(memblock_start_of_DRAM(), 0x100000u);
    EXPECT_EQ(memblock_end_of_DRAM(), 0x503000u);
}

TEST_F(Memblock, QueriesAndPfnWalk)
{
    memblock_add_node(0x100000, 0x100000, 0, MEMBLOCK_NONE);
    memblock_add_node(0x300800, 0x800, 1, MEMBLOCK_NONE); // holds no whole page
    memblock_add_node(0x400000, 0x2000, 1, MEMBLOCK_NONE);
    EXPECT_TRUE(memblock_is_region_memory(0x100000, 0x100000));
    EXPECT_FALSE(memblock_is_region_memory(0x1FF000, 0x2000));
    unsigned long s, e;
    EXPECT_EQ(memblock_search_pfn_nid(0x401, &s, &e), 1);
    EXPECT_EQ(s, 0x400u);
    EXPECT_EQ(e, 0x402u);
    EXPECT_EQ(memblock_search_pfn_nid(0x250, &s, &e), -1);

    std::vector<std::pair<unsigned long, unsigned long>> seen;
    int i, nid;
    unsigned long sp, ep;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &sp, &ep, &nid)
        seen.push_back({sp, ep});
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{0x100, 0x200},
                                                                          {0x400, 0x402}}));
    seen.clear();
    for_each_mem_pfn_range(i, 1, &sp, &ep, &nid)
        seen.push_back({sp, ep});
    EXPECT_EQ(seen.size(), 1u);
}

// Random edits of both lists against a page-granular model; the free-range
// walks, forward and backward, must give memory minus reserved.
TEST_F(Memblock, RandomEditsMatchModel)
{
    constexpr unsigned NPAGES = 512;
    std::mt19937 rng(12345);
    std::vector<bool> mem(NPAGES), res(NPAGES);
    auto to_ranges = [](const std::vector<bool> &m) {
        std::vector<Range> v;
        for (unsigned p = 0; p < m.size();) {
            if (!m[p]) {
                p++;
                continue;
            }
            unsigned q = p;
            while (q < m.size() && m[q])
                q++;
            v.push_back({p * SZ_4K, (q - p) * SZ_4K});
            p = q;
        }
        if (v.empty())
            v.push_back({0, 0});
        return v;
    };
    for (int step = 0; step < 4000; step++) {
        const unsigned a = rng() % NPAGES, n = 1 + rng() % 40;
        const unsigned b = std::min(NPAGES, a + n);
        const phys_addr_t base = a * SZ_4K, size = (b - a) * SZ_4K;
        switch (rng() % 4) {
        case 0: ASSERT_EQ(memblock_add(base, size), 0); for (unsigned p = a; p < b; p++) mem[p] = true; break;
        case 1: ASSERT_EQ(memblock_remove(base, size), 0); for (unsigned p = a; p < b; p++) mem[p] = false; break;
        case 2: ASSERT_EQ(memblock_reserve(base, size), 0); for (unsigned p = a; p < b; p++) res[p] = true; break;
        case 3: ASSERT_EQ(memblock_phys_free(base, size), 0); for (unsigned p = a; p < b; p++) res[p] = false; break;
        }
        ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.memory));
        ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.reserved));
        ASSERT_EQ(regions(memblock.memory), to_ranges(mem)) << step;
        ASSERT_EQ(regions(memblock.reserved), to_ranges(res)) << step;

        std::vector<bool> free_model(NPAGES);
        for (unsigned p = 0; p < NPAGES; p++)
            free_model[p] = mem[p] && !res[p];
        std::vector<Range> expect = to_ranges(free_model), fwd, rev;
        if (expect.size() == 1 && expect[0].size == 0)
            expect.clear();
        u64 it;
        phys_addr_t s, e;
        for_each_free_mem_range(it, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
            fwd.push_back({s, e - s});
        for_each_free_mem_range_reverse(it, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
            rev.insert(rev.begin(), Range{s, e - s});
        ASSERT_EQ(fwd, expect) << step;
        ASSERT_EQ(rev, expect) << step;
    }
}

} // namespace
