// The free-space tree: lowest fit, alignment, splitting, merging, exhaustion
// and lazy freeing, each test in its own window of the address space.

#include "vmalloc_env.h"
#include "../../../mm/vmalloc_internal.h"

#include <kovra/err.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned long PG = 4096;

class VmapAreaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vmalloc_env_boot();
        kovra_take_log();
    }

    // A fresh 4 GiB window per test, far below vmalloc space.
    static unsigned long window()
    {
        static unsigned long next = 1;
        return next++ << 32;
    }

    static std::vector<std::pair<unsigned long, unsigned long>> free_ranges(unsigned long start,
                                                                           unsigned long end)
    {
        unsigned long out[64];
        const unsigned long n = vmap_free_ranges(start, end, out, 32);
        std::vector<std::pair<unsigned long, unsigned long>> v;
        for (unsigned long i = 0; i < n && i < 32; i++)
            v.emplace_back(out[2 * i], out[2 * i + 1]);
        return v;
    }

    static void expect_tree_sound()
    {
        EXPECT_TRUE(vmap_free_tree_check(nullptr));
    }
};

TEST_F(VmapAreaTest, LowestFitHonoursAlignment)
{
    const unsigned long w = window();
    struct Case { unsigned long size, align, offset; };
    for (const Case &c : std::initializer_list<Case>{
             {PG, PG, 0},                  // the bottom of the window
             {2 * PG, 2 * PG, 2 * PG},     // skips the odd page left behind
             {PG, PG, PG},                 // fills that hole, lowest first
             {4 * PG, 16 * PG, 16 * PG},   // a large alignment leaves a gap
             {8 * PG, PG, 4 * PG}}) {      // which a later request uses
        vmap_area *va = alloc_vmap_area(c.size, c.align, w, w + (1UL << 30), NUMA_NO_NODE, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(va)) << c.size;
        EXPECT_EQ(va->va_start, w + c.offset) << c.size;
        EXPECT_EQ(va->va_end - va->va_start, c.size);
        EXPECT_EQ(find_vmap_area(va->va_start + c.size - 1), va);
        expect_tree_sound();
    }
}

TEST_F(VmapAreaTest, ExactWindowWithLargeAlignmentSucceeds)
{
    const unsigned long w = window() + 8192;
    vmap_area *va = alloc_vmap_area(8192, 8192, w, w + 8192, NUMA_NO_NODE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(va));
    EXPECT_EQ(va->va_start, w);
    // The whole free range was taken, and the one below the window survives.
    EXPECT_TRUE(free_ranges(w, w + 8192).empty());
    EXPECT_EQ(free_ranges(w - 1, w).size(), 1u);
    expect_tree_sound();
}

TEST_F(VmapAreaTest, FreeingMergesWithTouchingNeighbours)
{
    const unsigned long w = window();
    vmap_area *va[4];
    for (int i = 0; i < 4; i++) {
        va[i] = alloc_vmap_area(PG, PG, w, w + 4 * PG, NUMA_NO_NODE, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(va[i]));
        ASSERT_EQ(va[i]->va_start, w + i * PG);
    }
    EXPECT_TRUE(free_ranges(w, w + 4 * PG).empty());

    // Touches only its right neighbour, the free range above the window.
    free_vmap_area(va[3]);
    auto r = free_ranges(w, w + 4 * PG);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, w + 3 * PG);
    EXPECT_GT(r[0].second, w + 4 * PG);

    free_vmap_area(va[1]);
    EXPECT_EQ(free_ranges(w, w + 4 * PG).size(), 2u);
    // Between two free ranges: all three become one.
    free_vmap_area(va[2]);
    r = free_ranges(w, w + 4 * PG);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, w + PG);
    free_vmap_area(va[0]);
    r = free_ranges(w - 1, w + 4 * PG);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LT(r[0].first, w);
    expect_tree_sound();
}

TEST_F(VmapAreaTest, FullWindowFailsWithBusyAfterOnePurge)
{
    const unsigned long w = window();
    std::vector<vmap_area *> held;
    for (int i = 0; i < 4; i++) {
        held.push_back(alloc_vmap_area(PG, PG, w, w + 4 * PG, NUMA_NO_NODE, GFP_KERNEL));
        ASSERT_FALSE(IS_ERR(held.back()));
    }
    purge_vmap_area_lazy();
    host_take_tlb_flushes();

    struct Case { gfp_t gfp; bool message; };
    for (const Case &c : {Case{GFP_KERNEL | __GFP_NOWARN, false}, Case{GFP_KERNEL, true}}) {
        vmap_area *va = alloc_vmap_area(PG, PG, w, w + 4 * PG, NUMA_NO_NODE, c.gfp);
        EXPECT_EQ(PTR_ERR(va), -EBUSY);
        const std::string log = kovra_take_log();
        EXPECT_EQ(log.find("vmap allocation for size 4096 failed: use vmalloc=<size> to increase size") !=
                      std::string::npos,
                  c.message)
            << log;
    }
    // Nothing was waiting to be purged, so no flush was needed either.
    EXPECT_EQ(host_take_tlb_flushes(), 0);
    for (vmap_area *va : held)
        free_vmap_area(va);
    expect_tree_sound();
}

