// The counting semaphore on host threads: units, first-in first-out hand-off
// that a newcomer cannot overtake, timeouts and signals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sched_host.h"

#include <kovra/semaphore.h>

namespace {

unsigned int count_of(struct semaphore *sem) KOVRA_NO_TSA
{
    return __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST);
}

size_t waiters_of(struct semaphore *sem) KOVRA_NO_TSA
{
    raw_spin_lock_irq(&sem->lock);
    size_t n = 0;
    for (list_head *p = sem->wait_list.next; p != &sem->wait_list; p = p->next)
        n++;
    raw_spin_unlock_irq(&sem->lock);
    return n;
}

TEST(Semaphore, TrylockAndZeroTimeout)
{
    struct Case {
        unsigned int count;
        int trylock;
        unsigned int left;
    };
    for (const Case &c : std::initializer_list<Case>{{0, 1, 0}, {1, 0, 0}, {3, 0, 2}}) {
        struct semaphore sem;
        sema_init(&sem, c.count);
        EXPECT_EQ(down_trylock(&sem), c.trylock) << c.count;
        EXPECT_EQ(count_of(&sem), c.left) << c.count;
    }
    // No unit and no time: -ETIME at once, nothing left queued.
    DEFINE_SEMAPHORE(sem, 0);
    EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
    EXPECT_EQ(waiters_of(&sem), 0U);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(down_timeout(&sem, 20), -ETIME);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_EQ(count_of(&sem), 0U);
}

// Used as a completion: the waiter sleeps until another task's `up`, and the
// unit goes to it, not to the count.
TEST(Semaphore, WaitersAreServedInArrivalOrder)
{
    DEFINE_SEMAPHORE(sem, 0);
    std::atomic<int> seq{0};
    int order[3] = {};
    std::vector<host_task_ptr> tasks;
    for (int i = 0; i < 3; i++) {
        tasks.push_back(host_task_start("down", DEFAULT_PRIO, [&, i] {
            down(&sem);
            order[i] = ++seq;
        }));
        ASSERT_TRUE(host_wait_until([&] { return waiters_of(&sem) == static_cast<size_t>(i + 1); }));
    }
    for (int i = 0; i < 3; i++) {
        up(&sem);
        // The unit belongs to the oldest waiter even before it runs.
        EXPECT_EQ(down_trylock(&sem), 1);
        EXPECT_EQ(count_of(&sem), 0U);
        ASSERT_TRUE(host_wait_until([&] { return seq.load() == i + 1; }));
    }
    tasks.clear();
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
    EXPECT_EQ(order[2], 3);
    EXPECT_EQ(count_of(&sem), 0U);
    up(&sem);
    EXPECT_EQ(count_of(&sem), 1U);
}

TEST(Semaphore, SignalsEndOnlyTheWaitsThatAllowThem)
{
    struct Case {
        int (*down)(struct semaphore *);
        bool fatal;
        int ret;
    };
    for (const Case &c : std::initializer_list<Case>{
             {down_interruptible, false, -EINTR},
             {down_interruptible, true, -EINTR},
             {down_killable, false, 0}, // ignored: it gets the unit later
             {down_killable, true, -EINTR},
         }) {
        DEFINE_SEMAPHORE(sem, 0);
        std::atomic<int> ret{1};
        auto t = host_task_start("down", DEFAULT_PRIO, [&] { ret = c.down(&sem); });
        task_struct *p = host_task_struct(t.get());
        ASSERT_TRUE(host_wait_until([&] { return waiters_of(&sem) == 1 && host_task_sleeping(p); }));
        host_send_signal(p, c.fatal);
        if (c.ret == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(ret.load(), 1);
            up(&sem);
        }
        host_task_join(t.get());
        EXPECT_EQ(ret.load(), c.ret) << c.fatal;
        EXPECT_EQ(waiters_of(&sem), 0U);
        EXPECT_EQ(count_of(&sem), 0U);
    }
}

TEST(SemaphoreContended, BinarySemaphoreCountsExactly)
{
    DEFINE_SEMAPHORE(sem, 1);
    constexpr int threads = 4, rounds = 500;
    unsigned long counter = 0;
    std::vector<host_task_ptr> tasks;
    for (int id = 0; id < threads; id++) {
        tasks.push_back(host_task_start("sem", DEFAULT_PRIO, [&] {
            for (int r = 0; r < rounds; r++) {
                down(&sem);
                __atomic_store_n(&counter, counter + 1, __ATOMIC_RELAXED);
                up(&sem);
            }
        }));
    }
    tasks.clear();
    EXPECT_EQ(counter, static_cast<unsigned long>(threads * rounds));
    EXPECT_EQ(count_of(&sem), 1U);
}

} // namespace
