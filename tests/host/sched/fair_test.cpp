// The fair class's timeline, slice arithmetic, placement and wake-up
// preemption, driven through its operation table on one run queue.

#include <gtest/gtest.h>

#include "sched_env.h"

using namespace sched_env;

namespace {

class Fair : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    rq *q = &test_rq;

    // Enqueue as a new task does: a normalised virtual runtime, rebased on
    // this queue.
    void enqueue_new(task_struct *p, u64 relative_vruntime)
    {
        p->fair.vruntime = relative_vruntime;
        fair_sched_class.enqueue_task(q, p, 0);
        p->rq_state = TASK_ON_RQ_QUEUED;
    }

    std::vector<task_struct *> drain()
    {
        std::vector<task_struct *> order;
        while (q->fair_queue.nr_running) {
            task_struct *p = fair_sched_class.pick_task(q);
            order.push_back(p);
            fair_sched_class.dequeue_task(q, p, DEQUEUE_SLEEP);
            p->rq_state = 0;
        }
        return order;
    }
};

TEST_F(Fair, PicksSmallestVirtualRuntimeAndKeepsArrivalOrderForTies)
{
    task_struct t[5];
    for (auto &p : t)
        make_task(&p);
    enqueue_new(&t[0], 3000);
    enqueue_new(&t[1], 1000);
    enqueue_new(&t[2], 3000);  // ties with t[0]: goes after it
    enqueue_new(&t[3], 0);
    enqueue_new(&t[4], 2000);
    EXPECT_EQ(q->nr_running, 5u);
    EXPECT_EQ(q->fair_queue.h_nr_running, 5u);
    const std::vector<task_struct *> want{&t[3], &t[1], &t[4], &t[0], &t[2]};
    EXPECT_EQ(drain(), want);
    EXPECT_EQ(q->nr_running, 0u);
    EXPECT_EQ(q->fair_queue.load.weight, 0u);
}

TEST_F(Fair, OrdersAcrossTheWrapOfVirtualTime)
{
    // The queue's floor starts 2^20 below the wrap point.
    ASSERT_EQ(q->fair_queue.min_vruntime, static_cast<u64>(-(1LL << 20)));
    task_struct before, after;
    make_task(&before);
    make_task(&after);
    enqueue_new(&after, 1ULL << 21);  // absolute value past 2^64: small
    enqueue_new(&before, 0);          // absolute value near 2^64: large
    EXPECT_LT(after.fair.vruntime, before.fair.vruntime);
    const std::vector<task_struct *> want{&before, &after};
    EXPECT_EQ(drain(), want);
}

