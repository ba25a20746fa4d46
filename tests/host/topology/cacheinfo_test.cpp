// Cache leaves counted and filled from the device tree's cache nodes, the
// masks of the CPUs sharing each leaf, and the files of each index directory.

#include "topology_env.h"

#include <gtest/gtest.h>

#include <kovra/device.h>
#include <kovra/errno.h>
#include <kovra/sysfs.h>

#include <cstring>
#include <string>

namespace {

// L1 separate, L2 and L3 unified.
constexpr u64 CLIDR_L1_L2_L3 = 3 | (4 << 3) | (4 << 6);

void boot_caches()
{
    topo_env_boot_and_store("caches", 4, CLIDR_L1_L2_L3);
}

TEST(Cacheinfo, CountsFromTheTree)
{
    topo_env_boot("caches", 4);
    ASSERT_EQ(fetch_cache_info(0), 0);
    EXPECT_EQ(get_cpu_cacheinfo(0)->num_levels, 3u);
    EXPECT_EQ(get_cpu_cacheinfo(0)->num_leaves, 4u);

    topo_env_boot("cache_levels", 2);
    // A next level that is not deeper than the one before.
    EXPECT_EQ(init_of_cache_level(0), -EINVAL);
    // No sizes and no "cache-unified": taken as split.
    ASSERT_EQ(init_of_cache_level(1), 0);
    EXPECT_EQ(get_cpu_cacheinfo(1)->num_levels, 1u);
    EXPECT_EQ(get_cpu_cacheinfo(1)->num_leaves, 2u);
}

TEST(Cacheinfo, LeavesAndSharing)
{
    boot_caches();
    const cpu_cacheinfo *ci = get_cpu_cacheinfo(1);
    ASSERT_EQ(ci->num_leaves, 4u);
    struct Want {
        cache_type type;
        unsigned int level, size, line, sets, ways;
        const char *shared;
    } want[] = {
        {CACHE_TYPE_DATA, 1, 0x10000, 0, 0, 0, "1"},
        {CACHE_TYPE_INST, 1, 0x8000, 0, 0, 0, "1"},
        {CACHE_TYPE_UNIFIED, 2, 0x80000, 64, 512, 16, "0,1"},
        {CACHE_TYPE_UNIFIED, 3, 0x400000, 128, 4096, 8, "0,1,2,3"},
    };
    for (unsigned int i = 0; i < 4; i++) {
        const cacheinfo &l = ci->info_list[i];
        EXPECT_EQ(l.type, want[i].type) << i;
        EXPECT_EQ(l.level, want[i].level) << i;
        EXPECT_EQ(l.size, want[i].size) << i;
        EXPECT_EQ(l.coherency_line_size, want[i].line) << i;
        EXPECT_EQ(l.number_of_sets, want[i].sets) << i;
        EXPECT_EQ(l.ways_of_associativity, want[i].ways) << i;
        EXPECT_EQ(mask_string(&l.shared_cpu_map), want[i].shared) << i;
    }
    // CPU 0's line sizes: "d-cache-block-size" stands in for the line size.
    EXPECT_EQ(get_cpu_cacheinfo(0)->info_list[0].coherency_line_size, 64u);
    EXPECT_EQ(get_cpu_cacheinfo(0)->info_list[0].ways_of_associativity, 4u);
    EXPECT_EQ(get_cpu_cacheinfo(0)->info_list[1].ways_of_associativity, 4u);

    EXPECT_TRUE(last_level_cache_is_shared(0, 3));
    EXPECT_EQ(mask_string(topology_llc_cpumask(2)), "0,1,2,3");
    // The largest line any description gave.
    EXPECT_EQ(cache_line_size(), 128);
}

TEST(Cacheinfo, OfflineAndBack)
{
    boot_caches();
    for (unsigned int cpu = 0; cpu < 4; cpu++)
        ASSERT_EQ(cacheinfo_cpu_online(cpu), 0);
    const cacheinfo &l2_of_0 = get_cpu_cacheinfo(0)->info_list[2];
    const cacheinfo &l3_of_3 = get_cpu_cacheinfo(3)->info_list[3];
    EXPECT_EQ(cacheinfo_cpu_pre_down(1), 0);
    EXPECT_EQ(mask_string(&l2_of_0.shared_cpu_map), "0");
    EXPECT_EQ(mask_string(&l3_of_3.shared_cpu_map), "0,2,3");
    ASSERT_EQ(cacheinfo_cpu_online(1), 0);
    EXPECT_EQ(mask_string(&l2_of_0.shared_cpu_map), "0,1");
    EXPECT_EQ(mask_string(&l3_of_3.shared_cpu_map), "0,1,2,3");
}

// The files of one index directory: which show, and what they read.
TEST(Cacheinfo, IndexFiles)
{
    boot_caches();
    topo_env_devices.clear();
    ASSERT_EQ(cacheinfo_cpu_online(2), 0);
    const device *l2 = nullptr;
    const device *d1 = nullptr;
    int cache_dirs = 0;
    for (auto &[dev, name] : topo_env_devices) {
        cache_dirs += name == "cache";
        if (name == "index2")
            l2 = dev;
        if (name == "index0")
            d1 = dev;
    }
    EXPECT_EQ(cache_dirs, 1);
    EXPECT_EQ(topo_env_devices.size(), 5u) << "cache and four index directories";
    ASSERT_TRUE(l2 && d1);

    auto files = [](const device *dev) {
        std::string shown;
        const sysfs_attr_set *grp = dev->groups[0];
        for (int i = 0; grp->attrs[i]; i++) {
            attribute *a = grp->attrs[i];
            if (!grp->is_visible(const_cast<kobject *>(&dev->kobj), a, i))
                continue;
            char buf[4096] = {};
            auto *da = container_of(a, &dev_attr::attr);
            const ssize_t n = da->show(const_cast<device *>(dev), da, buf);
            shown += std::string(a->name) + "=" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        return shown;
    };
    EXPECT_EQ(files(l2), "type=Unified\nlevel=2\nshared_cpu_map=c\nshared_cpu_list=2-3\n"
                         "coherency_line_size=64\nways_of_associativity=16\nnumber_of_sets=512\nsize=512K\n");
    // No line size or sets on CPU 2's node: those files stay hidden.
    EXPECT_EQ(files(d1), "type=Data\nlevel=1\nshared_cpu_map=4\nshared_cpu_list=2\n"
                         "ways_of_associativity=0\nsize=64K\n");

    cacheinfo_cpu_pre_down(2);
    EXPECT_TRUE(topo_env_devices.empty());
}

} // namespace
