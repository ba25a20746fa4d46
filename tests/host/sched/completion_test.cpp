// Completions: counting, complete_all's sticky state, timeouts and signals.
// A sleep is simulated: the hook runs in the sleeper's place and may
// complete the completion or let time pass.

#include <gtest/gtest.h>

#include "sched_env.h"

#include <kovra/completion.h>
#include <kovra/errno.h>

using namespace sched_env;

namespace {

class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
        make_task(&me);
        set_current(&me);
        init_completion(&x);
    }
    task_struct me;
    completion x;
};

TEST_F(Completion, EachCompleteLetsOneWaiterThrough)
{
    complete(&x);
    complete(&x);
    EXPECT_EQ(x.done, 2u);
    wait_for_completion(&x);
    wait_for_completion(&x);
    EXPECT_EQ(x.done, 0u);
    EXPECT_EQ(sleeps, 0);
    EXPECT_FALSE(try_wait_for_completion(&x));
    EXPECT_FALSE(completion_done(&x));
}

TEST_F(Completion, CompleteAllIsSticky)
{
    complete_all(&x);
    for (int i = 0; i < 3; i++)
        wait_for_completion(&x);
    EXPECT_TRUE(try_wait_for_completion(&x));
    complete(&x);
    EXPECT_EQ(x.done, COMPLETION_ALL_DONE);
    EXPECT_TRUE(completion_done(&x));
    EXPECT_EQ(sleeps, 0);
}

TEST_F(Completion, SleeperIsWokenAndConsumes)
{
    on_sleep = [this](long t) {
        EXPECT_EQ(me.__state, unsigned(TASK_UNINTERRUPTIBLE));
        EXPECT_TRUE(swait_active(&x.wait));
        complete(&x);
        return t;
    };
    wait_for_completion(&x);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(woken, std::vector<task_struct *>{&me});
    EXPECT_EQ(x.done, 0u);
    EXPECT_FALSE(swait_active(&x.wait));
    EXPECT_EQ(me.__state, TASK_RUNNING);
}

TEST_F(Completion, Timeouts)
{
    // Nobody completes: the timeout runs out.
    on_sleep = [](long) { return 0L; };
    EXPECT_EQ(wait_for_completion_timeout(&x, 0), 0u);
    EXPECT_EQ(wait_for_completion_timeout(&x, 10), 0u);

    // Completed already: at least 1, one unit consumed.
    complete(&x);
    complete(&x);
    EXPECT_EQ(wait_for_completion_timeout(&x, 0), 1u);
    EXPECT_EQ(wait_for_completion_timeout(&x, 7), 7u);
    EXPECT_EQ(x.done, 0u);

    // Completed during the sleep: what is left of the timeout.
    on_sleep = [this](long t) {
        complete(&x);
        return t - 3;
    };
    EXPECT_EQ(wait_for_completion_timeout(&x, 10), 7u);
}

TEST_F(Completion, SignalsBreakOnlyMatchingSleeps)
{
    set_tsk_thread_flag(&me, TIF_SIGPENDING);
    EXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
    EXPECT_EQ(sleeps, 0);
    EXPECT_FALSE(swait_active(&x.wait));

    // Done already: consumed even with a signal pending.
    complete(&x);
    EXPECT_EQ(wait_for_completion_interruptible(&x), 0);
    EXPECT_EQ(x.done, 0u);

    // Killable ignores an ordinary signal and sleeps until completed.
    on_sleep = [this](long t) {
        complete(&x);
        return t;
    };
    EXPECT_EQ(wait_for_completion_killable(&x), 0);
    EXPECT_EQ(sleeps, 1);

    fatal_signal = true;
    EXPECT_EQ(wait_for_completion_killable(&x), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_killable_timeout(&x, 5), -ERESTARTSYS);
    EXPECT_EQ(sleeps, 1);
}

TEST_F(Completion, SwakeUpAllWakesFirstComeFirst)
{
    task_struct t[3];
    swait_entry e[3];
    for (int i = 0; i < 3; i++) {
        make_task(&t[i]);
        t[i].__state = TASK_UNINTERRUPTIBLE;
        e[i].task = &t[i];
        INIT_LIST_HEAD(&e[i].task_list);
        list_add_tail(&e[i].task_list, &x.wait.task_list);
    }
    swake_up_one(&x.wait);
    EXPECT_EQ(woken, std::vector<task_struct *>{&t[0]});
    swake_up_all(&x.wait);
    EXPECT_EQ(woken, (std::vector<task_struct *>{&t[0], &t[1], &t[2]}));
    EXPECT_FALSE(swait_active(&x.wait));
    swake_up_all(&x.wait);  // empty: nothing
    EXPECT_EQ(woken.size(), 3u);
}

} // namespace