TEST_F(VmapAreaTest, LazilyFreedRangesMergeAndComeBackOnPurge)
{
    const unsigned long w = window();
    vmap_area *a = alloc_vmap_area(PG, PG, w, w + 2 * PG, NUMA_NO_NODE, GFP_KERNEL);
    vmap_area *b = alloc_vmap_area(PG, PG, w, w + 2 * PG, NUMA_NO_NODE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    const long lazy = atomic_long_read(&vmap_lazy_nr);
    free_vmap_area_noflush(b);
    free_vmap_area_noflush(a);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), lazy + 2);
    EXPECT_EQ(find_vmap_area(w), nullptr);
    // Still reserved: not in the free tree.
    EXPECT_TRUE(free_ranges(w, w + 2 * PG).empty());

    char buf[4096];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    vmallocinfo_show(&s);
    const std::string text(buf, seq_buf_used(&s));
    EXPECT_NE(text.find("    8192 unpurged vm_area\n"), std::string::npos) << text;

    // The window is full until the failed search purges.
    host_take_tlb_flushes();
    vmap_area *c = alloc_vmap_area(2 * PG, PG, w, w + 2 * PG, NUMA_NO_NODE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(c->va_start, w);
    EXPECT_EQ(host_take_tlb_flushes(), 1);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), lazy);
    free_vmap_area(c);
    expect_tree_sound();
}

// Random reservations and frees in a small window against a model of the
// busy ranges: page-aligned requests must land on the lowest fitting
// address; larger alignments must at least be honoured.
TEST_F(VmapAreaTest, RandomOperationsMatchModel)
{
    const unsigned long w = window();
    constexpr unsigned long pages = 256;
    std::mt19937 rng(7);
    std::set<std::pair<unsigned long, vmap_area *>> busy;

    auto lowest_fit = [&](unsigned long size) {
        unsigned long cur = w;
        for (const auto &[start, va] : busy) {
            if (start - cur >= size)
                return cur;
            cur = va->va_end;
        }
        return (w + pages * PG - cur >= size) ? cur : 0;
    };

    for (int step = 0; step < 4000; step++) {
        if (busy.empty() || rng() % 3) {
            const unsigned long size = (1 + rng() % 8) * PG;
            const unsigned long align = (rng() % 4 == 0) ? (PG << (rng() % 4)) : PG;
            const unsigned long expect = lowest_fit(size);
            vmap_area *va = alloc_vmap_area(size, align, w, w + pages * PG, NUMA_NO_NODE,
                                            GFP_KERNEL | __GFP_NOWARN);
            if (IS_ERR(va)) {
                if (align == PG)
                    ASSERT_EQ(expect, 0u) << step;
                continue;
            }
            ASSERT_EQ(va->va_start % align, 0u);
            ASSERT_GE(va->va_start, w);
            ASSERT_LE(va->va_end, w + pages * PG);
            if (align == PG)
                ASSERT_EQ(va->va_start, expect) << step;
            auto next = busy.lower_bound({va->va_start, nullptr});
            if (next != busy.end())
                ASSERT_LE(va->va_end, next->first);
            if (next != busy.begin())
                ASSERT_LE(std::prev(next)->second->va_end, va->va_start);
            busy.insert({va->va_start, va});
        } else {
            auto it = busy.begin();
            std::advance(it, rng() % busy.size());
            free_vmap_area(it->second);
            busy.erase(it);
        }
        if (step % 64 == 0)
            ASSERT_TRUE(vmap_free_tree_check(nullptr)) << step;
    }
    for (const auto &[start, va] : busy)
        free_vmap_area(va);
    EXPECT_EQ(free_ranges(w, w + pages * PG).size(), 1u);
    expect_tree_sound();
}

TEST_F(VmapAreaTest, EarlyAreasAreBusyFromTheStart)
{
    EXPECT_EQ(host_early_placed.addr, reinterpret_cast<void *>(VMALLOC_START));
    vmap_area *va = find_vmap_area(VMALLOC_START + (1UL << 20));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->vm, &host_early_fixed);
    va = find_vmap_area(VMALLOC_START);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->vm, &host_early_placed);
}

TEST(VmallocAddr, RangeEnds)
{
    EXPECT_TRUE(is_vmalloc_addr(reinterpret_cast<void *>(VMALLOC_START)));
    EXPECT_FALSE(is_vmalloc_addr(reinterpret_cast<void *>(VMALLOC_END)));
    EXPECT_FALSE(is_vmalloc_addr(reinterpret_cast<void *>(VMALLOC_MODULES_VADDR)));
    EXPECT_TRUE(is_vmalloc_or_module_addr(reinterpret_cast<void *>(VMALLOC_MODULES_VADDR)));
}

} // namespace
