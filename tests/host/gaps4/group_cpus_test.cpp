// CPU grouping on small synthetic topologies: nodes, cores with two
// hardware threads, and possible CPUs that are not present.

#include "kernel_env.h"

#include <kovra/group_cpus.h>
#include <kovra/slab.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

struct Topology {
    unsigned int ncpus = 8;
    std::vector<unsigned int> node_of;   // per CPU
    std::vector<unsigned int> core_of;   // per CPU; CPUs of one core are siblings
    unsigned int present = ~0u;          // CPUs 0..present-1 are present
};

class GroupCpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ids_ = nr_cpu_ids;
        saved_nodes_ = nr_node_ids;
        saved_possible_ = __cpu_possible_mask;
        saved_present_ = __cpu_present_mask;
        kovra_take_log();
    }
    void TearDown() override
    {
        nr_cpu_ids = saved_ids_;
        nr_node_ids = saved_nodes_;
        __cpu_possible_mask = saved_possible_;
        __cpu_present_mask = saved_present_;
        for (auto &m : node_to_cpumask_map)
            cpumask_clear(&m);
        for (auto &m : cpu_sibling_map)
            cpumask_clear(&m);
        kovra_allocations_succeed();
    }

    static void apply(const Topology &t)
    {
        nr_cpu_ids = t.ncpus;
        nr_node_ids = 1;
        cpumask_clear(&__cpu_possible_mask);
        cpumask_clear(&__cpu_present_mask);
        for (auto &m : node_to_cpumask_map)
            cpumask_clear(&m);
        for (unsigned int cpu = 0; cpu < t.ncpus; cpu++) {
            const unsigned int node = t.node_of.empty() ? 0 : t.node_of[cpu];
            nr_node_ids = std::max(nr_node_ids, node + 1);
            cpumask_set_cpu(cpu, &__cpu_possible_mask);
            if (cpu < t.present)
                cpumask_set_cpu(cpu, &__cpu_present_mask);
            cpumask_set_cpu(cpu, &node_to_cpumask_map[node]);
            cpumask_clear(&cpu_sibling_map[cpu]);
            for (unsigned int other = 0; other < t.ncpus; other++) {
                const unsigned int a = t.core_of.empty() ? cpu : t.core_of[cpu];
                const unsigned int b = t.core_of.empty() ? other : t.core_of[other];
                if (a == b)
                    cpumask_set_cpu(other, &cpu_sibling_map[cpu]);
            }
        }
    }

    // The groups as range lists, e.g. {"0,4", "1,5"}.
    static std::vector<std::string> groups(unsigned int n)
    {
        cpumask *masks = group_cpus_evenly(n);
        EXPECT_NE(masks, nullptr);
        std::vector<std::string> out;
        if (!masks)
            return out;
        for (unsigned int g = 0; g < n; g++) {
            char buf[128];
            bitmap_scnprintf_list(buf, sizeof(buf), cpumask_bits(&masks[g]),
                                  static_cast<int>(nr_cpu_ids));
            out.emplace_back(buf);
        }
        kfree(masks);
        return out;
    }

    using V = std::vector<std::string>;

private:
    unsigned int saved_ids_ = 0, saved_nodes_ = 0;
    cpumask saved_possible_{}, saved_present_{};
};

TEST_F(GroupCpus, ThreadsOfOneCoreStayTogether)
{
    // Siblings are CPU n and n + 4, so taking the lowest CPUs in order would
    // split every core.
    apply({8, {}, {0, 1, 2, 3, 0, 1, 2, 3}});
    EXPECT_EQ(groups(4), (V{"0,4", "1,5", "2,6", "3,7"}));
    // Two cores a group.
    EXPECT_EQ(groups(2), (V{"0-1,4-5", "2-3,6-7"}));
}

TEST_F(GroupCpus, UnevenSplitGivesTheFirstGroupsOneMore)
{
    apply({8});
    EXPECT_EQ(groups(3), (V{"0-2", "3-5", "6-7"}));
    EXPECT_EQ(groups(8), (V{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

TEST_F(GroupCpus, NodesAreNotMixed)
{
    apply({8, {0, 0, 0, 0, 1, 1, 1, 1}});
    EXPECT_EQ(groups(2), (V{"0-3", "4-7"}));
    EXPECT_EQ(groups(1), (V{"0-7"}));
    // Nodes of equal size may be served in either order.
    V four = groups(4);
    std::sort(four.begin(), four.end());
    EXPECT_EQ(four, (V{"0-1", "2-3", "4-5", "6-7"}));
}

TEST_F(GroupCpus, SmallNodesServedFirstWithAtLeastOneGroup)
{
    // Node 1 holds 2 CPUs, node 0 six: node 1 gets max(1, 4 * 2 / 8) = 1
    // group, node 0 the remaining 3, and the small node comes first.
    apply({8, {0, 0, 0, 0, 0, 0, 1, 1}});
    EXPECT_EQ(groups(4), (V{"6-7", "0-1", "2-3", "4-5"}));
}

TEST_F(GroupCpus, AbsentCpusFollowThePresentOnes)
{
    // The present CPUs use every group: the absent ones wrap to group 0.
    Topology t{8};
    t.present = 6;
    apply(t);
    EXPECT_EQ(groups(4), (V{"0-1,6", "2-3,7", "4", "5"}));

    // The present CPUs fill two groups: the absent ones start at group 2 and
    // wrap into 0 and 1.
    t.present = 2;
    apply(t);
    EXPECT_EQ(groups(4), (V{"0,6", "1,7", "2-3", "4-5"}));
}

TEST_F(GroupCpus, MoreGroupsThanCpusWarnsAndLeavesGroupsEmpty)
{
    apply({2});
    EXPECT_EQ(groups(4), (V{"0", "1", "", ""}));
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);
}

TEST_F(GroupCpus, NoGroupsAndAllocationFailures)
{
    apply({8, {0, 0, 0, 0, 1, 1, 1, 1}});
    EXPECT_EQ(group_cpus_evenly(0), nullptr);
    // Fail each allocation in turn; every failure returns nothing and
    // frees what was already taken (the leak checker watches).
    for (long n = 0;; n++) {
        kovra_fail_allocation_after(n);
        cpumask *masks = group_cpus_evenly(4);
        kovra_allocations_succeed();
        if (masks) {
            EXPECT_GE(n, 2);
            kfree(masks);
            break;
        }
        ASSERT_LT(n, 10);
    }
}

TEST_F(GroupCpus, RandomTopologiesCoverEveryCpuOnce)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 200; iter++) {
        Topology t;
        t.ncpus = 1 + rng() % 64;
        const unsigned int nodes = 1 + rng() % 4;
        for (unsigned int cpu = 0; cpu < t.ncpus; cpu++) {
            t.node_of.push_back(rng() % nodes);
            t.core_of.push_back(cpu / (1 + rng() % 2));
        }
        t.present = rng() % (t.ncpus + 1);
        apply(t);
        const unsigned int n = 1 + rng() % 16;
        cpumask *masks = group_cpus_evenly(n);
        ASSERT_NE(masks, nullptr);
        std::vector<int> seen(t.ncpus);
        for (unsigned int g = 0; g < n; g++) {
            int cpu;
            for_each_cpu(cpu, &masks[g])
                seen[cpu]++;
        }
        for (unsigned int cpu = 0; cpu < t.ncpus; cpu++)
            ASSERT_EQ(seen[cpu], 1) << "cpu " << cpu << " iter " << iter;
        kfree(masks);
    }
    kovra_take_log();
}

} // namespace
