// Tasks-trace readers on fake tasks: the depth counter and state word
// through lock, unlock, a context switch inside a section and exit, and the
// need-QS swap racing with changes of the other bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "kernel_env.h"
#include "tasks.h"

#include <kovra/rcupdate_trace.h>
#include <kovra/sched.h>

namespace {

task_struct *cur;
rcu_tasks_cpu_queue queues[2];

} // namespace

task_struct *get_current()
{
    return cur;
}

rcu_tasks_cpu_queue *rcu_tasks_trace_queue(int cpu)
{
    return &queues[cpu];
}

// Interrupt mask of the one fake CPU.
namespace {
unsigned long host_daif;
}
unsigned long arch_local_save_flags()
{
    return host_daif;
}
void arch_local_irq_disable()
{
    host_daif = 1;
}
void arch_local_irq_restore(unsigned long flags)
{
    host_daif = flags;
}

namespace {

struct fake_task {
    task_struct t;
    fake_task() { reset(); }
    void reset()
    {
        std::memset(static_cast<void *>(&t), 0, sizeof(t));
        rcu_tasks_copy_process(&t);
    }
};

struct TasksTraceReader : testing::Test {
    fake_task f;
    // Also run between the cases of a table: a fresh task and empty lists.
    void SetUp() override
    {
        f.reset();
        cur = &f.t;
        for (rcu_tasks_cpu_queue &q : queues) {
            std::memset(static_cast<void *>(&q), 0, sizeof(q));
            raw_spin_lock_init(&q.lock);
            INIT_LIST_HEAD(&q.rtp_blkd_tasks);
        }
        kovra_take_log();
    }
    task_struct &t() { return f.t; }
    u8 need_qs() { return t().trc_reader_special.b.need_qs; }
    bool blocked() { return t().trc_reader_special.b.blocked; }
};

TEST_F(TasksTraceReader, UnlockLeavesStateAsExpected)
{
    struct Case {
        const char *name;
        int depth;        // sections held before the unlock
        u8 need_qs;       // set by the grace period meanwhile
        u8 need_mb;
        int want_nesting;
        u8 want_need_qs;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"plain", 1, 0, 0, 0, 0},
             {"inner section never reports", 2, TRC_NEED_QS | TRC_NEED_QS_CHECKED, 0, 1,
              TRC_NEED_QS | TRC_NEED_QS_CHECKED},
             {"outermost reports", 1, TRC_NEED_QS | TRC_NEED_QS_CHECKED, 0, 0, TRC_NEED_QS_CHECKED},
             {"examined outside, nothing owed", 1, TRC_NEED_QS_CHECKED, 0, 0, TRC_NEED_QS_CHECKED},
             {"barrier request alone", 1, 0, 1, 0, 0},
         }) {
        SetUp();
        for (int i = 0; i < c.depth; i++)
            rcu_read_lock_trace();
        EXPECT_TRUE(rcu_read_lock_trace_held()) << c.name;
        t().trc_reader_special.b.need_qs = c.need_qs;
        t().trc_reader_special.b.need_mb = c.need_mb;
        rcu_read_unlock_trace();
        EXPECT_EQ(t().trc_reader_nesting, c.want_nesting) << c.name;
        EXPECT_EQ(need_qs(), c.want_need_qs) << c.name;
        EXPECT_EQ(t().trc_reader_special.b.need_mb, c.need_mb) << c.name;
        EXPECT_EQ(kovra_take_log(), "") << c.name;
    }
}

TEST_F(TasksTraceReader, ContextSwitchHook)
{
    struct Case {
        const char *name;
        int nesting;
        u8 need_qs;
        u8 want_need_qs;
        bool want_blocked;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"idle task outside a section", 0, 0, 0, false},
             {"asked to report, outside", 0, TRC_NEED_QS, TRC_NEED_QS_CHECKED, false},
             {"inside a section", 2, 0, 0, true},
             {"inside, already examined", 1, TRC_NEED_QS | TRC_NEED_QS_CHECKED, TRC_NEED_QS | TRC_NEED_QS_CHECKED,
              true},
             {"leaving its section", INT_MIN, TRC_NEED_QS | TRC_NEED_QS_CHECKED,
              TRC_NEED_QS | TRC_NEED_QS_CHECKED, false},
         }) {
        SetUp();
        t().trc_reader_nesting = c.nesting;
        t().trc_reader_special.b.need_qs = c.need_qs;
        rcu_tasks_qs(&t(), false);
        EXPECT_EQ(need_qs(), c.want_need_qs) << c.name;
        EXPECT_EQ(blocked(), c.want_blocked) << c.name;
        EXPECT_EQ(list_empty(&queues[0].rtp_blkd_tasks), !c.want_blocked) << c.name;
    }
}

