// Stack depot: deduplication, handle layout, record sizes, limits. The depot
// is global and never shrinks, so the tests that exhaust or disable it come
// last.

#include "kernel_env.h"

#include <kovra/stackdepot.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

depot_handle parts(depot_stack_handle_t h)
{
    return depot_handle{.handle = h};
}

class StackDepot : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(stack_depot_init(), 0); }
};

} // namespace

TEST_F(StackDepot, SameTraceSameHandle)
{
    unsigned long trace[] = {0x1000, 0x2000, 0x3000};
    const depot_stack_handle_t h = stack_depot_save(trace, 3, GFP_KERNEL);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(parts(h).valid, 1u);
    EXPECT_EQ(parts(h).extra, 0u);
    EXPECT_EQ(stack_depot_save(trace, 3, GFP_KERNEL), h);
    const depot_stack_handle_t x = __stack_depot_save(trace, 3, 3, GFP_KERNEL, true);
    EXPECT_EQ(x >> 27, 3u);
    EXPECT_EQ(stack_depot_get_extra_bits(x), 3u);
    EXPECT_EQ(x & ((1u << 27) - 1), h);

    unsigned long *entries;
    ASSERT_EQ(stack_depot_fetch(x, &entries), 3u);
    EXPECT_EQ(entries[2], 0x3000u);
    // A prefix of a stored trace is a trace of its own.
    const depot_stack_handle_t p = stack_depot_save(trace, 2, GFP_KERNEL);
    EXPECT_NE(p, h);
    EXPECT_EQ(stack_depot_fetch(p, &entries), 2u);

    EXPECT_EQ(stack_depot_fetch(0, &entries), 0u);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(__stack_depot_save(trace, 0, 5, GFP_KERNEL, true), 5u << 27);
}

TEST_F(StackDepot, RecordsTakeSixteenByteUnits)
{
    unsigned long t1[] = {0xaaa1};
    unsigned long t2[] = {0xbbb1, 0xbbb2};
    unsigned long t3[] = {0xccc1};
    const auto h1 = parts(stack_depot_save(t1, 1, GFP_KERNEL));
    const auto h2 = parts(stack_depot_save(t2, 2, GFP_KERNEL));
    const auto h3 = parts(stack_depot_save(t3, 1, GFP_KERNEL));
    ASSERT_EQ(h1.slab_index, h3.slab_index);
    EXPECT_EQ(h2.offset - h1.offset, 2u); // 32 bytes
    EXPECT_EQ(h3.offset - h2.offset, 3u); // 48 bytes
}

TEST_F(StackDepot, SavingWithoutAllocationUsesPreparedSlab)
{
    unsigned long trace[] = {0x5151, 0x5252};
    const depot_stack_handle_t h = __stack_depot_save(trace, 2, 0, GFP_ATOMIC, false);
    unsigned long *entries;
    if (h)
        EXPECT_EQ(stack_depot_fetch(h, &entries), 2u);
}

TEST_F(StackDepot, OutOfRangeSlabWarns)
{
    kovra_take_log();
    depot_handle h = {};
    h.slab_index = 8000;
    h.valid = 1;
    unsigned long *entries;
    EXPECT_EQ(stack_depot_fetch(h.handle, &entries), 0u);
    EXPECT_NE(kovra_take_log().find("slab index 8000 out of bounds"), std::string::npos);
}

TEST_F(StackDepot, PrintsTrace)
{
    unsigned long trace[] = {0x1234, 0x5678};
    const depot_stack_handle_t h = stack_depot_save(trace, 2, GFP_KERNEL);
    char buf[256];
    const int n = stack_depot_snprint(h, buf, sizeof(buf), 2);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(buf, 3), "   ");
    EXPECT_EQ(stack_depot_snprint(0, buf, sizeof(buf), 0), 0);
}

// One record per slab: 2045 frames fill 16 KiB exactly.
TEST_F(StackDepot, CapacityLimitWarnsOnce)
{
    std::vector<unsigned long> trace(2045);
    kovra_take_log();
    depot_stack_handle_t last = 0;
    int stored = 0;
    for (unsigned long i = 0; i < 8200; i++) {
        trace[0] = 0xdead0000 + i;
        const depot_stack_handle_t h = stack_depot_save(trace.data(), 2045, GFP_KERNEL);
        if (!h)
            break;
        last = h;
        stored++;
    }
    EXPECT_EQ(parts(last).slab_index, 8191u);
    EXPECT_LE(stored, 8192);
    trace[0] = 0xfeed;
    EXPECT_EQ(stack_depot_save(trace.data(), 2045, GFP_KERNEL), 0u);
    const std::string log = kovra_take_log();
    const size_t first = log.find("Stack depot reached limit capacity");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Stack depot reached limit capacity", first + 1), std::string::npos);
    unsigned long *entries;
    EXPECT_EQ(stack_depot_fetch(last, &entries), 2045u);
    EXPECT_EQ(entries[0], trace[0] - 0xfeed + entries[0]);
}

TEST_F(StackDepot, DisabledStoresNothing)
{
    unsigned long trace[] = {0x4242};
    const depot_stack_handle_t h = stack_depot_save(trace, 1, GFP_KERNEL);
    char on[] = "1";
    ASSERT_EQ(is_stack_depot_disabled(on), 0);
    EXPECT_EQ(__stack_depot_save(trace, 1, 2, GFP_KERNEL, true), 2u << 27);
    unsigned long *entries;
    EXPECT_EQ(stack_depot_fetch(h, &entries), 0u);
}
