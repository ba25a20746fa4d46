// The classic tasks flavour's holdout list with fake tasks: who becomes a
// holdout, who stops being one, the references held meanwhile and the stall
// report.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "kernel_env.h"
#include "tasks.h"

#include <kovra/rcupdate_trace.h>
#include <kovra/sched.h>
#include <kovra/slab.h>

namespace {
int shown;
}

task_struct *get_task_struct(task_struct *t)
{
    refcount_inc(&t->usage);
    return t;
}

void put_task_struct(task_struct *t)
{
    refcount_dec(&t->usage);
}

void sched_show_task(task_struct *)
{
    shown++;
}

namespace {

struct fake_task {
    task_struct t;
    fake_task(int rq_state, unsigned int flags = 0)
    {
        std::memset(static_cast<void *>(&t), 0, sizeof(t));
        rcu_tasks_copy_process(&t);
        t.rq_state = rq_state;
        t.flags = flags;
        t.nvcsw = 7;
        refcount_set(&t.usage, 1);
    }
    unsigned int refs() const { return refcount_read(&t.usage); }
};

TEST(TasksHoldout, WhoIsWaitedFor)
{
    fake_task self(1), runnable(1), sleeping(0), idle(1, PF_IDLE);
    struct Case {
        const char *name;
        task_struct *t;
        bool wanted;
    };
    for (const Case &c : std::initializer_list<Case>{{"self", &self.t, false},
                                                     {"runnable", &runnable.t, true},
                                                     {"sleeping", &sleeping.t, false},
                                                     {"idle", &idle.t, false}})
        EXPECT_EQ(rcu_tasks_wants_holdout(c.t, &self.t), c.wanted) << c.name;
}

void add(list_head *hop, fake_task &f)
{
    rcu_tasks_holdout_start(&f.t, hop);
}

// Each way out of the list, side by side with a task that takes none.
TEST(TasksHoldout, LeavesOnSwitchSleepOrClearedFlag)
{
    LIST_HEAD(holdouts);
    fake_task switched(1), dequeued(1), cleared(1), in_user(1), spinning(1);
    for (fake_task *f : {&spinning, &in_user, &cleared, &dequeued, &switched})
        add(&holdouts, *f);
    for (fake_task *f : {&switched, &dequeued, &cleared, &in_user, &spinning})
        EXPECT_EQ(f->refs(), 2u);

    bool first = true;
    EXPECT_EQ(check_all_holdout_tasks(&holdouts, false, &first), 5);

    switched.t.nvcsw++;        // slept voluntarily once
    dequeued.t.rq_state = 0;   // off its run queue
    WRITE_ONCE(cleared.t.rcu_tasks_holdout, 0); // the scheduler saw a voluntary switch
    in_user.t.rcu_tasks_idle_cpu = 2;  // in user mode on a tickless CPU
    spinning.t.involuntary_switches++; // preemption does not count
    EXPECT_EQ(check_all_holdout_tasks(&holdouts, false, &first), 1);
    for (fake_task *f : {&switched, &dequeued, &cleared, &in_user})
        EXPECT_EQ(f->refs(), 1u);
    EXPECT_EQ(spinning.refs(), 2u);
    ASSERT_FALSE(list_empty(&holdouts));
    EXPECT_EQ(container_of(holdouts.next, &task_struct::rcu_tasks_holdout_list), &spinning.t);

    spinning.t.nvcsw++;
    EXPECT_EQ(check_all_holdout_tasks(&holdouts, false, &first), 0);
    EXPECT_TRUE(list_empty(&holdouts));
    EXPECT_EQ(spinning.refs(), 1u);
}

TEST(TasksHoldout, StallReportOnlyWhenAsked)
{
    LIST_HEAD(holdouts);
    fake_task a(1), b(1);
    add(&holdouts, a);
    add(&holdouts, b);
    kovra_take_log();
    shown = 0;

    bool first = true;
    check_all_holdout_tasks(&holdouts, false, &first);
    EXPECT_EQ(kovra_take_log(), "");
    EXPECT_TRUE(first);

    check_all_holdout_tasks(&holdouts, true, &first);
    const std::string log = kovra_take_log();
    EXPECT_FALSE(first);
    size_t header = 0, lines = 0;
    for (size_t p = 0; (p = log.find("INFO: rcu_tasks detected stalls on tasks:\n", p)) != std::string::npos; p++)
        header++;
    for (size_t p = 0; (p = log.find(" nvcsw: 7/7 holdout: 1 idle_cpu: -1/0\n", p)) != std::string::npos; p++)
        lines++;
    EXPECT_EQ(header, 1u) << log;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_EQ(shown, 2);

    a.t.nvcsw++;
    b.t.nvcsw++;
    EXPECT_EQ(check_all_holdout_tasks(&holdouts, true, &first), 0);
}

} // namespace
