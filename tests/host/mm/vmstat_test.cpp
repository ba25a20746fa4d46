// VM statistics: differential thresholds and folding, fragmentation indexes
// and the text forms of the counters.

#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/vmstat.h>

#include "kernel_env.h"
#include "percpu_host.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A zone that only carries counters and free-block counts.
struct CounterZone : ::testing::Test {
    zone z = {};
    void SetUp() override
    {
        z.per_cpu_zonestats = alloc_percpu(per_cpu_zonestat);
        for (atomic_long_t &v : vm_zone_stat)
            atomic_long_set(&v, 0);
    }
    void TearDown() override
    {
        free_percpu(z.per_cpu_zonestats);
        for (atomic_long_t &v : vm_zone_stat)
            atomic_long_set(&v, 0);
        kovra_set_online_cpus(8);
    }
    per_cpu_zonestat *pz(unsigned cpu = 0) { return per_cpu_ptr(z.per_cpu_zonestats, cpu); }
};

TEST_F(CounterZone, NormalThreshold)
{
    struct Case {
        unsigned long managed;
        unsigned cpus;
        int threshold;
    };
    for (const Case &c : std::initializer_list<Case>{
             {1UL << 20, 8, 56},  // 4 GiB: fls(32) = 6, fls(8) = 4
             {0, 1, 2},           // nothing managed
             {1UL << 15, 1, 4},   // exactly 128 MiB
             {1UL << 40, 64, 125}, // capped
         }) {
        kovra_set_online_cpus(c.cpus);
        atomic_long_set(&z.managed_pages, static_cast<long>(c.managed));
        EXPECT_EQ(calculate_normal_threshold(&z), c.threshold) << c.managed << " " << c.cpus;
    }
}

TEST_F(CounterZone, IncrementsOverstepByHalfTheThreshold)
{
    pz()->stat_threshold = 56;
    for (int i = 0; i < 56; i++)
        __inc_zone_state(&z, NR_ZONE_ACTIVE_ANON);
    EXPECT_EQ(zone_page_state(&z, NR_ZONE_ACTIVE_ANON), 0);
    EXPECT_EQ(pz()->vm_stat_diff[NR_ZONE_ACTIVE_ANON], 56);
    __inc_zone_state(&z, NR_ZONE_ACTIVE_ANON);
    EXPECT_EQ(zone_page_state(&z, NR_ZONE_ACTIVE_ANON), 85);
    EXPECT_EQ(pz()->vm_stat_diff[NR_ZONE_ACTIVE_ANON], -28);
    EXPECT_EQ(zone_page_state_snapshot(&z, NR_ZONE_ACTIVE_ANON), 57u);

    // Decrements mirror it; the context-safe form agrees.
    for (int i = 0; i < 57; i++)
        __dec_zone_state(&z, NR_ZONE_ACTIVE_ANON);
    EXPECT_EQ(zone_page_state(&z, NR_ZONE_ACTIVE_ANON) + pz()->vm_stat_diff[NR_ZONE_ACTIVE_ANON], 0);
    EXPECT_EQ(global_zone_page_state(NR_ZONE_ACTIVE_ANON),
              static_cast<unsigned long>(std::max(0L, zone_page_state(&z, NR_ZONE_ACTIVE_ANON))));
}

TEST_F(CounterZone, ModifyFoldsPastThresholdAndFoldingEmptiesDiffs)
{
    pz(0)->stat_threshold = 10;
    pz(1)->stat_threshold = 10;
    __mod_zone_page_state(&z, NR_FREE_PAGES, 10);
    EXPECT_EQ(zone_page_state(&z, NR_FREE_PAGES), 0);
    __mod_zone_page_state(&z, NR_FREE_PAGES, -21);
    EXPECT_EQ(zone_page_state(&z, NR_FREE_PAGES), -11);
    EXPECT_EQ(pz()->vm_stat_diff[NR_FREE_PAGES], 0);
    kovra_set_current_cpu(1);
    mod_zone_page_state(&z, NR_FREE_PAGES, 7);
    kovra_set_current_cpu(0);
    EXPECT_EQ(zone_page_state_snapshot(&z, NR_FREE_PAGES), 0u);
    drain_zonestat(&z, pz(1));
    EXPECT_EQ(zone_page_state(&z, NR_FREE_PAGES), -4);
    EXPECT_EQ(pz(1)->vm_stat_diff[NR_FREE_PAGES], 0);
}

struct FragCase {
    unsigned order;
    int frag;
    int unusable;
    const char *frag_text;
};

TEST_F(CounterZone, FragmentationIndexes)
{
    // Four free single pages and one order-2 block.
    z.free_area[0].nr_free = 4;
    z.free_area[2].nr_free = 1;
    for (const FragCase &c : std::initializer_list<FragCase>{
             {0, -1000, 0, "-1.000"}, {1, -1000, 500, "-1.000"}, {2, -1000, 500, "-1.000"},
             {3, 600, 1000, " 0.600"}}) {
        contig_page_info info;
        fill_contig_page_info(&z, c.order, &info);
        EXPECT_EQ(info.free_blocks_total, 5u);
        EXPECT_EQ(info.free_pages, 8u);
        EXPECT_EQ(fragmentation_index(&z, c.order), c.frag) << c.order;
        EXPECT_EQ(unusable_free_index(c.order, &info), c.unusable) << c.order;
        EXPECT_EQ(extfrag_for_order(&z, c.order), static_cast<unsigned>(c.unusable / 10))
            << c.order;
    }
    contig_page_info none = {};
    EXPECT_EQ(__fragmentation_index(3, &none), 0);
    EXPECT_EQ(unusable_free_index(3, &none), 1000);
}

TEST(Vmstat, NamesEndWithTheEvents)
{
    EXPECT_STREQ(vmstat_text[0], "nr_free_pages");
    EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS], "numa_hit");
    EXPECT_STREQ(vmstat_text[VMSTAT_NODE_START], "nr_inactive_anon");
    EXPECT_STREQ(vmstat_text[58], "nr_dirty_threshold");
    EXPECT_STREQ(vmstat_text[59], "nr_dirty_background_threshold");
    EXPECT_STREQ(vmstat_text[60 + PGALLOC_NORMAL], "pgalloc_normal");
    EXPECT_STREQ(vmstat_text[140], "zswpout");
}

} // namespace