// Only a voluntary switch ends the classic flavour's wait for a task.
TEST_F(TasksTraceReader, ClassicHoldoutFlagClearedOnlyWhenVoluntary)
{
    t().rcu_tasks_holdout = true;
    rcu_tasks_qs(&t(), true);
    EXPECT_TRUE(t().rcu_tasks_holdout);
    rcu_tasks_qs(&t(), false);
    EXPECT_FALSE(t().rcu_tasks_holdout);
}

// Switched out twice inside one section, examined meanwhile, then leaving:
// queued once, and the unlock both reports and dequeues.
TEST_F(TasksTraceReader, BlockedReaderLifecycle)
{
    rcu_read_lock_trace();
    rcu_tasks_qs(&t(), false);
    rcu_tasks_qs(&t(), true);
    ASSERT_TRUE(blocked());
    EXPECT_EQ(t().trc_blkd_cpu, 0);
    EXPECT_EQ(queues[0].rtp_blkd_tasks.next, &t().trc_blkd_node);
    EXPECT_EQ(t().trc_blkd_node.next, &queues[0].rtp_blkd_tasks);

    EXPECT_EQ(rcu_trc_cmpxchg_need_qs(&t(), 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED), 0);
    EXPECT_TRUE(blocked()); // the swap keeps the other bytes

    rcu_read_unlock_trace();
    EXPECT_EQ(t().trc_reader_nesting, 0);
    EXPECT_EQ(need_qs(), TRC_NEED_QS_CHECKED);
    EXPECT_FALSE(blocked());
    EXPECT_TRUE(list_empty(&queues[0].rtp_blkd_tasks));
    EXPECT_EQ(kovra_take_log(), "");
}

TEST_F(TasksTraceReader, CmpxchgReturnsByteFound)
{
    t().trc_reader_special.b.need_qs = TRC_NEED_QS_CHECKED;
    t().trc_reader_special.b.need_mb = 1;
    EXPECT_EQ(rcu_trc_cmpxchg_need_qs(&t(), 0, TRC_NEED_QS_CHECKED | TRC_NEED_QS), TRC_NEED_QS_CHECKED);
    EXPECT_EQ(need_qs(), TRC_NEED_QS_CHECKED);
    EXPECT_EQ(rcu_trc_cmpxchg_need_qs(&t(), TRC_NEED_QS_CHECKED, 0), TRC_NEED_QS_CHECKED);
    EXPECT_EQ(need_qs(), 0);
    EXPECT_EQ(t().trc_reader_special.b.need_mb, 1);
}

// Another CPU keeps changing the barrier-request byte: every swap whose
// expected byte matched must have been made.
TEST_F(TasksTraceReader, CmpxchgNotLostToOtherBytes)
{
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load(std::memory_order_relaxed))
            __atomic_fetch_xor(&t().trc_reader_special.s, 1u << 24, __ATOMIC_SEQ_CST);
    });
    int lost = 0;
    for (int i = 0; i < 200000; i++) {
        const u8 from = i & 1 ? TRC_NEED_QS_CHECKED : 0;
        const u8 to = i & 1 ? 0 : TRC_NEED_QS_CHECKED;
        if (rcu_trc_cmpxchg_need_qs(&t(), from, to) != from || need_qs() != to)
            lost++;
    }
    stop = true;
    other.join();
    EXPECT_EQ(lost, 0);
}

TEST_F(TasksTraceReader, ExitOutsideSectionIsQuiet)
{
    t().trc_reader_nesting = 0;
    exit_tasks_rcu_finish_trace(&t());
    EXPECT_EQ(t().trc_reader_nesting, 0);
    EXPECT_EQ(need_qs(), TRC_NEED_QS_CHECKED);
    EXPECT_EQ(kovra_take_log(), "");
}

// A task exiting inside a blocked, examined section: warned about, and its
// section ended so that no grace period waits for it.
TEST_F(TasksTraceReader, ExitInsideSectionIsCleanedUp)
{
    rcu_read_lock_trace();
    rcu_tasks_qs(&t(), false);
    (void)rcu_trc_cmpxchg_need_qs(&t(), 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED);
    exit_tasks_rcu_finish_trace(&t());
    EXPECT_EQ(t().trc_reader_nesting, 0);
    EXPECT_EQ(need_qs(), TRC_NEED_QS_CHECKED);
    EXPECT_FALSE(blocked());
    EXPECT_TRUE(list_empty(&queues[0].rtp_blkd_tasks));
    EXPECT_NE(kovra_take_log(), "");
}

} // namespace
