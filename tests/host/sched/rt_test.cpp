// The real-time class: priority-array pick order and round-robin slices.

#include <gtest/gtest.h>

#include "sched_env.h"

using namespace sched_env;

namespace {

class Rt : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
        make_task(&other);
        q->curr = &other;
    }
    rq *q = &test_rq;
    task_struct other;  // a fair task running while the queue fills

    void enqueue(task_struct *p, int flags = 0)
    {
        rt_sched_class.enqueue_task(q, p, flags);
        p->rq_state = TASK_ON_RQ_QUEUED;
    }
};

TEST_F(Rt, PicksHighestPriorityFirstInArrivalOrder)
{
    task_struct t[5];
    const int prios[] = {10, 5, 50, 5, 0};
    for (int i = 0; i < 5; i++) {
        make_task(&t[i], prios[i], SCHED_FIFO);
        enqueue(&t[i]);
    }
    EXPECT_EQ(q->rt_queue.rt_nr_running, 5u);
    EXPECT_EQ(q->nr_running, 5u);
    EXPECT_EQ(q->rt_queue.top_prio, 0);

    std::vector<task_struct *> order;
    while (task_struct *p = rt_sched_class.pick_task(q)) {
        order.push_back(p);
        rt_sched_class.dequeue_task(q, p, DEQUEUE_SLEEP);
    }
    const std::vector<task_struct *> want{&t[4], &t[1], &t[3], &t[0], &t[2]};
    EXPECT_EQ(order, want);
    EXPECT_EQ(q->nr_running, 0u);
    EXPECT_EQ(q->rt_queue.top_prio, MAX_RT_PRIO - 1);
    // Only the delimiter bit is left.
    EXPECT_EQ(q->rt_queue.active.bitmap[0], 0u);
    EXPECT_EQ(q->rt_queue.active.bitmap[1], 1UL << (MAX_RT_PRIO - 64));
}

TEST_F(Rt, HeadInsertionRestoresAPreemptedTaskFirst)
{
    task_struct a, b;
    make_task(&a, 20, SCHED_FIFO);
    make_task(&b, 20, SCHED_FIFO);
    enqueue(&a);
    enqueue(&b, ENQUEUE_HEAD);
    EXPECT_EQ(rt_sched_class.pick_task(q), &b);
}

TEST_F(Rt, RoundRobinSliceEndRotatesOnlyWhenNotAlone)
{
    task_struct a, b;
    make_task(&a, 30, SCHED_RR);
    enqueue(&a);
    q->curr = &a;
    q->clock_update_flags = RQCF_UPDATED;
    for (int tick = 0; tick < RR_TIMESLICE; tick++)
        rt_sched_class.task_tick(q, &a, 0);
    // Alone at its priority: refilled, keeps running.
    EXPECT_FALSE(resched_requested(&a));
    EXPECT_EQ(a.realtime.time_slice, static_cast<unsigned int>(RR_TIMESLICE));

    make_task(&b, 30, SCHED_RR);
    enqueue(&b);
    EXPECT_EQ(q->rt_queue.rr_count, 2u);
    for (int tick = 0; tick < RR_TIMESLICE - 1; tick++)
        rt_sched_class.task_tick(q, &a, 0);
    EXPECT_FALSE(resched_requested(&a));
    rt_sched_class.task_tick(q, &a, 0);
    EXPECT_TRUE(resched_requested(&a));
    EXPECT_EQ(rt_sched_class.pick_task(q), &b);
}

TEST_F(Rt, HigherPriorityWakerPreemptsImmediately)
{
    task_struct curr, waker, equal;
    make_task(&curr, 40, SCHED_FIFO);
    make_task(&waker, 39, SCHED_FIFO);
    make_task(&equal, 40, SCHED_FIFO);
    enqueue(&curr);
    q->curr = &curr;
    rt_sched_class.check_preempt_curr(q, &equal, 0);
    EXPECT_FALSE(resched_requested(&curr));
    rt_sched_class.check_preempt_curr(q, &waker, 0);
    EXPECT_TRUE(resched_requested(&curr));
}

TEST_F(Rt, RrIntervalIsTheSliceForRoundRobinOnly)
{
    task_struct rr, fifo;
    make_task(&rr, 10, SCHED_RR);
    make_task(&fifo, 10, SCHED_FIFO);
    EXPECT_EQ(rt_sched_class.get_rr_interval(q, &rr), 25u);
    EXPECT_EQ(rt_sched_class.get_rr_interval(q, &fifo), 0u);
}

} // namespace
