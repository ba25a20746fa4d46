// The combining tree: its shape for a given CPU count, the funnel carrying
// grace-period requests to the root, and quiescent states climbing up.

// The standard headers come first: the kernel's `current` is a macro.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kernel_env.h"
#include "rcu_env.h"
#include "tree.h"

#include <kovra/jiffies.h>

namespace {

// The geometry is computed once per boot, so each case runs in a child.
struct geometry_case {
    unsigned int cpus;
    int fanout_leaf;
    int levels;
    int nodes;
    bool message;
};

void run_geometry(const geometry_case &c)
{
    nr_cpu_ids = c.cpus;
    rcu_fanout_leaf = c.fanout_leaf;
    kovra_take_log();
    rcu_init_geometry();
    rcu_init_one();
    const std::string log = kovra_take_log();
    bool ok = rcu_num_lvls == c.levels && rcu_node_count == c.nodes &&
              (log.find("Adjusting geometry") != std::string::npos) == c.message &&
              rcu_fanout_leaf >= 2 && rcu_fanout_leaf <= 64;
    // Every CPU belongs to exactly one leaf, in order.
    int next_cpu = 0;
    rcu_for_each_leaf_node(rnp) {
        if (rnp->cpu_lo > rnp->cpu_hi)
            continue;
        ok = ok && rnp->cpu_lo == next_cpu && rnp->cpu_hi - rnp->cpu_lo < 64;
        next_cpu = rnp->cpu_hi + 1;
    }
    ok = ok && next_cpu == static_cast<int>(c.cpus);
    std::exit(ok ? 0 : 1);
}

TEST(RcuGeometry, ShapeFollowsTheCpuCount)
{
    const geometry_case cases[] = {
        {256, 16, 2, 17, false}, // the built-in shape, kept silently
        {4, 16, 1, 1, true},
        {16, 16, 1, 1, true},
        {17, 16, 2, 3, true},
        {40, 8, 2, 6, true},
        {1, 16, 1, 1, true},
        {4, 1, 2, 17, true},  // out of range: back to 16, built-in shape
        {4, 65, 2, 17, true},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(run_geometry(c), ::testing::ExitedWithCode(0), "")
            << c.cpus << " CPUs, leaf fan-out " << c.fanout_leaf;
}

TEST(RcuGeometry, EnlistmentDelayDefaultsToATenthOfASecond)
{
    EXPECT_EXIT(
        {
            nr_cpu_ids = 4;
            rcu_init_geometry();
            std::exit(jiffies_till_first_fqs == 1 && jiffies_till_next_fqs == 1 &&
                              jiffies_to_sched_qs == HZ / 10
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A 40-CPU tree with leaves of 14 (root plus three leaves), every CPU
// online, and a grace period in progress.
class RcuTree : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        nr_cpu_ids = 40;
        rcu_fanout_leaf = 16;
        rcu_init_geometry();
    }

    void SetUp() override
    {
        rcu_state.gp_seq = static_cast<unsigned long>(-300L) << RCU_SEQ_CTR_SHIFT;
        rcu_state.gp_flags = 0;
        rcu_state.gp_thread = reinterpret_cast<task_struct *>(&rcu_state); // "exists"
        rcu_init_one();
        rcu_for_each_leaf_node(leaf) {
            const unsigned long all = (2UL << (leaf->cpu_hi - leaf->cpu_lo)) - 1;
            leaf->qsmaskinit = all;
            leaf->qsmaskinitnext = all;
            rcu_init_new_rnp(leaf);
        }
        rcu_env_gp_wakeups = 0;
    }

    void start_gp()
    {
        rcu_seq_start(&rcu_state.gp_seq);
        rcu_for_each_node_breadth_first(rnp) {
            rnp->qsmask = rnp->qsmaskinit;
            rnp->gp_seq = rcu_state.gp_seq;
        }
    }

    static rcu_node *leaf(int i) { return rcu_first_leaf_node() + i; }

    static void report(rcu_node *rnp, unsigned long mask)
    {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
    }

    rcu_cpu_data rdp{};
};

TEST_F(RcuTree, ShapeAndMasks)
{
    ASSERT_EQ(rcu_num_lvls, 2);
    ASSERT_EQ(rcu_node_count, 4);
    EXPECT_EQ(rcu_get_root()->qsmaskinit, 0x7UL);
    EXPECT_EQ(leaf(0)->cpu_lo, 0);
    EXPECT_EQ(leaf(0)->cpu_hi, 13);
    EXPECT_EQ(leaf(2)->cpu_lo, 28);
    EXPECT_EQ(leaf(2)->cpu_hi, 39);
    EXPECT_EQ(leaf(2)->parent_bit, 0x4UL);
    EXPECT_EQ(leaf(2)->parent, rcu_get_root());
}

TEST_F(RcuTree, QuiescentStatesClimbWhenALeafIsComplete)
{
    start_gp();
    report(leaf(1), 0x1);
    EXPECT_EQ(leaf(1)->qsmask, 0x3ffeUL);
    EXPECT_EQ(rcu_get_root()->qsmask, 0x7UL);

    report(leaf(1), 0x3ffe);
    EXPECT_EQ(leaf(1)->completedqs, leaf(1)->gp_seq);
    EXPECT_EQ(rcu_get_root()->qsmask, 0x5UL);

    report(leaf(0), 0x3fff);
    EXPECT_EQ(rcu_env_gp_wakeups, 0);
    EXPECT_FALSE(rcu_state.gp_flags & RCU_GPF_FORCE);

    // The last one reaches the root and wakes the grace-period thread.
    report(leaf(2), 0xfff);
    EXPECT_EQ(rcu_get_root()->qsmask, 0UL);
    EXPECT_TRUE(rcu_state.gp_flags & RCU_GPF_FORCE);
    EXPECT_EQ(rcu_env_gp_wakeups, 1);
}

TEST_F(RcuTree, StaleReportsAreIgnored)
{
    start_gp();
    // Reported already, and for another grace period.
    report(leaf(0), 0x1);
    report(leaf(0), 0x1);
    EXPECT_EQ(leaf(0)->qsmask, 0x3ffeUL);
    unsigned long flags = raw_spin_lock_irqsave(&leaf(0)->node_lock);
    rcu_report_qs_rnp(0x2, leaf(0), leaf(0)->gp_seq - 4, flags);
    EXPECT_EQ(leaf(0)->qsmask, 0x3ffeUL);
}

// A reader preempted on the leaf keeps it from reporting upward until it
// leaves, even after every CPU of the leaf has passed a quiescent state.
TEST_F(RcuTree, BlockedReaderHoldsItsLeaf)
{
    start_gp();
    list_head reader;
    list_add(&reader, &leaf(2)->blkd_tasks);
    leaf(2)->gp_tasks = &reader;

    report(leaf(0), 0x3fff);
    report(leaf(1), 0x3fff);
    report(leaf(2), 0xfff);
    EXPECT_EQ(leaf(2)->qsmask, 0UL);
    EXPECT_EQ(rcu_get_root()->qsmask, 0x4UL);
    EXPECT_EQ(rcu_env_gp_wakeups, 0);

    unsigned long flags = raw_spin_lock_irqsave(&leaf(2)->node_lock);
    list_del_init(&reader);
    leaf(2)->gp_tasks = nullptr;
    rcu_report_leaf_unblocked(leaf(2), flags);
    EXPECT_EQ(rcu_get_root()->qsmask, 0UL);
    EXPECT_EQ(rcu_env_gp_wakeups, 1);
}

TEST_F(RcuTree, RequestFunnelMarksEachLevelOnce)
{
    const unsigned long seq = rcu_seq_snap(&rcu_state.gp_seq);
    rcu_node *l = leaf(1);
    unsigned long flags = raw_spin_lock_irqsave(&l->node_lock);
    EXPECT_TRUE(rcu_start_this_gp(l, &rdp, seq));
    raw_spin_unlock_irqrestore(&l->node_lock, flags);
    EXPECT_EQ(l->gp_seq_needed, seq);
    EXPECT_EQ(rcu_get_root()->gp_seq_needed, seq);
    EXPECT_TRUE(rcu_state.gp_flags & RCU_GPF_START);

    // Already recorded at the leaf: no wake-up, the root is not touched.
    rcu_state.gp_flags = 0;
    rcu_get_root()->gp_seq_needed = 0;
    flags = raw_spin_lock_irqsave(&l->node_lock);
    EXPECT_FALSE(rcu_start_this_gp(l, &rdp, seq));
    raw_spin_unlock_irqrestore(&l->node_lock, flags);
    EXPECT_EQ(rcu_get_root()->gp_seq_needed, 0UL);
    EXPECT_EQ(rcu_state.gp_flags, 0);
}

TEST_F(RcuTree, RequestDuringAGracePeriodWaitsForCleanup)
{
    start_gp();
    const unsigned long seq = rcu_seq_snap(&rcu_state.gp_seq);
    rcu_node *l = leaf(0);
    unsigned long flags = raw_spin_lock_irqsave(&l->node_lock);
    EXPECT_FALSE(rcu_start_this_gp(l, &rdp, seq));
    raw_spin_unlock_irqrestore(&l->node_lock, flags);
    // Marked where the running grace period's cleanup will look.
    EXPECT_EQ(l->gp_seq_needed, seq);
    EXPECT_FALSE(rcu_state.gp_flags & RCU_GPF_START);
}

TEST_F(RcuTree, RequestBeforeTheThreadExistsOnlySetsTheFlag)
{
    rcu_state.gp_thread = nullptr;
    const unsigned long seq = rcu_seq_snap(&rcu_state.gp_seq);
    unsigned long flags = raw_spin_lock_irqsave(&leaf(0)->node_lock);
    EXPECT_FALSE(rcu_start_this_gp(leaf(0), &rdp, seq));
    raw_spin_unlock_irqrestore(&leaf(0)->node_lock, flags);
    EXPECT_TRUE(rcu_state.gp_flags & RCU_GPF_START);
}

TEST_F(RcuTree, LeafLosingItsLastCpuLeavesTheRoot)
{
    rcu_node *l = leaf(1);
    unsigned long flags = raw_spin_lock_irqsave(&l->node_lock);
    l->qsmaskinit = 0;
    rcu_cleanup_dead_rnp(l);
    raw_spin_unlock_irqrestore(&l->node_lock, flags);
    EXPECT_EQ(rcu_get_root()->qsmaskinit, 0x5UL);

    flags = raw_spin_lock_irqsave(&l->node_lock);
    l->qsmaskinit = 1;
    rcu_init_new_rnp(l);
    raw_spin_unlock_irqrestore(&l->node_lock, flags);
    EXPECT_EQ(rcu_get_root()->qsmaskinit, 0x7UL);
}

} // namespace
