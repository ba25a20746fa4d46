// The "cpu-map" parser, the sibling masks built as CPUs come up, and the
// topology files' mask printing.

#include "topology_env.h"

#include <gtest/gtest.h>

#include <kovra/device.h>
#include <kovra/sysfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_env.h"

int topology_add_dev(unsigned int cpu);

namespace {

struct Ids {
    int package, cluster, core, thread;
    bool operator==(const Ids &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Ids &i)
{
    return os << "{" << i.package << "," << i.cluster << "," << i.core << "," << i.thread << "}";
}

Ids ids_of(unsigned int cpu)
{
    return {topology_physical_package_id(cpu), topology_cluster_id(cpu), topology_core_id(cpu),
            topology_thread_id(cpu)};
}

// Boots the tree with no caches described by the CPUs.
void boot_and_store(const char *tree, unsigned int possible)
{
    topo_env_boot_and_store(tree, possible, 0);
}

TEST(CpuMap, IdsFromTheTree)
{
    struct Case {
        const char *tree;
        unsigned int possible;
        std::vector<Ids> ids;
        const char *message; // text after the node's name in a line the parse logs
    } cases[] = {
        {"clusters", 3, {{0, 0, 0, -1}, {0, 0, 1, -1}, {0, 1, 0, -1}}, nullptr},
        {"sockets_threads",
         8,
         {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 1, 1}, {1, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 0}, {1, 0, 1, 1}},
         nullptr},
        // CPU 1 is still core 2: core numbers count the cores parsed.
        {"beyond_possible", 2, {{0, 0, 0, -1}, {0, 0, 2, -1}}, " exist but the possible cpu range is :0-1"},
        // Rejected descriptions fall back to one core per CPU on its node.
        {"core_at_top", 2, {{0, -1, 0, -1}, {0, -1, 1, -1}}, ": cpu-map children should be clusters"},
        {"cpu_left_out", 3, {{0, -1, 0, -1}, {0, -1, 1, -1}, {0, -1, 2, -1}}, nullptr},
        {"threads_and_cpu", 2, {{0, -1, 0, -1}, {0, -1, 1, -1}}, ": Core has both threads and CPU"},
        {"no_map", 2, {{0, -1, 0, -1}, {0, -1, 1, -1}}, nullptr},
    };
    for (const Case &c : cases) {
        kovra_take_log();
        boot_and_store(c.tree, c.possible);
        const std::string log = kovra_take_log();
        for (unsigned int cpu = 0; cpu < c.possible; cpu++)
            EXPECT_EQ(ids_of(cpu), c.ids[cpu]) << c.tree << " CPU" << cpu;
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << c.tree << ": " << log;
    }
}

TEST(CpuMap, SiblingMasks)
{
    boot_and_store("clusters", 3);
    EXPECT_EQ(mask_string(topology_cluster_cpumask(0)), "0,1");
    EXPECT_EQ(mask_string(topology_cluster_cpumask(2)), "2");
    EXPECT_EQ(mask_string(topology_package_cpumask(2)), "0,1,2");
    EXPECT_EQ(mask_string(topology_thread_cpumask(1)), "1");
    // The library's older tables follow.
    EXPECT_EQ(mask_string(topology_core_cpumask(1)), "0,1,2");
    EXPECT_EQ(mask_string(cpu_coregroup_mask(0)), "0,1,2");
    EXPECT_EQ(mask_string(cpu_clustergroup_mask(0)), "0,1");

    boot_and_store("sockets_threads", 8);
    EXPECT_EQ(mask_string(topology_thread_cpumask(5)), "4,5");
    EXPECT_EQ(mask_string(topology_sibling_cpumask(5)), "4,5");
    EXPECT_EQ(mask_string(topology_package_cpumask(5)), "4,5,6,7");
    EXPECT_EQ(mask_string(topology_cluster_cpumask(6)), "4,5,6,7");
    // The cluster spans the whole core group, so the cluster level shrinks
    // to the threads.
    EXPECT_EQ(mask_string(cpu_clustergroup_mask(6)), "6,7");

    remove_cpu_topology(5);
    EXPECT_EQ(mask_string(topology_thread_cpumask(4)), "4");
    EXPECT_EQ(mask_string(topology_package_cpumask(6)), "4,6,7");
    EXPECT_EQ(mask_string(topology_package_cpumask(5)), "5");
    EXPECT_EQ(ids_of(5), (Ids{1, 0, 0, 1})) << "ids stay";
}

TEST(CpuMap, CpusComingUpLater)
{
    // Only CPU 0 is up when its record is stored; the others join it as they
    // arrive, and each sees the ones before.
    topo_env_boot("clusters", 3);
    init_cpu_topology();
    kovra_set_online_cpus(1);
    store_cpu_topology(0);
    EXPECT_EQ(mask_string(topology_package_cpumask(0)), "0");
    kovra_set_online_cpus(3);
    store_cpu_topology(1);
    store_cpu_topology(2);
    EXPECT_EQ(mask_string(topology_package_cpumask(0)), "0,1,2");
    EXPECT_EQ(mask_string(topology_cluster_cpumask(1)), "0,1");
}

// The topology files' masks read through their binary attributes, whole and
// in pieces.
TEST(TopologyFiles, MaskFiles)
{
    boot_and_store("sockets_threads", 8);
    ASSERT_EQ(topology_add_dev(5), 0);
    const sysfs_attr_set *grp = topo_env_last_group;
    ASSERT_NE(grp, nullptr);
    EXPECT_STREQ(grp->name, "topology");
    auto read = [&](const char *name, loff_t off, size_t count) {
        for (bin_attr **b = grp->bin_attrs; *b; b++)
            if (!strcmp((*b)->attr.name, name)) {
                device *dev = get_cpu_device(5);
                char buf[64] = {};
                const ssize_t n = (*b)->read(nullptr, &dev->kobj, *b, buf, off, count);
                return n < 0 ? std::string("error") : std::string(buf, static_cast<size_t>(n));
            }
        return std::string("missing");
    };
    struct Case {
        const char *file;
        loff_t off;
        size_t count;
        const char *text;
    } cases[] = {
        {"thread_siblings", 0, 4096, "30\n"},   {"core_cpus_list", 0, 4096, "4-5\n"},
        {"package_cpus", 0, 4096, "f0\n"},      {"core_siblings_list", 0, 4096, "4-7\n"},
        {"cluster_cpus_list", 0, 4096, "4-7\n"}, {"package_cpus_list", 1, 2, "-7"},
        {"package_cpus_list", 3, 4096, "\n"},   {"package_cpus_list", 5, 4096, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read(c.file, c.off, c.count), c.text) << c.file << " at " << c.off;

    // The inventory number never shows.
    for (attribute **a = grp->attrs; *a; a++)
        if (!strcmp((*a)->name, "ppin"))
            EXPECT_EQ(grp->is_visible(nullptr, *a, 0), 0);
}

} // namespace
