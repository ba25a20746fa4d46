// The priority-inheriting lock core on host threads: owner word, waiter
// order, steals, boosting along chains and deadlock detection.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sched_host.h"

#include "rtmutex_common.h"

namespace {

unsigned long owner_word(const rt_mutex_base *lock)
{
    return __atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST);
}

unsigned long word_of(task_struct *t, bool waiters)
{
    return reinterpret_cast<unsigned long>(t) | (waiters ? RT_MUTEX_HAS_WAITERS : 0);
}

bool blocked_on(task_struct *t, const rt_mutex_base *lock)
{
    pi_lock_waiter *w = __atomic_load_n(&t->pi_waiting_on, __ATOMIC_SEQ_CST);
    return w && w->lock == lock && host_task_sleeping(t);
}

// Lock operations whose outcome the scenario records and acts on later: the
// analysis cannot follow a result through a variable.
bool try_mutex(struct mutex *m) KOVRA_NO_TSA
{
    return mutex_trylock(m);
}

void drop_mutex(struct mutex *m) KOVRA_NO_TSA
{
    mutex_unlock(m);
}

int dec_and_lock(atomic_t *cnt, struct mutex *m) KOVRA_NO_TSA
{
    return atomic_dec_and_mutex_lock(cnt, m);
}

// Takes the lock with the given form and drops it at once if it was taken.
int lock_and_drop(int (*lock)(struct mutex *), struct mutex *m) KOVRA_NO_TSA
{
    const int r = lock(m);
    if (r == 0)
        mutex_unlock(m);
    return r;
}

waiter_key key(int prio, u64 deadline = 0)
{
    waiter_key k{};
    k.prio = prio;
    k.deadline = deadline;
    return k;
}

TEST(RtMutexOrder, KeysCompareByPriorityThenWrappedDeadline)
{
    struct Case {
        waiter_key a, b;
        bool less, equal;
    };
    const u64 late = 5, early = UINT64_MAX - 10; // early is before late across the wrap
    for (const Case &c : std::initializer_list<Case>{
             {key(10), key(20), true, false},
             {key(20), key(10), false, false},
             {key(10), key(10), false, true},
             {key(120), key(120), false, true},
             {key(-1, early), key(-1, late), true, false},
             {key(-1, late), key(-1, early), false, false},
             {key(-1, 7), key(-1, 7), false, true},
             {key(-1, late), key(0), true, false},
         }) {
        EXPECT_EQ(rt_waiter_node_less(&c.a, &c.b), c.less) << c.a.prio << "/" << c.b.prio;
        EXPECT_EQ(rt_waiter_node_equal(&c.a, &c.b), c.equal) << c.a.prio << "/" << c.b.prio;
    }
}

TEST(RtMutexOrder, LateralStealOnlyForOrdinaryTasksOnSpinlocks)
{
    struct Case {
        int candidate, top;
        rt_lock_flavour flavour;
        bool steals;
    };
    for (const Case &c : std::initializer_list<Case>{
             {120, 120, RT_FLAVOUR_SPINLOCK, true},
             {120, 120, RT_FLAVOUR_MUTEX, false},
             {50, 50, RT_FLAVOUR_SPINLOCK, false},
             {50, 50, RT_FLAVOUR_MUTEX, false},
             {10, 50, RT_FLAVOUR_MUTEX, true},
             {120, 50, RT_FLAVOUR_SPINLOCK, false},
         }) {
        const waiter_key a = key(c.candidate), b = key(c.top);
        EXPECT_EQ(rt_mutex_steal(&a, &b, c.flavour), c.steals) << c.candidate << " vs " << c.top;
    }
    // Ordinary tasks of every nice level queue as equals.
    task_struct *me = host_current_task();
    host_set_current_prio(139);
    EXPECT_EQ(__waiter_prio(me), DEFAULT_PRIO);
    host_set_current_prio(DEFAULT_PRIO);
}

TEST(RtMutexOwnerWord, FastPathsAndWaiterBit)
{
    DEFINE_MUTEX(m);
    task_struct *me = host_current_task();

    EXPECT_EQ(owner_word(&m), 0UL);
    mutex_lock(&m);
    EXPECT_EQ(owner_word(&m), word_of(me, false));
    mutex_unlock(&m);
    EXPECT_EQ(owner_word(&m), 0UL);

    mutex_lock(&m);
    std::atomic<bool> got{false};
    auto w = host_task_start("waiter", DEFAULT_PRIO, [&] {
        mutex_lock(&m);
        got = true;
        // Taken from the owner word 1 with no waiter left: bit 0 is gone.
        EXPECT_EQ(owner_word(&m), word_of(get_current(), false));
        mutex_unlock(&m);
    });
    EXPECT_TRUE(host_wait_until([&] { return blocked_on(host_task_struct(w.get()), &m); }));
    EXPECT_EQ(owner_word(&m), word_of(me, true));
    EXPECT_EQ(__rt_mutex_trylock(&m), 0);
    mutex_unlock(&m);
    host_task_join(w.get());
    EXPECT_TRUE(got);
    EXPECT_EQ(owner_word(&m), 0UL);
}

