// The queued raw spinlock, the sleeping spinlock and the reader-writer
// spinlock on host threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sched_host.h"

#include "rtmutex_common.h"

namespace {

u32 word(const raw_spinlock_t *l)
{
    return __atomic_load_n(&l->val, __ATOMIC_SEQ_CST);
}

u32 tail_of(task_struct *t, unsigned int idx = 0)
{
    return ((t->thread_info.cpu + 1) << _Q_TAIL_CPU_OFFSET) | (idx << _Q_TAIL_IDX_OFFSET);
}

TEST(QueuedSpinlock, HoldsPreemptionAndInterruptsOff)
{
    DEFINE_RAW_SPINLOCK(l);
    const int pc = preempt_count();
    raw_spin_lock(&l);
    EXPECT_EQ(word(&l), _Q_LOCKED_VAL);
    EXPECT_EQ(preempt_count(), pc + 1);
    EXPECT_FALSE(raw_spin_trylock(&l));
    EXPECT_EQ(preempt_count(), pc + 1);
    raw_spin_unlock(&l);
    EXPECT_EQ(word(&l), 0U);
    EXPECT_EQ(preempt_count(), pc);

    const unsigned long flags = raw_spin_lock_irqsave(&l);
    EXPECT_TRUE(irqs_disabled());
    EXPECT_FALSE(arch_irqs_disabled_flags(flags));
    raw_spin_unlock_irqrestore(&l, flags);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(preempt_count(), pc);
}

// One waiter spins on the word as pending; the next ones queue, and the lock
// passes pending first, then in queue order.
TEST(QueuedSpinlock, PendingThenQueueInArrivalOrder)
{
    DEFINE_RAW_SPINLOCK(l);
    std::mutex order_lock;
    std::vector<std::string> order;
    raw_spin_lock(&l);

    std::vector<host_task_ptr> tasks;
    auto contend = [&](const char *name) {
        tasks.push_back(host_task_start(name, DEFAULT_PRIO, [&, name] {
            raw_spin_lock(&l);
            {
                std::lock_guard<std::mutex> g(order_lock);
                order.push_back(name);
            }
            raw_spin_unlock(&l);
        }));
        return host_task_struct(tasks.back().get());
    };

    contend("pending");
    EXPECT_TRUE(host_wait_until([&] { return word(&l) == (_Q_LOCKED_VAL | _Q_PENDING_VAL); }));
    task_struct *first = contend("first");
    EXPECT_TRUE(host_wait_until([&] { return word(&l) == (tail_of(first) | _Q_PENDING_VAL | _Q_LOCKED_VAL); }));
    task_struct *second = contend("second");
    EXPECT_TRUE(host_wait_until([&] { return word(&l) == (tail_of(second) | _Q_PENDING_VAL | _Q_LOCKED_VAL); }));

    raw_spin_unlock(&l);
    for (auto &t : tasks)
        host_task_join(t.get());
    EXPECT_EQ(order, (std::vector<std::string>{"pending", "first", "second"}));
    // The last queued CPU emptied the queue as it took the lock.
    EXPECT_EQ(word(&l), 0U);
}

TEST(QueuedSpinlock, CountStaysExactUnderContention)
{
    DEFINE_RAW_SPINLOCK(l);
    long counter = 0;
    constexpr int threads = 8, rounds = 20000;
    std::vector<host_task_ptr> tasks;
    for (int i = 0; i < threads; i++) {
        tasks.push_back(host_task_start("spin", DEFAULT_PRIO, [&, i] {
            for (int r = 0; r < rounds; r++) {
                if ((r + i) % 3 == 0) {
                    const unsigned long flags = raw_spin_lock_irqsave(&l);
                    counter++;
                    raw_spin_unlock_irqrestore(&l, flags);
                } else {
                    raw_spin_guard g(&l);
                    counter++;
                }
            }
        }));
    }
    for (auto &t : tasks)
        host_task_join(t.get());
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
    EXPECT_EQ(word(&l), 0U);
}

TEST(SleepingSpinlock, HolderIsPinnedAndInsideRcu)
{
    DEFINE_SPINLOCK(s);
    task_struct *me = host_current_task();
    const int depth = host_rcu_depth();
    const u16 pinned = me->migrate_disable_depth;
    {
        spin_guard g(&s);
        EXPECT_EQ(host_rcu_depth(), depth + 1);
        EXPECT_EQ(me->migrate_disable_depth, pinned + 1);
        EXPECT_EQ(__atomic_load_n(&s.owner, __ATOMIC_SEQ_CST), reinterpret_cast<unsigned long>(me));
    }
    EXPECT_EQ(host_rcu_depth(), depth);
    EXPECT_EQ(me->migrate_disable_depth, pinned);

    const unsigned long flags = spin_lock_irqsave(&s);
    EXPECT_EQ(flags, 0UL);
    EXPECT_FALSE(irqs_disabled());
    spin_unlock_irqrestore(&s, flags);
}

// A task that prepared to sleep on something else keeps that state while it
// waits for the spinlock; a wake-up meanwhile turns it into running.
TEST(SleepingSpinlock, WaitKeepsTheCallersSleepState)
{
    for (const bool woken : {true, false}) {
        DEFINE_SPINLOCK(s);
        spin_lock(&s);
        std::atomic<unsigned int> state_after{0xffff};
        auto t = host_task_start("rtlock", DEFAULT_PRIO, [&] {
            set_current_state(TASK_UNINTERRUPTIBLE);
            spin_lock(&s);
            state_after = READ_ONCE(get_current()->__state);
            spin_unlock(&s);
            __set_current_state(TASK_RUNNING);
        });
        task_struct *tt = host_task_struct(t.get());
        EXPECT_TRUE(host_wait_until([&] { return tt->pi_waiting_on && host_task_sleeping(tt); }));
        EXPECT_EQ(READ_ONCE(tt->__state), TASK_RTLOCK_WAIT);
        if (woken) {
            // Recorded, but the lock wait goes on.
            EXPECT_EQ(wake_up_state(tt, TASK_NORMAL), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(host_task_sleeping(tt));
            EXPECT_EQ(READ_ONCE(tt->__state), TASK_RTLOCK_WAIT);
        }
        spin_unlock(&s);
        host_task_join(t.get());
        EXPECT_EQ(state_after, woken ? TASK_RUNNING : TASK_UNINTERRUPTIBLE) << woken;
    }
}

TEST(SleepingSpinlock, CountStaysExactUnderContention)
{
    DEFINE_SPINLOCK(s);
    long counter = 0;
    constexpr int threads = 6, rounds = 3000;
    std::vector<host_task_ptr> tasks;
    for (int i = 0; i < threads; i++) {
        tasks.push_back(host_task_start("spin", i % 2 ? 10 + i : DEFAULT_PRIO, [&] {
            for (int r = 0; r < rounds; r++) {
                spin_guard g(&s);
                counter++;
            }
        }));
    }
    for (auto &t : tasks)
        host_task_join(t.get());
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

TEST(RwLock, WriterWaitsForReadersAndLaterReadersQueueBehindIt)
{
    DEFINE_RWLOCK(rw);
    std::mutex order_lock;
    std::vector<std::string> order;
    auto note = [&](const char *what) {
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(what);
    };

    rt_read_lock(&rw);
    EXPECT_EQ(rt_write_trylock(&rw), 0);
    EXPECT_EQ(static_cast<u32>(rw.rwbase.readers), READER_BIAS + 1);

    auto w = host_task_start("writer", DEFAULT_PRIO, [&] {
        write_lock(&rw);
        note("writer");
        write_unlock(&rw);
    });
    // The writer took the inner lock and removed the bias.
    EXPECT_TRUE(host_wait_until([&] { return READ_ONCE(rw.rwbase.readers) == 1; }));
    EXPECT_EQ(rt_read_trylock(&rw), 0);

    auto r = host_task_start("reader", DEFAULT_PRIO, [&] {
        read_lock(&rw);
        note("reader");
        read_unlock(&rw);
    });
    task_struct *rt = host_task_struct(r.get());
    EXPECT_TRUE(host_wait_until([&] { return rt->pi_waiting_on && host_task_sleeping(rt); }));

    rt_read_unlock(&rw);
    host_task_join(w.get());
    host_task_join(r.get());
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    EXPECT_EQ(static_cast<u32>(rw.rwbase.readers), READER_BIAS);
}

TEST(RwLock, CountsStayExactWithReadersAndWriters)
{
    DEFINE_RWLOCK(rw);
    long a = 0, b = 0;
    std::atomic<long> torn{0};
    std::vector<host_task_ptr> tasks;
    for (int i = 0; i < 6; i++) {
        tasks.push_back(host_task_start("rw", DEFAULT_PRIO, [&, i] {
            for (int r = 0; r < 2000; r++) {
                if (i < 2) {
                    write_lock(&rw);
                    a++;
                    b++;
                    write_unlock(&rw);
                } else {
                    read_lock(&rw);
                    if (READ_ONCE(a) != READ_ONCE(b))
                        torn++;
                    read_unlock(&rw);
                }
            }
        }));
    }
    for (auto &t : tasks)
        host_task_join(t.get());
    EXPECT_EQ(a, 4000);
    EXPECT_EQ(b, 4000);
    EXPECT_EQ(torn, 0);
}

} // namespace
