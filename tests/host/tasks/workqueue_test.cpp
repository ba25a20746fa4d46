// Work items through queueing, the active limit and execution, with a fake
// worker standing in for the worker threads.

#include <gtest/gtest.h>

#include <kovra/workqueue.h>

#include "percpu_host.h"
#include "workqueue_internal.h"

namespace {

struct FakeWorker {
    worker w{};
    explicit FakeWorker(worker_pool *pool)
    {
        INIT_LIST_HEAD(&w.link);
        INIT_LIST_HEAD(&w.run_next);
        INIT_LIST_HEAD(&w.pool_node);
        w.pool = pool;
        w.current_colour = 0x7FFFFFFF;
    }
    // Runs the first ready item of the pool, as a worker thread would.
    bool run_one()
    {
        worker_pool *pool = w.pool;
        raw_spin_lock_irq(&pool->lock);
        if (list_empty(&pool->ready_list)) {
            raw_spin_unlock_irq(&pool->lock);
            return false;
        }
        work_item *work = container_of(pool->ready_list.next, &work_item::entry);
        process_one_work(&w, work);
        raw_spin_unlock_irq(&pool->lock);
        return true;
    }
};

int runs;
work_item *requeue_me;
workqueue *requeue_wq;

void count_fn(work_item *)
{
    runs++;
}

void requeue_fn(work_item *work)
{
    runs++;
    // Queued again while running: it must wait for this instance.
    if (requeue_me == work) {
        requeue_me = nullptr;
        EXPECT_TRUE(queue_work_on(0, requeue_wq, work));
        EXPECT_TRUE(work_pending(work));
    }
}

class WorkqueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kovra_set_possible_cpus(2);
        kovra_set_online_cpus(2);
        workqueue_init_early();
    }
    void SetUp() override { runs = 0; }
};

TEST_F(WorkqueueTest, ItemStates)
{
    work_item work;
    INIT_WORK(&work, count_fn);
    EXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&work.data)), WORK_DATA_NO_POOL);
    EXPECT_EQ(get_work_pool(&work), nullptr);

    ASSERT_TRUE(queue_work_on(0, system_wq, &work));
    const unsigned long queued = static_cast<unsigned long>(atomic_long_read(&work.data));
    EXPECT_EQ(queued & (WORK_DATA_PENDING | WORK_DATA_PWQ), WORK_DATA_PENDING | WORK_DATA_PWQ);
    pool_workqueue *pwq = get_work_pwq(&work);
    ASSERT_NE(pwq, nullptr);
    EXPECT_EQ(pwq->wq, system_wq);
    EXPECT_EQ(pwq->active, 1);

    // Already pending: a successful no-op.
    EXPECT_FALSE(queue_work_on(0, system_wq, &work));
    EXPECT_EQ(pwq->active, 1);

    worker_pool *pool = get_work_pool(&work);
    FakeWorker fw(pool);
    ASSERT_TRUE(fw.run_one());
    EXPECT_EQ(runs, 1);
    const unsigned long done = static_cast<unsigned long>(atomic_long_read(&work.data));
    EXPECT_EQ(done & (WORK_DATA_PENDING | WORK_DATA_PWQ), 0UL);
    EXPECT_EQ(static_cast<int>(done >> WORK_DATA_POOL_SHIFT), pool->id);
    EXPECT_EQ(get_work_pool(&work), pool);
    EXPECT_EQ(pwq->active, 0);
    EXPECT_EQ(fw.w.last_func, &count_fn);
    EXPECT_FALSE(fw.run_one());

    // Off queue it can be queued again.
    EXPECT_TRUE(queue_work_on(0, system_wq, &work));
    EXPECT_TRUE(fw.run_one());
    EXPECT_EQ(runs, 2);
}

TEST_F(WorkqueueTest, ActiveLimitHoldsItemsBack)
{
    workqueue *wq = alloc_workqueue("limited", 0, 1);
    ASSERT_NE(wq, nullptr);
    work_item a, b;
    INIT_WORK(&a, count_fn);
    INIT_WORK(&b, count_fn);
    ASSERT_TRUE(queue_work_on(1, wq, &a));
    ASSERT_TRUE(queue_work_on(1, wq, &b));
    EXPECT_TRUE(atomic_long_read(&b.data) & WORK_DATA_INACTIVE);
    pool_workqueue *pwq = get_work_pwq(&b);
    EXPECT_FALSE(list_empty(&pwq->inactive_list));

    FakeWorker fw(pwq->pool);
    ASSERT_TRUE(fw.run_one());
    // Completing the first activates the second.
    EXPECT_TRUE(list_empty(&pwq->inactive_list));
    EXPECT_FALSE(atomic_long_read(&b.data) & WORK_DATA_INACTIVE);
    ASSERT_TRUE(fw.run_one());
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(pwq->active, 0);
}

TEST_F(WorkqueueTest, RequeuedWhileRunningRunsAfterwards)
{
    work_item work;
    INIT_WORK(&work, requeue_fn);
    requeue_me = &work;
    requeue_wq = system_wq;
    ASSERT_TRUE(queue_work_on(0, system_wq, &work));
    FakeWorker fw(get_work_pool(&work));
    ASSERT_TRUE(fw.run_one());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(work_pending(&work));
    ASSERT_TRUE(fw.run_one());
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(work_pending(&work));
}

TEST_F(WorkqueueTest, ClampsMaxActive)
{
    struct Case {
        unsigned int flags;
        int requested;
        int stored;
    };
    for (const Case &c : std::initializer_list<Case>{
             {0, 0, WQ_DFL_ACTIVE}, {0, 1000, WQ_MAX_ACTIVE}, {0, -3, 1}, {WQF_UNBOUND, 1000, 512}}) {
        workqueue *wq = alloc_workqueue("clamp", c.flags, c.requested);
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(wq->configured_max_active, c.stored) << c.requested;
    }
    workqueue *ordered = alloc_workqueue("ordered", WQF_UNBOUND, 1);
    ASSERT_NE(ordered, nullptr);
    EXPECT_TRUE(ordered->flags & WQF_ORDERED);
}

} // namespace