TEST_F(Fair, TunableFactorFollowsOnlineCpus)
{
    struct Case { unsigned int cpus, factor; };
    for (const Case &c : std::initializer_list<Case>{{1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {64, 4}}) {
        update_sysctl_for_cpus(c.cpus);
        EXPECT_EQ(sysctl_sched_latency, 6000000u * c.factor) << c.cpus;
        EXPECT_EQ(sysctl_sched_min_granularity, 750000u * c.factor) << c.cpus;
        EXPECT_EQ(sysctl_sched_wakeup_granularity, 1000000u * c.factor) << c.cpus;
        EXPECT_EQ(sysctl_sched_idle_min_granularity, 750000u) << c.cpus;
    }
    update_sysctl_for_cpus(1);
}

TEST_F(Fair, SliceSharesThePeriodByWeight)
{
    struct Case { int tasks; u64 period; };
    // Up to the latency count the period is the latency; beyond it, one
    // minimum granularity per task.
    for (const Case &c : std::initializer_list<Case>{{1, 6000000}, {4, 6000000}, {8, 6000000}, {9, 6750000},
                                                     {12, 9000000}}) {
        reset();
        std::vector<task_struct> t(c.tasks);
        for (auto &p : t) {
            make_task(&p);
            enqueue_new(&p, 0);
        }
        EXPECT_NEAR(static_cast<double>(sched_slice(&q->fair_queue, &t[0].fair)),
                    static_cast<double>(c.period) / c.tasks, 2.0)
            << c.tasks;
    }

    // Two tasks, nice 0 and nice -5: the heavier gets its weight's share.
    reset();
    task_struct light, heavy;
    make_task(&light);
    make_task(&heavy, NICE_TO_PRIO(-5));
    enqueue_new(&light, 0);
    enqueue_new(&heavy, 0);
    const double total = 1024 + 3121;
    EXPECT_NEAR(static_cast<double>(sched_slice(&q->fair_queue, &heavy.fair)), 6e6 * 3121 / total, 6e6 * 1e-6);
    // 6 ms * 1024 / 4145 = 1.48 ms, above the minimum-granularity floor.
    EXPECT_NEAR(static_cast<double>(sched_slice(&q->fair_queue, &light.fair)), 6e6 * 1024 / total, 6e6 * 1e-6);
}

TEST_F(Fair, CalcDeltaScalesByWeightRatio)
{
    struct Case { int nice; };
    for (const Case &c : std::initializer_list<Case>{{-20}, {-5}, {0}, {1}, {19}}) {
        load_weight lw{static_cast<u64>(sched_prio_to_weight[c.nice + 20]) << 10, 0};
        const u64 delta = 10000000;
        const double want = static_cast<double>(delta) * 1024 / sched_prio_to_weight[c.nice + 20];
        EXPECT_NEAR(static_cast<double>(__calc_delta(delta, NICE_0_LOAD, &lw)), want, want * 1e-6 + 1) << c.nice;
        EXPECT_NE(lw.inverse_weight, 0u);
    }
}

TEST_F(Fair, LongSleeperIsPlacedAtTheSleeperCredit)
{
    task_struct run, sleeper;
    make_task(&run);
    make_task(&sleeper);
    enqueue_new(&run, 5000);
    const u64 floor = q->fair_queue.min_vruntime;

    // A sleeper whose old virtual runtime is far ahead but which slept
    // longer than 2^53 ns: its old value is ignored.
    sleeper.fair.vruntime = floor + (1ULL << 40);
    sleeper.fair.exec_start = 1000;
    q->clock_task = 1000 + (1ULL << 53) + 1;
    fair_sched_class.enqueue_task(q, &sleeper, ENQUEUE_WAKEUP);
    EXPECT_EQ(sleeper.fair.vruntime, floor - sysctl_sched_latency / 2);

    // A short sleeper keeps a larger old value.
    task_struct brief;
    make_task(&brief);
    brief.fair.vruntime = floor + 12345;
    brief.fair.exec_start = 1000;
    q->clock_task = 2000;
    fair_sched_class.enqueue_task(q, &brief, ENQUEUE_WAKEUP);
    EXPECT_EQ(brief.fair.vruntime, floor + 12345);
}

class FairPreempt : public Fair {
protected:
    task_struct curr, waker;

    // curr runs with the given virtual runtime; waker is queued with its own.
    void run(unsigned int curr_policy, unsigned int waker_policy, s64 lead)
    {
        reset();
        make_task(&curr, DEFAULT_PRIO, curr_policy);
        make_task(&waker, DEFAULT_PRIO, waker_policy);
        enqueue_new(&curr, 1000000);
        q->curr = &curr;
        fair_sched_class.set_next_task(q, &curr, true);
        enqueue_new(&waker, static_cast<u64>(1000000 - lead));
        fair_sched_class.check_preempt_curr(q, &waker, 0);
    }
};

TEST_F(FairPreempt, WakerPreemptsOnlyBeyondTheGranularity)
{
    struct Case { unsigned int curr_policy, waker_policy; s64 lead; bool preempt; };
    const s64 gran = 1000000;
    for (const Case &c : std::initializer_list<Case>{
             {SCHED_NORMAL, SCHED_NORMAL, gran + 1, true},
             {SCHED_NORMAL, SCHED_NORMAL, gran, false},
             {SCHED_NORMAL, SCHED_NORMAL, gran / 2, false},
             {SCHED_NORMAL, SCHED_NORMAL, -gran, false},
             {SCHED_IDLE, SCHED_NORMAL, 0, true},        // anything beats an idle-policy task
             {SCHED_IDLE, SCHED_IDLE, 0, false},
             {SCHED_NORMAL, SCHED_BATCH, 10 * gran, false},  // batch never preempts by waking
             {SCHED_BATCH, SCHED_BATCH, 10 * gran, false},
             {SCHED_NORMAL, SCHED_IDLE, 10 * gran, false},
         }) {
        run(c.curr_policy, c.waker_policy, c.lead);
        EXPECT_EQ(lazy_resched_requested(&curr), c.preempt)
            << c.curr_policy << "/" << c.waker_policy << " lead " << c.lead;
        // Wake-up preemption is always the lazy request.
        EXPECT_FALSE(resched_requested(&curr));
    }
}

TEST_F(Fair, YieldWithOneTaskChangesNothing)
{
    task_struct t;
    make_task(&t);
    enqueue_new(&t, 0);
    q->curr = &t;
    fair_sched_class.set_next_task(q, &t, true);
    q->clock_update_flags = 0;
    fair_sched_class.yield_task(q);
    EXPECT_EQ(q->fair_queue.skip_buddy, nullptr);
    EXPECT_EQ(q->clock_update_flags, 0u);
}

TEST_F(Fair, RrIntervalOfEmptyQueueIsZero)
{
    task_struct t;
    make_task(&t);
    EXPECT_EQ(fair_sched_class.get_rr_interval(q, &t), 0u);
}

} // namespace
