// The big SRCU layout on 16 emulated CPUs with four per leaf: the tree's
// shape, the request funnel, the fan-out at grace-period end, the steps of
// the conversion and the contention detector. Callback scheduling is
// recorded instead of run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <thread>
#include <vector>

#include "kernel_env.h"
#include "percpu_host.h"
#include "rcu.h"
#include "srcutree.h"
#include "tree.h"

#include <kovra/jiffies.h>
#include <kovra/slab.h>

volatile unsigned long jiffies;
int convert_to_big = SRCU_SIZING_NONE | SRCU_SIZING_CONTEND;
int big_cpu_lim = 128;
int small_contention_lim = 100;

namespace {
std::map<int, unsigned long> scheduled; // CPU -> delay of its last scheduling
}

void srcu_schedule_cbs_sdp(srcu_data *sdp, unsigned long delay)
{
    scheduled[sdp->cpu] = delay;
}

namespace {

constexpr int ncpus = 16;

// Sequence number of the n-th grace period, idle phase.
constexpr unsigned long gp(unsigned long n) { return n << RCU_SEQ_CTR_SHIFT; }

struct SrcuTree : ::testing::Test {
    srcu_struct ssp = {};

    static void SetUpTestSuite()
    {
        kovra_set_possible_cpus(ncpus);
        kovra_set_online_cpus(ncpus);
        rcu_fanout_leaf = 4;
    }
    void SetUp() override
    {
        spin_lock_init(&ssp.lock);
        ssp.sda = alloc_percpu(srcu_data);
        ASSERT_NE(ssp.sda, nullptr);
        for (int cpu = 0; cpu < ncpus; cpu++) {
            srcu_data *sdp = per_cpu_ptr(ssp.sda, cpu);
            spin_lock_init(&sdp->lock);
            sdp->cpu = cpu;
            sdp->ssp = &ssp;
        }
        scheduled.clear();
    }
    void TearDown() override
    {
        kfree(ssp.node);
        free_percpu(ssp.sda);
    }
    srcu_data *sdp(int cpu) { return per_cpu_ptr(ssp.sda, cpu); }
    void build()
    {
        ASSERT_TRUE(init_srcu_struct_nodes(&ssp, GFP_KERNEL));
        ASSERT_EQ(ssp.srcu_size_state, SRCU_SIZE_WAIT_BARRIER);
    }
};

TEST_F(SrcuTree, ShapeFollowsTheRcuGeometry)
{
    build();
    ASSERT_EQ(rcu_num_lvls, 2);
    ASSERT_EQ(rcu_node_count, 5);
    srcu_combining_node *root = ssp.level[0];
    EXPECT_EQ(root->srcu_parent, nullptr);
    EXPECT_EQ(root->grplo, 0);
    EXPECT_EQ(root->grphi, ncpus - 1);
    for (int leaf = 0; leaf < 4; leaf++) {
        srcu_combining_node *snp = ssp.level[1] + leaf;
        EXPECT_EQ(snp->srcu_parent, root);
        EXPECT_EQ(snp->grplo, 4 * leaf);
        EXPECT_EQ(snp->grphi, 4 * leaf + 3);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(snp->srcu_have_cbs[i], SRCU_SNP_INIT_SEQ);
            EXPECT_EQ(snp->srcu_data_have_cbs[i], 0UL);
        }
    }
    for (int cpu = 0; cpu < ncpus; cpu++) {
        EXPECT_EQ(sdp(cpu)->mynode, ssp.level[1] + cpu / 4) << cpu;
        EXPECT_EQ(sdp(cpu)->grpmask, 1UL << (cpu % 4)) << cpu;
    }
}

