// Wound/wait mutexes on host threads: the age order, the wait-die and
// wound-wait back-off rules, and pairs of locks taken in opposite orders.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sched_host.h"

#include <kovra/ww_mutex.h>

#include "rtmutex_common.h"

namespace {

// Queued on the lock; it may still spin on a running owner rather than sleep.
bool queued_on(task_struct *t, ww_mutex *lock)
{
    pi_lock_waiter *w = __atomic_load_n(&t->pi_waiting_on, __ATOMIC_SEQ_CST);
    return w && w->lock == &lock->base;
}

bool blocked_on(task_struct *t, ww_mutex *lock)
{
    return queued_on(t, lock) && host_task_sleeping(t);
}

TEST(WwMutexAge, PrioritiesFirstThenWrappedStamps)
{
    struct Side {
        int prio;
        u64 deadline, stamp;
    };
    struct Case {
        Side a, b;
        bool younger;
    };
    for (const Case &c : std::initializer_list<Case>{
             {{120, 0, 2}, {120, 0, 1}, true},
             {{120, 0, 1}, {120, 0, 2}, false},
             {{139, 0, 1}, {100, 0, 2}, false}, // nice levels do not count
             {{50, 0, 5}, {120, 0, 1}, false},  // real-time beats an older stamp
             {{120, 0, 1}, {50, 0, 5}, true},
             {{60, 0, 1}, {50, 0, 5}, true},
             {{-1, 100, 9}, {-1, 200, 1}, false}, // earlier deadline is older
             {{-1, 200, 1}, {-1, 100, 9}, true},
             {{-1, 100, 2}, {-1, 100, 1}, true}, // equal deadlines: stamps
             {{120, 0, 1}, {120, 0, UINT64_MAX}, true}, // stamps wrap
         }) {
        auto ta = std::make_unique<task_struct>(), tb = std::make_unique<task_struct>();
        ta->prio = c.a.prio;
        ta->deadline.deadline = c.a.deadline;
        tb->prio = c.b.prio;
        tb->deadline.deadline = c.b.deadline;
        ww_ticket a{}, b{};
        a.task = ta.get();
        a.stamp = c.a.stamp;
        b.task = tb.get();
        b.stamp = c.b.stamp;
        EXPECT_EQ(ww_ticket_younger(&a, &b), c.younger) << c.a.prio << "/" << c.a.stamp << " vs " << c.b.prio
                                                        << "/" << c.b.stamp;
    }
}

TEST(WwMutexTicket, SecondLockIsEalreadyAndAFreshStartClearsTheWound)
{
    DEFINE_WW_CLASS(cls);
    ww_mutex a, b;
    ww_mutex_init(&a, &cls);
    ww_mutex_init(&b, &cls);
    ww_ticket t;
    ww_ticket_init(&t, &cls);
    ww_ticket u;
    ww_ticket_init(&u, &cls);
    EXPECT_LT(t.stamp, u.stamp);

    EXPECT_EQ(ww_mutex_lock(&a, &t), 0);
    EXPECT_EQ(ww_mutex_lock(&a, &t), -EALREADY);
    EXPECT_EQ(t.acquired, 1U);
    EXPECT_EQ(a.ctx, &t);

    // Wounded while holding a lock: the flag stays until everything is given
    // back, then the next acquisition clears it.
    t.wounded = 1;
    EXPECT_EQ(ww_mutex_lock(&b, &t), 0);
    EXPECT_EQ(t.wounded, 1);
    ww_mutex_unlock(&b);
    ww_mutex_unlock(&a);
    EXPECT_EQ(t.acquired, 0U);
    EXPECT_EQ(a.ctx, nullptr);
    EXPECT_EQ(ww_mutex_trylock(&a, &t), 1);
    EXPECT_EQ(t.wounded, 0);
    EXPECT_EQ(ww_mutex_trylock(&b, nullptr), 1);
    EXPECT_EQ(b.ctx, nullptr);
    ww_mutex_unlock(&b);
    ww_mutex_unlock(&a);
}

// Wait-die: the older operation waits for a younger holder, a younger one
// that holds locks dies at once rather than wait for an older holder, and a
// younger one that holds nothing just waits.
TEST(WwMutexWaitDie, YoungerHolderOfLocksDiesOlderWaits)
{
    DEFINE_WD_CLASS(cls);
    ww_mutex a, b, c;
    ww_mutex_init(&a, &cls);
    ww_mutex_init(&b, &cls);
    ww_mutex_init(&c, &cls);
    ww_ticket old;
    ww_ticket_init(&old, &cls);
    ASSERT_EQ(ww_mutex_lock(&a, &old), 0);

    std::atomic<int> young_ret{1}, empty_ret{1};
    auto young = host_task_start("young", DEFAULT_PRIO, [&] {
        ww_ticket t;
        ww_ticket_init(&t, &cls);
        EXPECT_EQ(ww_mutex_lock(&b, &t), 0);
        young_ret = ww_mutex_lock(&a, &t);
        ww_mutex_unlock(&b);
    });
    host_task_join(young.get());
    EXPECT_EQ(young_ret.load(), -EDEADLK);

    auto empty = host_task_start("empty", DEFAULT_PRIO, [&] {
        ww_ticket t;
        ww_ticket_init(&t, &cls);
        empty_ret = ww_mutex_lock(&a, &t);
        if (empty_ret == 0)
            ww_mutex_unlock(&a);
    });
    ASSERT_TRUE(host_wait_until([&] { return blocked_on(host_task_struct(empty.get()), &a); }));
    ww_mutex_unlock(&a);
    host_task_join(empty.get());
    EXPECT_EQ(empty_ret.load(), 0);

    // Now the younger one holds c and the older one, holding a, waits for it.
    std::atomic<bool> holding{false}, release{false};
    auto holder = host_task_start("holder", DEFAULT_PRIO, [&] {
        ww_ticket t;
        ww_ticket_init(&t, &cls);
        EXPECT_EQ(ww_mutex_lock(&c, &t), 0);
        holding = true;
        while (!release)
            std::this_thread::yield();
        ww_mutex_unlock(&c);
    });
    ASSERT_TRUE(host_wait_until([&] { return holding.load(); }));
    ASSERT_EQ(ww_mutex_lock(&a, &old), 0);
    std::thread releaser([&] {
        host_wait_until([&] { return queued_on(old.task, &c); });
        release = true;
    });
    EXPECT_EQ(ww_mutex_lock(&c, &old), 0);
    releaser.join();
    EXPECT_EQ(old.acquired, 2U);
    ww_mutex_unlock(&c);
    ww_mutex_unlock(&a);
}

// Wound-wait: an older operation blocking on a younger holder wounds it; the
// younger one only backs off at its next wait.
TEST(WwMutexWoundWait, OlderWoundsYoungerWhichBacksOffAtItsNextWait)
{
    DEFINE_WW_CLASS(cls);
    ww_mutex a, c, e;
    ww_mutex_init(&a, &cls);
    ww_mutex_init(&c, &cls);
    ww_mutex_init(&e, &cls);
    ww_ticket old;
    ww_ticket_init(&old, &cls);
    ASSERT_EQ(ww_mutex_lock(&c, &old), 0);
    ASSERT_EQ(ww_mutex_lock(&e, nullptr), 0);

    std::atomic<bool> holding{false}, wounded_while_running{false};
    std::atomic<int> next_wait{1};
    auto young = host_task_start("young", DEFAULT_PRIO, [&] {
        ww_ticket t;
        ww_ticket_init(&t, &cls);
        EXPECT_EQ(ww_mutex_lock(&a, &t), 0);
        holding = true;
        // Wounded while running: nothing happens until it waits.
        wounded_while_running = host_wait_until([&] { return __atomic_load_n(&t.wounded, __ATOMIC_SEQ_CST) != 0; });
        next_wait = ww_mutex_lock(&e, &t);
        ww_mutex_unlock(&a);
    });
    ASSERT_TRUE(host_wait_until([&] { return holding.load(); }));
    EXPECT_EQ(ww_mutex_lock(&a, &old), 0);
    host_task_join(young.get());

    EXPECT_TRUE(wounded_while_running.load());
    EXPECT_EQ(next_wait.load(), -EDEADLK);
    ww_mutex_unlock(&a);
    ww_mutex_unlock(&e);
    ww_mutex_unlock(&c);
}

// Pairs taken in opposite orders by several tasks: every round ends with both
// locks held, whatever backed off on the way, and the counts are exact.
TEST(WwMutexContended, OppositeOrdersBackOffAndCountExactly)
{
    for (const bool wait_die : {true, false}) {
        ww_class cls = {0, wait_die ? 1U : 0U};
        ww_mutex locks[2];
        ww_mutex_init(&locks[0], &cls);
        ww_mutex_init(&locks[1], &cls);
        constexpr int threads = 4, rounds = 300;
        unsigned long count_a = 0, count_b = 0;
        std::atomic<int> backoffs{0};
        std::vector<host_task_ptr> tasks;
        for (int id = 0; id < threads; id++) {
            tasks.push_back(host_task_start("pair", DEFAULT_PRIO, [&, id] {
                for (int r = 0; r < rounds; r++) {
                    ww_ticket t;
                    ww_ticket_init(&t, &cls);
                    ww_mutex *first = &locks[id & 1], *second = &locks[!(id & 1)];
                    EXPECT_EQ(ww_mutex_lock(first, &t), 0);
                    while (ww_mutex_lock(second, &t) == -EDEADLK) {
                        backoffs++;
                        ww_mutex_unlock(first);
                        ww_mutex_lock_slow(second, &t);
                        std::swap(first, second);
                    }
                    EXPECT_EQ(t.acquired, 2U);
                    count_a = count_a + 1;
                    count_b = count_b + 1;
                    ww_mutex_unlock(second);
                    ww_mutex_unlock(first);
                }
            }));
        }
        tasks.clear();
        EXPECT_EQ(count_a, static_cast<unsigned long>(threads * rounds)) << wait_die;
        EXPECT_EQ(count_b, static_cast<unsigned long>(threads * rounds)) << wait_die;
        EXPECT_EQ(locks[0].ctx, nullptr);
        EXPECT_EQ(__atomic_load_n(&locks[1].base.owner, __ATOMIC_SEQ_CST), 0UL);
    }
}

} // namespace
