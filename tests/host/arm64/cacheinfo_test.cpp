// Cache levels and leaves from CLIDR_EL1 and the firmware's last level, and
// the writeback granule.

#include <gtest/gtest.h>

#include <asm/cacheinfo.h>

// The generic cache code and the device tree are not part of this test.
cpu_cacheinfo *get_cpu_cacheinfo(unsigned int) { return nullptr; }
unsigned int cache_coherency_max_size() { return 0; }
device_node *of_get_cpu_node(unsigned int) { return nullptr; }

namespace {

constexpr u64 clidr(std::initializer_list<u64> types)
{
    u64 v = 0;
    unsigned shift = 0;
    for (u64 t : types) {
        v |= t << shift;
        shift += 3;
    }
    return v;
}

TEST(Cacheinfo, LevelsAndLeaves)
{
    struct Case {
        const char *what;
        u64 clidr;
        unsigned fw_level, levels, leaves;
    } cases[] = {
        {"L1 separate, L2 unified", clidr({3, 4}), 0, 2, 3},
        {"firmware knows an L3", clidr({3, 4}), 3, 3, 4},
        {"firmware says less", clidr({3, 4}), 1, 2, 3},
        {"all seven levels", clidr({3, 4, 4, 4, 4, 4, 4}), 0, 7, 8},
        {"a gap ends the scan", clidr({3, 0, 4}), 0, 1, 2},
        {"no caches", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        cpu_cacheinfo ci = {};
        clidr_cache_levels(c.clidr, c.fw_level, &ci);
        EXPECT_EQ(ci.num_levels, c.levels) << c.what;
        EXPECT_EQ(ci.num_leaves, c.leaves) << c.what;
    }
}

TEST(Cacheinfo, LeavesInOrder)
{
    cacheinfo leaves[4] = {};
    cpu_cacheinfo ci = {};
    ci.info_list = leaves;
    clidr_cache_levels(clidr({3, 4}), 3, &ci);
    clidr_populate_leaves(clidr({3, 4}), &ci);
    const cacheinfo want[] = {{.type = CACHE_TYPE_DATA, .level = 1},
                              {.type = CACHE_TYPE_INST, .level = 1},
                              {.type = CACHE_TYPE_UNIFIED, .level = 2},
                              {.type = CACHE_TYPE_NOCACHE, .level = 3}};
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(ci.info_list[i].type, want[i].type) << i;
        EXPECT_EQ(ci.info_list[i].level, want[i].level) << i;
    }
    // A separate level that no longer fits in the leaf count is left out.
    cacheinfo short_leaves[2] = {};
    cpu_cacheinfo short_ci = {};
    short_ci.info_list = short_leaves;
    short_ci.num_levels = 2;
    short_ci.num_leaves = 2;
    short_ci.info_list[1].type = CACHE_TYPE_UNIFIED;
    short_ci.info_list[1].level = 9;
    clidr_populate_leaves(clidr({4, 3}), &short_ci);
    EXPECT_EQ(short_ci.info_list[0].type, CACHE_TYPE_UNIFIED);
    EXPECT_EQ(short_ci.info_list[1].level, 9) << "untouched";
}

TEST(Cacheinfo, LineSize)
{
    EXPECT_EQ(cache_line_size_of(4ULL << 24, 0), 64u);
    EXPECT_EQ(cache_line_size_of(0, 0), 128u);
    EXPECT_EQ(cache_line_size_of(4ULL << 24, 256), 256u);
}

} // namespace