TEST(RtMutexOwnerWord, TrylockAndMutexHelpers)
{
    DEFINE_MUTEX(m);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_TRUE(try_mutex(&m));
    EXPECT_TRUE(mutex_is_locked(&m));
    std::atomic<int> other{-1};
    auto t = host_task_start("other", DEFAULT_PRIO, [&] { other = try_mutex(&m); });
    host_task_join(t.get());
    EXPECT_EQ(other, 0);
    drop_mutex(&m);
    EXPECT_FALSE(mutex_is_locked(&m));

    struct Case {
        int start, ret, after;
    };
    for (const Case &c : std::initializer_list<Case>{{5, 0, 4}, {2, 0, 1}, {1, 1, 0}}) {
        atomic_t cnt = ATOMIC_INIT(c.start);
        const int ret = dec_and_lock(&cnt, &m);
        EXPECT_EQ(ret, c.ret) << c.start;
        EXPECT_EQ(atomic_read(&cnt), c.after) << c.start;
        EXPECT_EQ(mutex_is_locked(&m), ret == 1) << c.start;
        if (ret)
            drop_mutex(&m);
    }
}

// A lock released to a top waiter that has not run yet: the owner word
// stays 1 until someone takes the lock. The waiter is queued by proxy for a
// task that does not sleep, so the hand-over cannot complete by itself.
struct HandedOver {
    rt_mutex_base lock;
    pi_lock_waiter waiter;
    std::atomic<bool> cleanup{false};
    host_task_ptr proxy;

    explicit HandedOver(int waiter_prio)
    {
        rt_mutex_base_init(&lock);
        rt_mutex_init_waiter(&waiter);
        std::atomic<bool> queued{false};
        EXPECT_EQ(__rt_mutex_trylock(&lock), 1);
        proxy = host_task_start("proxy", waiter_prio, [this, &queued] {
            EXPECT_EQ(rt_mutex_start_proxy_lock(&lock, &waiter, get_current()), 0);
            queued = true;
            host_wait_until([this] { return cleanup.load(); });
            // Picks up a lock handed to it meanwhile, else dequeues.
            if (!rt_mutex_cleanup_proxy_lock(&lock, &waiter))
                __rt_mutex_unlock(&lock);
        });
        EXPECT_TRUE(host_wait_until([&] { return queued.load(); }));
        __rt_mutex_unlock(&lock);
        EXPECT_EQ(owner_word(&lock), RT_MUTEX_HAS_WAITERS);
    }
    ~HandedOver()
    {
        cleanup = true;
        host_task_join(proxy.get());
        EXPECT_EQ(owner_word(&lock), 0UL);
    }
};

TEST(RtMutexSteal, TrylockOnALockHandedToAWokenWaiter)
{
    struct Case {
        int waiter_prio, taker_prio;
        rt_lock_flavour flavour;
        bool taken;
    };
    for (const Case &c : std::initializer_list<Case>{
             {DEFAULT_PRIO, 10, RT_FLAVOUR_MUTEX, true},
             {DEFAULT_PRIO, DEFAULT_PRIO, RT_FLAVOUR_MUTEX, false},
             {DEFAULT_PRIO, DEFAULT_PRIO, RT_FLAVOUR_SPINLOCK, true},
             {10, DEFAULT_PRIO, RT_FLAVOUR_SPINLOCK, false},
             {10, 10, RT_FLAVOUR_SPINLOCK, false},
         }) {
        HandedOver h(c.waiter_prio);
        std::atomic<int> taken{-1};
        auto t = host_task_start("taker", c.taker_prio, [&] {
            taken = rt_mutex_slowtrylock(&h.lock, c.flavour);
            if (taken) {
                // The queued waiter stays queued and makes the word say so.
                EXPECT_EQ(owner_word(&h.lock), word_of(get_current(), true));
                __rt_mutex_unlock(&h.lock);
            }
        });
        host_task_join(t.get());
        EXPECT_EQ(taken, c.taken ? 1 : 0) << c.waiter_prio << " " << c.taker_prio << " " << c.flavour;
    }
}

