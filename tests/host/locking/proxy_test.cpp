// The operations the priority-inheriting futexes use: a lock taken on behalf
// of another task, the wait of a task queued by proxy with its clean-up, and
// the unlock that hands the lock to the top waiter.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sched_host.h"

#include <kovra/hrtimer.h>

#include "rtmutex_common.h"

namespace {

unsigned long owner_word(const rt_mutex_base *lock)
{
    return __atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST);
}

bool blocked_on(task_struct *t, const rt_mutex_base *lock)
{
    pi_lock_waiter *w = __atomic_load_n(&t->pi_waiting_on, __ATOMIC_SEQ_CST);
    return w && w->lock == lock;
}

// Releases the lock the way the futex code does, reporting whether a waiter
// was handed the lock and what the owner word said before the wake-up.
bool futex_unlock_locked(rt_mutex_base *lock, unsigned long *word) KOVRA_NO_TSA
{
    DEFINE_RT_WAKE_Q(wqh);
    raw_spin_lock_irq(&lock->wait_lock);
    const bool pending = __rt_mutex_futex_unlock(lock, &wqh);
    *word = owner_word(lock);
    raw_spin_unlock_irq(&lock->wait_lock);
    if (pending)
        rt_mutex_postunlock(&wqh);
    return pending;
}

TEST(RtMutexProxy, StartOnAFreeLockMakesTheTaskOwner)
{
    rt_mutex_base lock;
    rt_mutex_base_init(&lock);
    pi_lock_waiter w;
    rt_mutex_init_waiter(&w);
    task_struct *me = host_current_task();

    EXPECT_EQ(rt_mutex_start_proxy_lock(&lock, &w, me), 1);
    EXPECT_EQ(owner_word(&lock), reinterpret_cast<unsigned long>(me));
    EXPECT_TRUE(RB_EMPTY_NODE(&w.lock_key.entry));
    EXPECT_EQ(w.task, nullptr);

    // Unlocked with nobody queued: the word is simply cleared.
    unsigned long word = ~0UL;
    EXPECT_FALSE(futex_unlock_locked(&lock, &word));
    EXPECT_EQ(word, 0UL);
    EXPECT_EQ(rt_mutex_futex_trylock(&lock), 1);
    EXPECT_EQ(rt_mutex_futex_trylock(&lock), 0);
    rt_mutex_futex_unlock(&lock);
    EXPECT_EQ(owner_word(&lock), 0UL);
}

TEST(RtMutexProxy, UnlockHandsTheLockToTheQueuedWaiter)
{
    rt_mutex_base lock;
    task_struct *me = host_current_task();
    rt_mutex_init_proxy_locked(&lock, me);
    ASSERT_EQ(owner_word(&lock), reinterpret_cast<unsigned long>(me));

    std::atomic<int> wait_ret{1};
    std::atomic<bool> owned{false};
    auto t = host_task_start("waiter", DEFAULT_PRIO, [&] {
        pi_lock_waiter w;
        rt_mutex_init_waiter(&w);
        EXPECT_EQ(rt_mutex_start_proxy_lock(&lock, &w, get_current()), 0);
        wait_ret = rt_mutex_wait_proxy_lock(&lock, nullptr, &w);
        owned = rt_mutex_owner(&lock) == get_current();
        rt_mutex_futex_unlock(&lock);
    });
    task_struct *waiter = host_task_struct(t.get());
    ASSERT_TRUE(host_wait_until([&] { return blocked_on(waiter, &lock) && host_task_sleeping(waiter); }));

    // Released to the top waiter: no owner, waiters bit set, until it runs.
    unsigned long word = 0;
    EXPECT_TRUE(futex_unlock_locked(&lock, &word));
    EXPECT_EQ(word, RT_MUTEX_HAS_WAITERS);
    host_task_join(t.get());
    EXPECT_EQ(wait_ret.load(), 0);
    EXPECT_TRUE(owned.load());
    EXPECT_EQ(owner_word(&lock), 0UL);
}

// A timed-out wait leaves the waiter queued; the clean-up then finds out
// whether the lock reached it after all.
TEST(RtMutexProxy, CleanupAfterATimedOutWait)
{
    for (const bool handed_over : {false, true}) {
        rt_mutex_base lock;
        task_struct *me = host_current_task();
        rt_mutex_init_proxy_locked(&lock, me);

        std::atomic<bool> timed_out{false}, unlocked{false};
        std::atomic<int> wait_ret{0};
        std::atomic<bool> cleanup{false}, owned{false};
        auto t = host_task_start("waiter", DEFAULT_PRIO, [&] {
            pi_lock_waiter w;
            rt_mutex_init_waiter(&w);
            EXPECT_EQ(rt_mutex_start_proxy_lock(&lock, &w, get_current()), 0);
            hrtimer_sleeper expired{};
            expired.task = nullptr; // the timer has fired already
            wait_ret = rt_mutex_wait_proxy_lock(&lock, &expired, &w);
            timed_out = true;
            while (handed_over && !unlocked)
                std::this_thread::yield();
            cleanup = rt_mutex_cleanup_proxy_lock(&lock, &w);
            owned = rt_mutex_owner(&lock) == get_current();
            if (owned)
                rt_mutex_futex_unlock(&lock);
        });
        ASSERT_TRUE(host_wait_until([&] { return timed_out.load(); }));
        if (handed_over) {
            rt_mutex_futex_unlock(&lock);
            unlocked = true;
        }
        host_task_join(t.get());

        EXPECT_EQ(wait_ret.load(), -ETIMEDOUT) << handed_over;
        EXPECT_EQ(cleanup.load(), !handed_over) << handed_over;
        EXPECT_EQ(owned.load(), handed_over) << handed_over;
        if (!handed_over) {
            EXPECT_EQ(owner_word(&lock), reinterpret_cast<unsigned long>(me));
            rt_mutex_futex_unlock(&lock);
        }
        EXPECT_EQ(owner_word(&lock), 0UL) << handed_over;
    }
}

} // namespace