// Two CPUs under one leaf asking for the same grace period: the first goes
// to the top, the second stops at the leaf with its bit set.
TEST_F(SrcuTree, FunnelStopsAtAnEqualRequest)
{
    build();
    const unsigned long s = gp(1);
    const int idx = rcu_seq_ctr(s) % 4;
    EXPECT_TRUE(srcu_funnel_gp_start_walk(&ssp, sdp(5), s, true));
    EXPECT_EQ(ssp.level[0]->srcu_have_cbs[idx], s);
    EXPECT_FALSE(srcu_funnel_gp_start_walk(&ssp, sdp(6), s, true));
    EXPECT_EQ(sdp(5)->mynode->srcu_data_have_cbs[idx], 0x6UL);
    // Another leaf meets the first request at the root.
    EXPECT_FALSE(srcu_funnel_gp_start_walk(&ssp, sdp(12), s, true));
    EXPECT_EQ(sdp(12)->mynode->srcu_have_cbs[idx], s);
    EXPECT_TRUE(scheduled.empty());
}

// A leaf that already records a later grace period (or one that ended)
// cannot be relied on for s: the record's callbacks are scheduled at once.
TEST_F(SrcuTree, LaterRecordedGracePeriodSchedulesAtOnce)
{
    build();
    ssp.srcu_gp_seq = gp(1);
    const unsigned long s = gp(2);
    const int idx = rcu_seq_ctr(s) % 4;
    sdp(3)->mynode->srcu_have_cbs[idx] = gp(6);
    for (bool do_norm : {true, false}) {
        scheduled.clear();
        EXPECT_FALSE(srcu_funnel_gp_start_walk(&ssp, sdp(3), s, do_norm));
        ASSERT_EQ(scheduled.count(3), 1u);
        EXPECT_EQ(scheduled[3], do_norm ? 1UL : 0UL);
        EXPECT_EQ(scheduled.size(), 1u);
    }
}

TEST_F(SrcuTree, ExpeditedRequestRaisesEveryLevel)
{
    build();
    const unsigned long s = gp(1);
    EXPECT_TRUE(srcu_funnel_gp_start_walk(&ssp, sdp(9), s, false));
    EXPECT_EQ(sdp(9)->mynode->srcu_gp_seq_needed_exp, s);
    EXPECT_EQ(ssp.level[0]->srcu_gp_seq_needed_exp, s);
    // A second expedited request for s at another leaf climbs until it
    // meets the root and then raises the domain's own sequence.
    srcu_funnel_exp_start(&ssp, sdp(0)->mynode, s);
    EXPECT_EQ(sdp(0)->mynode->srcu_gp_seq_needed_exp, s);
    EXPECT_EQ(ssp.srcu_gp_seq_needed_exp, 0UL);
    srcu_funnel_exp_start(&ssp, nullptr, s);
    EXPECT_EQ(ssp.srcu_gp_seq_needed_exp, s);
}

struct FanoutCase {
    const char *name;
    int size_state;
    std::vector<int> requesters;
    std::vector<int> woken;
};

TEST_F(SrcuTree, FanoutWakesOnlyRecordedCpusWhenBig)
{
    std::vector<int> all;
    for (int cpu = 0; cpu < ncpus; cpu++)
        all.push_back(cpu);
    for (const FanoutCase &c : std::initializer_list<FanoutCase>{
             {"big", SRCU_SIZE_BIG, {1, 2, 13}, {1, 2, 13}},
             {"big, nobody", SRCU_SIZE_BIG, {}, {}},
             {"converting", SRCU_SIZE_WAIT_CBS2, {1}, all},
         }) {
        TearDown();
        SetUp();
        build();
        ssp.srcu_size_state = c.size_state;
        const unsigned long g = gp(1);
        for (int cpu : c.requesters)
            srcu_funnel_gp_start_walk(&ssp, sdp(cpu), g, true);
        srcu_gp_end_fanout(&ssp, g, 1);
        std::vector<int> woken;
        for (auto [cpu, delay] : scheduled) {
            woken.push_back(cpu);
            EXPECT_EQ(delay, 1UL) << c.name;
        }
        EXPECT_EQ(woken, c.woken) << c.name;
        const int idx = rcu_seq_ctr(g) % 4;
        for (int leaf = 0; leaf < 4; leaf++) {
            EXPECT_EQ(ssp.level[1][leaf].srcu_have_cbs[idx], g | 1) << c.name;
            EXPECT_EQ(ssp.level[1][leaf].srcu_data_have_cbs[idx], 0UL) << c.name;
        }
        // A request for the ended grace period no longer matches any slot.
        scheduled.clear();
        ssp.srcu_gp_seq = g;
        EXPECT_FALSE(srcu_funnel_gp_start_walk(&ssp, sdp(4), g, true));
    }
}