TEST(RtMutexOrder, WaitersServedByPriorityDeadlineThenArrival)
{
    DEFINE_MUTEX(m);
    std::mutex order_lock;
    std::vector<std::string> order;
    struct W {
        const char *name;
        int prio;
        u64 deadline;
    };
    const u64 early = UINT64_MAX - 10, late = 5;
    const std::vector<W> arrivals = {{"nice0", 120, 0},     {"rt10a", 10, 0}, {"nice19", 139, 0},
                                     {"dl-late", -1, late}, {"rt10b", 10, 0}, {"dl-early", -1, early},
                                     {"rt50", 50, 0}};
    mutex_lock(&m);
    std::vector<host_task_ptr> tasks;
    for (const W &w : arrivals) {
        tasks.push_back(host_task_start(
            w.name, w.prio,
            [&, name = std::string(w.name)] {
                mutex_lock(&m);
                {
                    std::lock_guard<std::mutex> g(order_lock);
                    order.push_back(name);
                }
                mutex_unlock(&m);
            },
            w.deadline));
        task_struct *t = host_task_struct(tasks.back().get());
        EXPECT_TRUE(host_wait_until([&] { return blocked_on(t, &m); }));
    }
    // Boosted by the most important waiter.
    EXPECT_EQ(host_current_task()->prio, -1);
    mutex_unlock(&m);
    EXPECT_EQ(host_current_task()->prio, DEFAULT_PRIO);
    for (auto &t : tasks)
        host_task_join(t.get());
    EXPECT_EQ(order, (std::vector<std::string>{"dl-early", "dl-late", "rt10a", "rt10b", "rt50", "nice0",
                                               "nice19"}));
}

// Three ordinary tasks: t3 holds l3; t2 holds l2 and waits for l3; t1 holds
// l1 and waits for l2.
struct Chain {
    struct mutex l1, l2, l3;
    std::atomic<bool> held{false}, release{false};
    host_task_ptr t1, t2, t3;

    Chain()
    {
        mutex_init(&l1);
        mutex_init(&l2);
        mutex_init(&l3);
        t3 = host_task_start("t3", DEFAULT_PRIO, [this] {
            mutex_lock(&l3);
            held = true;
            while (!host_wait_until([this] { return release.load(); })) {
            }
            mutex_unlock(&l3);
        });
        host_wait_until([this] { return held.load(); });
        t2 = host_task_start("t2", DEFAULT_PRIO, [this] { hold_then_wait(&l2, &l3); });
        EXPECT_TRUE(host_wait_until([this] { return blocked_on(host_task_struct(t2.get()), &l3); }));
        t1 = host_task_start("t1", DEFAULT_PRIO, [this] { hold_then_wait(&l1, &l2); });
        EXPECT_TRUE(host_wait_until([this] { return blocked_on(host_task_struct(t1.get()), &l2); }));
    }
    ~Chain()
    {
        release = true;
        for (host_task *t : {t3.get(), t2.get(), t1.get()})
            host_task_join(t);
    }
    static void hold_then_wait(struct mutex *mine, struct mutex *next)
    {
        mutex_lock(mine);
        mutex_lock(next);
        mutex_unlock(next);
        mutex_unlock(mine);
    }
    std::vector<int> prios()
    {
        std::vector<int> v;
        for (host_task *t : {t1.get(), t2.get(), t3.get()})
            v.push_back(READ_ONCE(host_task_struct(t)->prio));
        return v;
    }
};

