// Memory hot-plug: range checks, online-type names and the zone a block
// joins under each policy.

#include "page_alloc_fixture.h"

#include <kovra/memory_hotplug.h>

#include <string>

// The linear map of the host stand-in: 1 GiB from 1 GiB.
struct range arch_get_mappable_range() { return {0x40000000, 0x7fffffff}; }

namespace {

constexpr u64 BLOCK = 128 << 20;

TEST(MemHp, RangeChecks)
{
    struct Case {
        u64 start, size;
        int ret;
    } cases[] = {
        {0x40000000, 64 << 20, -EINVAL}, {0x44000000, BLOCK, -EINVAL},
        {0x40000000, 0, -EINVAL},        {0x40000000, BLOCK + 4096, -EINVAL},
        {0x48000000, BLOCK, 0},          {0x40000000, 3 * BLOCK, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check_hotplug_memory_range(c.start, c.size), c.ret) << std::hex << c.start << " " << c.size;
        if (c.ret)
            EXPECT_NE(kovra_take_log().find("Block size [0x8000000] unaligned hotplug range"), std::string::npos);
    }
}

TEST(MemHp, PluggableRange)
{
    const struct range all = mhp_get_pluggable_range(false);
    EXPECT_EQ(all.start, 0u);
    EXPECT_EQ(all.end, (1ULL << 48) - 1);
    const struct range mapped = mhp_get_pluggable_range(true);
    EXPECT_EQ(mapped.start, 0x40000000u);
    EXPECT_EQ(mapped.end, 0x7fffffffu);

    EXPECT_TRUE(mhp_range_allowed(0x40000000, 0x40000000, true));
    EXPECT_FALSE(mhp_range_allowed(0x40000000, 0x40000001, true)); // one byte past the map
    EXPECT_TRUE(mhp_range_allowed(0x80000000, BLOCK, false));
    EXPECT_FALSE(mhp_range_allowed((1ULL << 48) - BLOCK + 4096, BLOCK, false));
    EXPECT_NE(kovra_take_log().find("exceeds maximum addressable range [0x0-0xffffffffffff]"),
              std::string::npos);
    EXPECT_FALSE(mhp_range_allowed(~0ULL - 4095, 8192, false)); // wraps
}

TEST(MemHp, OnlineTypeNamesAndSelfHostedDescriptors)
{
    EXPECT_EQ(mhp_online_type_from_str("offline"), MMOP_OFFLINE);
    EXPECT_EQ(mhp_online_type_from_str("online_movable\n"), MMOP_ONLINE_MOVABLE);
    EXPECT_EQ(mhp_online_type_from_str("online_kernel"), MMOP_ONLINE_KERNEL);
    EXPECT_EQ(mhp_online_type_from_str("movable"), -EINVAL);

    memmap_on_memory = false;
    EXPECT_FALSE(mhp_supports_memmap_on_memory(BLOCK));
    memmap_on_memory = true;
    EXPECT_TRUE(mhp_supports_memmap_on_memory(BLOCK));
    EXPECT_FALSE(mhp_supports_memmap_on_memory(2 * BLOCK));
    memmap_on_memory = false;
}

// Zones of the fixture: DMA [0, 8 MiB), DMA32 [8, 16 MiB), Normal the rest
// of 64 MiB; Movable empty.
class MemHpZones : public PageAlloc {
protected:
    void SetUp() override
    {
        boot();
        online_policy = ONLINE_POLICY_CONTIG_ZONES;
        movable_node_enabled = false;
    }
    void TearDown() override
    {
        online_policy = ONLINE_POLICY_CONTIG_ZONES;
        movable_node_enabled = false;
        PageAlloc::TearDown();
    }
};

TEST_F(MemHpZones, ContigZones)
{
    const unsigned long beyond = END_PFN + 32768;
    struct Case {
        int type;
        unsigned long pfn;
        bool movable_node;
        int zone;
    } cases[] = {
        {MMOP_ONLINE, BASE_PFN + 4096, false, ZONE_NORMAL},  // inside Normal
        {MMOP_ONLINE, BASE_PFN, false, ZONE_DMA},            // DMA comes first
        {MMOP_ONLINE, beyond, false, ZONE_NORMAL},           // no zone spans it
        {MMOP_ONLINE, beyond, true, ZONE_MOVABLE},
        {MMOP_ONLINE_KERNEL, beyond, true, ZONE_NORMAL},
        {MMOP_ONLINE_MOVABLE, BASE_PFN + 4096, false, ZONE_MOVABLE},
    };
    for (const Case &c : cases) {
        movable_node_enabled = c.movable_node;
        EXPECT_EQ(zone_for_pfn_range(c.type, 0, c.pfn, 512), zone_of(c.zone))
            << c.type << " " << std::hex << c.pfn;
    }
}

TEST_F(MemHpZones, AutoMovableRatio)
{
    online_policy = ONLINE_POLICY_AUTO_MOVABLE;
    unsigned long kernel_early = 0;
    for (int z = 0; z < ZONE_MOVABLE; z++)
        kernel_early += zone_of(z)->present_early_pages;
    ASSERT_GT(kernel_early, 0u);
    const unsigned long limit = kernel_early * auto_movable_ratio / 100;
    const unsigned long beyond = END_PFN + 32768;
    EXPECT_EQ(zone_for_pfn_range(MMOP_ONLINE, 0, beyond, limit), zone_of(ZONE_MOVABLE));
    EXPECT_EQ(zone_for_pfn_range(MMOP_ONLINE, 0, beyond, limit + 1), zone_of(ZONE_NORMAL));
    const unsigned int saved = auto_movable_ratio;
    auto_movable_ratio = 0;
    EXPECT_EQ(zone_for_pfn_range(MMOP_ONLINE, 0, beyond, 512), zone_of(ZONE_NORMAL));
    auto_movable_ratio = saved;
}

} // namespace