TEST_F(SrcuTree, ConversionTakesSevenGracePeriodEnds)
{
    srcu_advance_size_state(&ssp);
    EXPECT_EQ(ssp.srcu_size_state, SRCU_SIZE_SMALL);
    srcu_transition_to_big(&ssp);
    EXPECT_EQ(ssp.srcu_size_state, SRCU_SIZE_ALLOC);

    // No memory for the tree: stay in ALLOC and try again next time.
    kovra_fail_allocation_after(0);
    srcu_advance_size_state(&ssp);
    kovra_allocations_succeed();
    EXPECT_EQ(ssp.srcu_size_state, SRCU_SIZE_ALLOC);
    EXPECT_EQ(ssp.node, nullptr);

    for (int end = 1; end <= 7; end++) {
        srcu_advance_size_state(&ssp);
        EXPECT_EQ(ssp.srcu_size_state, SRCU_SIZE_ALLOC + end) << end;
    }
    EXPECT_NE(ssp.node, nullptr);
    srcu_advance_size_state(&ssp);
    EXPECT_EQ(ssp.srcu_size_state, SRCU_SIZE_BIG);
}

// One acquisition of the domain lock while another thread holds it.
void contend_once(srcu_struct *ssp) KOVRA_NO_TSA
{
    std::atomic<int> step{0};
    std::thread holder([&] {
        spin_lock(&ssp->lock);
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        spin_unlock(&ssp->lock);
    });
    while (step.load() != 1)
        std::this_thread::yield();
    step = 2;
    spin_lock_irqsave_ssp_contention(ssp);
    spin_unlock(&ssp->lock);
    holder.join();
}

// Counted contention events in the current jiffy; an attempt whose try-lock
// happened to succeed (the holder was already gone) is repeated.
void contend(srcu_struct *ssp, int times)
{
    for (int i = 0; i < times && ssp->srcu_size_state == SRCU_SIZE_SMALL; i++) {
        const unsigned long want = ssp->srcu_size_jiffies == jiffies ? ssp->srcu_n_lock_retries + 1 : 1;
        do
            contend_once(ssp);
        while (ssp->srcu_size_state == SRCU_SIZE_SMALL &&
               (ssp->srcu_size_jiffies != jiffies || ssp->srcu_n_lock_retries != want));
    }
}

TEST_F(SrcuTree, ContentionWithinOneJiffyConverts)
{
    struct Case {
        int first_jiffy, second_jiffy;
        int want;
    };
    for (const Case &c : std::initializer_list<Case>{
             {101, 0, SRCU_SIZE_ALLOC}, {100, 0, SRCU_SIZE_SMALL}, {50, 51, SRCU_SIZE_SMALL}}) {
        ssp.srcu_size_state = SRCU_SIZE_SMALL;
        ssp.srcu_size_jiffies = ~0UL;
        contend(&ssp, c.first_jiffy);
        jiffies = jiffies + 1;
        contend(&ssp, c.second_jiffy);
        EXPECT_EQ(ssp.srcu_size_state, c.want) << c.first_jiffy << "+" << c.second_jiffy;
    }
    // Without the contention bit in the policy nothing is even counted.
    const int saved = convert_to_big;
    convert_to_big = SRCU_SIZING_NONE;
    ssp.srcu_size_state = SRCU_SIZE_SMALL;
    ssp.srcu_n_lock_retries = 0;
    for (int i = 0; i < 3; i++)
        contend_once(&ssp);
    EXPECT_EQ(ssp.srcu_n_lock_retries, 0UL);
    EXPECT_EQ(ssp.srcu_size_state, SRCU_SIZE_SMALL);
    convert_to_big = saved;
}

} // namespace