TEST(RtMutexChain, BoostAndDeboostAlongThreeLocks)
{
    Chain c;
    EXPECT_EQ(c.prios(), (std::vector<int>{120, 120, 120}));

    std::atomic<int> ret{1};
    auto top = host_task_start("top", 10, [&] {
        ret = lock_and_drop(mutex_lock_killable, &c.l1);
    });
    task_struct *tt = host_task_struct(top.get());
    EXPECT_TRUE(host_wait_until([&] { return blocked_on(tt, &c.l1); }));
    EXPECT_EQ(c.prios(), (std::vector<int>{10, 10, 10}));

    // The scheduler lowers the blocked task: the chain follows.
    host_set_prio(tt, 50);
    EXPECT_EQ(c.prios(), (std::vector<int>{50, 50, 50}));

    // A killable wait sleeps through an ordinary signal...
    host_send_signal(tt, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(blocked_on(tt, &c.l1));
    // ...and gives up on a fatal one, undoing every boost.
    host_send_signal(tt, true);
    host_task_join(top.get());
    EXPECT_EQ(ret, -EINTR);
    EXPECT_EQ(c.prios(), (std::vector<int>{120, 120, 120}));
}

TEST(RtMutexChain, DetectedDeadlocksReturnEdeadlk)
{
    DEFINE_MUTEX(l1);
    DEFINE_MUTEX(l2);
    task_struct *me = host_current_task();
    mutex_lock(&l1);
    auto b = host_task_start("b", DEFAULT_PRIO, [&] { Chain::hold_then_wait(&l2, &l1); });
    EXPECT_TRUE(host_wait_until([&] { return blocked_on(host_task_struct(b.get()), &l1); }));

    // ABBA: b holds l2 and waits for l1, which we hold.
    pi_lock_waiter w;
    rt_mutex_init_waiter(&w);
    EXPECT_EQ(rt_mutex_start_proxy_lock(&l2, &w, me), -EDEADLK);
    EXPECT_EQ(me->pi_waiting_on, nullptr);
    {
        raw_spin_guard g(&l2.wait_lock);
        // Only b's own bookkeeping is left on l2: no waiter.
        EXPECT_FALSE(rt_mutex_has_waiters(&l2));
    }

    // Blocking on a lock we own.
    rt_mutex_init_waiter(&w);
    EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &w, me), -EDEADLK);
    EXPECT_EQ(me->pi_waiting_on, nullptr);

    mutex_unlock(&l1);
    host_task_join(b.get());
    EXPECT_EQ(owner_word(&l1), 0UL);
    EXPECT_EQ(owner_word(&l2), 0UL);
}

TEST(RtMutexChain, MaxLockDepthBoundsTheWalk)
{
    Chain c;
    task_struct *me = host_current_task();
    host_take_log();
    struct Case {
        int limit, ret;
        bool message;
    };
    for (const Case &k : std::initializer_list<Case>{
             {1, -EDEADLK, true}, {1, -EDEADLK, false}, {0, -EDEADLK, true}, {1024, 0, false}}) {
        max_lock_depth = k.limit;
        pi_lock_waiter w;
        rt_mutex_init_waiter(&w);
        EXPECT_EQ(rt_mutex_start_proxy_lock(&c.l1, &w, me), k.ret) << k.limit;
        const std::string log = host_take_log();
        const std::string text = "Maximum lock depth " + std::to_string(k.limit) + " reached task: " +
                                 me->comm + " (" + std::to_string(me->pid) + ")\n";
        EXPECT_EQ(log.find(text) != std::string::npos, k.message) << k.limit << ": " << log;
        if (k.ret == 0)
            EXPECT_TRUE(rt_mutex_cleanup_proxy_lock(&c.l1, &w));
        EXPECT_EQ(me->pi_waiting_on, nullptr);
    }
    max_lock_depth = 1024;
    EXPECT_EQ(c.prios(), (std::vector<int>{120, 120, 120}));
}

TEST(RtMutexSignals, InterruptibleKillableAndUninterruptibleWaits)
{
    enum Kind { INTERRUPTIBLE, KILLABLE, UNINTERRUPTIBLE };
    struct Case {
        Kind kind;
        bool fatal, gives_up;
    };
    for (const Case &c : std::initializer_list<Case>{{INTERRUPTIBLE, false, true},
                                                     {KILLABLE, false, false},
                                                     {KILLABLE, true, true},
                                                     {UNINTERRUPTIBLE, true, false}}) {
        DEFINE_MUTEX(m);
        mutex_lock(&m);
        std::atomic<int> ret{1};
        auto t = host_task_start("sig", DEFAULT_PRIO, [&] {
            switch (c.kind) {
            case INTERRUPTIBLE: ret = lock_and_drop(mutex_lock_interruptible, &m); break;
            case KILLABLE: ret = lock_and_drop(mutex_lock_killable, &m); break;
            case UNINTERRUPTIBLE:
                mutex_lock(&m);
                mutex_unlock(&m);
                ret = 0;
                break;
            }
        });
        task_struct *tt = host_task_struct(t.get());
        EXPECT_TRUE(host_wait_until([&] { return blocked_on(tt, &m); }));
        host_send_signal(tt, c.fatal);
        if (c.gives_up) {
            host_task_join(t.get());
            EXPECT_EQ(ret, -EINTR) << c.kind;
            // Nobody left waiting: the owner word lost its waiter bit.
            EXPECT_EQ(owner_word(&m), word_of(host_current_task(), false));
            mutex_unlock(&m);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(blocked_on(tt, &m)) << c.kind;
            mutex_unlock(&m);
            host_task_join(t.get());
            EXPECT_EQ(ret, 0) << c.kind;
        }
    }
}

} // namespace
