// rcu_sync's states on the model scheduler with a hand-driven RCU: which
// operation waits a grace period, which queues a callback, and where readers
// stand after each step.

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>

#include "sched_host.h"
#include "sync_env.h"

#include <kovra/rcu_sync.h>

namespace {

struct SyncTest : ::testing::Test {
    rcu_sync rs;
    void SetUp() override
    {
        host_current_task();
        sync_env::reset();
        host_take_warnings();
        rcu_sync_init(&rs);
    }
    int state() const { return __atomic_load_n(&rs.gp_state, __ATOMIC_SEQ_CST); }
};

// A script of single-threaded steps: e = enter, x = exit, c = run the
// queued callbacks, s = enter_start. After the script: the state, the
// writer count, the callbacks still queued and the grace periods waited.
struct SyncCase {
    const char *script;
    int state, count, pending, gps;
};

TEST_F(SyncTest, StateTable)
{
    for (const SyncCase &c : std::initializer_list<SyncCase>{
             {"", GP_IDLE, 0, 0, 0},
             {"e", GP_PASSED, 1, 0, 1},
             {"ee", GP_PASSED, 2, 0, 1},
             {"eex", GP_PASSED, 1, 0, 1},
             {"ex", GP_EXIT, 0, 1, 1},
             {"exc", GP_IDLE, 0, 0, 1},
             // A writer arriving in EXIT neither waits nor queues anything.
             {"exe", GP_EXIT, 1, 1, 1},
             {"exex", GP_REPLAY, 0, 1, 1},
             // The callback that finds REPLAY queues itself once more.
             {"exexc", GP_EXIT, 0, 1, 1},
             {"exexcc", GP_IDLE, 0, 0, 1},
             // A writer present when the callback runs keeps readers slow.
             {"exec", GP_PASSED, 1, 0, 1},
             {"execx", GP_EXIT, 0, 1, 1},
             {"exexec", GP_PASSED, 1, 0, 1},
             // A fresh cycle after IDLE waits for a new grace period.
             {"exce", GP_PASSED, 1, 0, 2},
             {"s", GP_PASSED, 1, 0, 0},
             {"sx", GP_EXIT, 0, 1, 0},
             {"sxc", GP_IDLE, 0, 0, 0},
         }) {
        SetUp();
        for (const char *p = c.script; *p; p++) {
            switch (*p) {
            case 'e': rcu_sync_enter(&rs); break;
            case 'x': rcu_sync_exit(&rs); break;
            case 'c': sync_env::run_pending(); break;
            case 's': rcu_sync_enter_start(&rs); break;
            }
        }
        EXPECT_EQ(state(), c.state) << c.script;
        EXPECT_EQ(rs.gp_count, c.count) << c.script;
        EXPECT_EQ(sync_env::pending(), c.pending) << c.script;
        EXPECT_EQ(sync_env::synchronize_calls(), c.gps) << c.script;
        EXPECT_EQ(rcu_sync_is_idle(&rs), c.state == GP_IDLE) << c.script;
        EXPECT_EQ(host_take_warnings(), 0) << c.script;
        sync_env::run_pending();
        sync_env::run_pending();
    }
}

// Readers see the slow path from the moment the first writer starts its
// grace period, not only after enter returns.
TEST_F(SyncTest, ReadersSlowDuringTheFirstGracePeriod)
{
    bool idle_inside = true;
    sync_env::on_synchronize = [&] { idle_inside = rcu_sync_is_idle(&rs); };
    rcu_sync_enter(&rs);
    EXPECT_FALSE(idle_inside);
    EXPECT_EQ(state(), GP_PASSED);
}

TEST_F(SyncTest, DtorWaitsForThePendingCallback)
{
    for (const char *script : {"ex", "exex"}) {
        SetUp();
        for (const char *p = script; *p; p++)
            *p == 'e' ? rcu_sync_enter(&rs) : rcu_sync_exit(&rs);
        rcu_sync_dtor(&rs);
        EXPECT_EQ(state(), GP_IDLE) << script;
        // REPLAY is cut short: nothing is left queued on a dead record.
        EXPECT_EQ(sync_env::pending(), 0) << script;
        EXPECT_EQ(host_take_warnings(), 0) << script;
    }
    SetUp();
    rcu_sync_dtor(&rs);
    EXPECT_EQ(state(), GP_IDLE);
}

// An exit without an enter is reported and leaves the count alone, so the
// next writer still gets its grace period and a slow-path record.
TEST_F(SyncTest, ExitWithoutEnterKeepsTheCount)
{
    rcu_sync_exit(&rs);
    EXPECT_GT(host_take_warnings(), 0);
    EXPECT_EQ(rs.gp_count, 0);
    EXPECT_EQ(state(), GP_IDLE);
    rcu_sync_enter(&rs);
    EXPECT_EQ(state(), GP_PASSED);
    EXPECT_EQ(rs.gp_count, 1);
    EXPECT_EQ(sync_env::synchronize_calls(), 1);
}

// Two writers at once: the first waits for the grace period, the second
// sleeps on the queue until PASSED, and both end up inside.
TEST_F(SyncTest, SecondWriterSleepsUntilPassed)
{
    std::atomic<bool> in_gp{false}, release{false}, a_done{false}, b_done{false};
    sync_env::on_synchronize = [&] {
        in_gp = true;
        host_wait_until([&] { return release.load(); });
    };
    host_task_ptr a = host_task_start("writer-a", 120, [&] {
        rcu_sync_enter(&rs);
        a_done = true;
    });
    ASSERT_TRUE(host_wait_until([&] { return in_gp.load(); }));
    EXPECT_EQ(state(), GP_ENTER);

    host_task_ptr b = host_task_start("writer-b", 120, [&] {
        rcu_sync_enter(&rs);
        b_done = true;
    });
    ASSERT_TRUE(host_wait_until([&] { return host_task_sleeping(host_task_struct(b.get())); }));
    EXPECT_FALSE(b_done.load());
    EXPECT_EQ(rs.gp_count, 2);

    release = true;
    host_task_join(a.get());
    host_task_join(b.get());
    EXPECT_TRUE(a_done && b_done);
    EXPECT_EQ(state(), GP_PASSED);
    EXPECT_EQ(rs.gp_count, 2);
    EXPECT_EQ(sync_env::synchronize_calls(), 1);
    rcu_sync_exit(&rs);
    rcu_sync_exit(&rs);
    EXPECT_EQ(state(), GP_EXIT);
    sync_env::run_pending();
    EXPECT_EQ(state(), GP_IDLE);
}

} // namespace
