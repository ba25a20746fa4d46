// Futex wait, wake, requeue and wake-op on host threads standing in for
// tasks, and the robust-list walk of a dying thread.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <vector>

#include "sched_host.h"

#include <kovra/errno.h>
#include <kovra/futex.h>

namespace {

constexpr int NOT_DONE = INT_MIN;

// A task sleeping in futex_wait on word until something ends the wait.
struct waiter {
    std::atomic<int> result{NOT_DONE};
    host_task_ptr task;

    waiter(u32 *word, u32 expect, u32 bitset = FUTEX_BITSET_MATCH_ANY, unsigned int flags = 0)
    {
        task = host_task_start("waiter", DEFAULT_PRIO, [this, word, expect, bitset, flags] {
            result = futex_wait(word, flags, expect, nullptr, bitset);
        });
    }
    bool asleep() { return host_wait_until([this] { return host_task_sleeping(host_task_struct(task.get())); }); }
    bool done() { return host_wait_until([this] { return result.load() != NOT_DONE; }); }
    int finish()
    {
        host_task_join(task.get());
        return result.load();
    }
};

// Starts n waiters on word and returns once all of them sleep.
std::vector<std::unique_ptr<waiter>> sleepers(u32 *word, int n, unsigned int flags = 0)
{
    std::vector<std::unique_ptr<waiter>> v;
    for (int i = 0; i < n; i++) {
        v.push_back(std::make_unique<waiter>(word, *word, FUTEX_BITSET_MATCH_ANY, flags));
        EXPECT_TRUE(v.back()->asleep());
    }
    return v;
}

int count_done(const std::vector<std::unique_ptr<waiter>> &v)
{
    int n = 0;
    for (const auto &w : v)
        n += w->result.load() != NOT_DONE;
    return n;
}

TEST(FutexArgs, AddressAndValueChecks)
{
    alignas(4) static u32 words[2] = {7, 0};
    auto *odd = reinterpret_cast<u32 *>(reinterpret_cast<char *>(&words[0]) + 2);
    auto *beyond = reinterpret_cast<u32 *>(1UL << 48);
    EXPECT_EQ(futex_wait(&words[0], 0, 8, nullptr, FUTEX_BITSET_MATCH_ANY), -EAGAIN);
    EXPECT_EQ(futex_wait(odd, 0, 0, nullptr, FUTEX_BITSET_MATCH_ANY), -EINVAL);
    EXPECT_EQ(futex_wake(odd, 0, 1, FUTEX_BITSET_MATCH_ANY), -EINVAL);
    EXPECT_EQ(futex_wait(beyond, 0, 0, nullptr, FUTEX_BITSET_MATCH_ANY), -EFAULT);
    EXPECT_EQ(futex_wait(&words[0], 0, 7, nullptr, 0), -EINVAL);
    EXPECT_EQ(futex_wake(&words[0], 0, 1, 0), -EINVAL);
    // A private key needs no mapping: the wait fails only reading the word.
    EXPECT_EQ(futex_wait(reinterpret_cast<u32 *>(64), 0, 0, nullptr, FUTEX_BITSET_MATCH_ANY), -EFAULT);
    EXPECT_EQ(futex_wake(&words[1], 0, 1, FUTEX_BITSET_MATCH_ANY), 0);
}

TEST(FutexWake, WakesCountedSleepersAndZeroMeansOne)
{
    static u32 word = 0;
    auto v = sleepers(&word, 3);
    EXPECT_EQ(futex_wake(&word, 0, 0, FUTEX_BITSET_MATCH_ANY), 1);
    EXPECT_TRUE(host_wait_until([&] { return count_done(v) == 1; }));
    EXPECT_EQ(futex_wake(&word, 0, 10, FUTEX_BITSET_MATCH_ANY), 2);
    for (auto &w : v)
        EXPECT_EQ(w->finish(), 0);
}

TEST(FutexWake, BitsetsMustShareABit)
{
    struct Case {
        u32 wait_mask, wake_mask;
        int woken;
    };
    static u32 word = 0;
    for (const Case &c : std::initializer_list<Case>{{0x1, 0x3, 1}, {0x1, 0x2, 0}, {0xff, 0x80, 1}}) {
        waiter w(&word, 0, c.wait_mask);
        ASSERT_TRUE(w.asleep());
        EXPECT_EQ(futex_wake(&word, 0, 1, c.wake_mask), c.woken) << std::hex << c.wait_mask << " " << c.wake_mask;
        if (!c.woken)
            EXPECT_EQ(futex_wake(&word, 0, 1, FUTEX_BITSET_MATCH_ANY), 1);
        EXPECT_EQ(w.finish(), 0);
    }
}

// The waker changes the word and then wakes; the sleeper checks the word
// after counting itself on the bucket. Whatever the interleaving, nobody
// may stay asleep.
TEST(FutexWake, NoLostWakeUps)
{
    static u32 word;
    for (int round = 0; round < 200; round++) {
        __atomic_store_n(&word, 0, __ATOMIC_SEQ_CST);
        std::atomic<int> woke{0};
        auto sleeper = host_task_start("sleeper", DEFAULT_PRIO, [&] {
            while (__atomic_load_n(&word, __ATOMIC_SEQ_CST) == 0)
                futex_wait(&word, 0, 0, nullptr, FUTEX_BITSET_MATCH_ANY);
            woke = 1;
        });
        __atomic_store_n(&word, 1, __ATOMIC_SEQ_CST);
        futex_wake(&word, 0, 1, FUTEX_BITSET_MATCH_ANY);
        ASSERT_TRUE(host_wait_until([&] { return woke.load() == 1; })) << "round " << round;
        host_task_join(sleeper.get());
    }
}

TEST(FutexWait, SignalEndsTheSleep)
{
    static u32 word = 0;
    waiter w(&word, 0);
    ASSERT_TRUE(w.asleep());
    host_send_signal(host_task_struct(w.task.get()), false);
    EXPECT_EQ(w.finish(), -ERESTARTSYS);
    EXPECT_EQ(futex_wake(&word, 0, 1, FUTEX_BITSET_MATCH_ANY), 0);
}

TEST(FutexRequeue, WakesFirstAndMovesTheRest)
{
    // Adjacent words usually hash apart; a word with itself as target is
    // the same-bucket case, where only the key changes.
    static u32 a = 0, b = 0;
    for (u32 *target : {&b, &a}) {
        auto v = sleepers(&a, 3);
        EXPECT_EQ(futex_requeue(&a, 0, target, 1, 2, nullptr, 0), 3);
        EXPECT_TRUE(host_wait_until([&] { return count_done(v) == 1; }));
        if (target != &a)
            EXPECT_EQ(futex_wake(&a, 0, 10, FUTEX_BITSET_MATCH_ANY), 0);
        EXPECT_EQ(futex_wake(target, 0, 10, FUTEX_BITSET_MATCH_ANY), 2);
        for (auto &w : v)
            EXPECT_EQ(w->finish(), 0);
    }
}

TEST(FutexRequeue, CompareAndCountChecks)
{
    static u32 a = 5, b = 0;
    auto v = sleepers(&a, 1);
    u32 stale = 4;
    EXPECT_EQ(futex_requeue(&a, 0, &b, 0, 1, &stale, 0), -EAGAIN);
    EXPECT_EQ(futex_requeue(&a, 0, &b, -1, 1, nullptr, 0), -EINVAL);
    u32 current_value = 5;
    EXPECT_EQ(futex_requeue(&a, 0, &b, 0, 1, &current_value, 0), 1);
    EXPECT_EQ(futex_wake(&b, 0, 1, FUTEX_BITSET_MATCH_ANY), 1);
    EXPECT_EQ(v[0]->finish(), 0);
}

TEST(FutexWakeOp, ChangesTheSecondWordAndWakesByComparison)
{
    struct Case {
        u32 start;
        int op;
        int oparg;
        int cmp;
        int cmparg;
        u32 after;
        int woken; // sleepers woken in all, one on each word
    };
    for (const Case &c : std::initializer_list<Case>{
             {5, FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 3, 6, 2},
             {5, FUTEX_OP_ADD, 1, FUTEX_OP_CMP_LT, 3, 6, 1},
             {0xf0, FUTEX_OP_ANDN, 0x30, FUTEX_OP_CMP_EQ, 0xf0, 0xc0, 2},
             {0, FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 40, FUTEX_OP_CMP_NE, 0, 0x100, 1},
         }) {
        static u32 w1, w2;
        w1 = 0;
        w2 = c.start;
        auto on1 = sleepers(&w1, 1);
        waiter on2(&w2, c.start);
        ASSERT_TRUE(on2.asleep());
        EXPECT_EQ(futex_wake_op(&w1, 0, &w2, 1, 1, static_cast<int>(FUTEX_OP(c.op, c.oparg, c.cmp, c.cmparg))),
                  c.woken);
        EXPECT_EQ(w2, c.after);
        if (c.woken == 1)
            EXPECT_EQ(futex_wake(&w2, 0, 1, FUTEX_BITSET_MATCH_ANY), 1);
        EXPECT_EQ(on1[0]->finish(), 0);
        EXPECT_EQ(on2.finish(), 0);
    }
    static u32 x = 0;
    EXPECT_EQ(futex_wake_op(&x, 0, &x, 1, 1, static_cast<int>(FUTEX_OP(7, 0, 0, 0))), -ENOSYS);
}

// A user-space robust list: entries whose word sits futex_offset bytes on.
struct robust_lock {
    robust_list link;
    u32 word;
};

struct robust_fixture {
    robust_list_head head{};
    std::vector<robust_lock> locks;

    explicit robust_fixture(size_t n) : locks(n)
    {
        head.futex_offset = offsetof(robust_lock, word);
        robust_list *prev = &head.list;
        for (robust_lock &l : locks) {
            prev->next = &l.link;
            prev = &l.link;
        }
        prev->next = &head.list;
    }
};

TEST(RobustList, DyingOwnerMarksItsWordsAndWakesOneWaiter)
{
    task_struct *me = get_current();
    const u32 tid = static_cast<u32>(me->pid);
    robust_fixture f(3);
    f.locks[0].word = tid | FUTEX_WAITERS;
    f.locks[1].word = tid;
    f.locks[2].word = tid + 1; // someone else's
    // Robust words are always woken through shared keys.
    auto v = sleepers(&f.locks[0].word, 2, FLAGS_SHARED);
    me->robust_list = &f.head;
    exit_robust_list(me);
    me->robust_list = nullptr;
    EXPECT_EQ(f.locks[0].word, FUTEX_WAITERS | FUTEX_OWNER_DIED);
    EXPECT_EQ(f.locks[1].word, FUTEX_OWNER_DIED);
    EXPECT_EQ(f.locks[2].word, tid + 1);
    EXPECT_TRUE(host_wait_until([&] { return count_done(v) == 1; }));
    EXPECT_EQ(futex_wake(&f.locks[0].word, FLAGS_SHARED, 10, FUTEX_BITSET_MATCH_ANY), 1);
}

TEST(RobustList, WalkIsBoundedAndStopsAtMisalignedWords)
{
    task_struct *me = get_current();
    const u32 tid = static_cast<u32>(me->pid);
    {
        robust_fixture f(3000);
        robust_lock pending{};
        pending.word = tid;
        for (robust_lock &l : f.locks)
            l.word = tid;
        f.head.list_op_pending = &pending.link;
        me->robust_list = &f.head;
        exit_robust_list(me);
        EXPECT_EQ(f.locks[2047].word, FUTEX_OWNER_DIED);
        EXPECT_EQ(f.locks[2048].word, tid);
        EXPECT_EQ(pending.word, FUTEX_OWNER_DIED);
    }
    {
        robust_fixture f(3);
        robust_lock pending{};
        pending.word = tid;
        for (robust_lock &l : f.locks)
            l.word = tid;
        f.head.list_op_pending = &pending.link;
        f.head.futex_offset = offsetof(robust_lock, word) + 1;
        me->robust_list = &f.head;
        exit_robust_list(me);
        for (robust_lock &l : f.locks)
            EXPECT_EQ(l.word, tid);
        EXPECT_EQ(pending.word, tid);
    }
    me->robust_list = nullptr;
}

TEST(RobustList, PendingReleasedWordStillWakesAWaiter)
{
    robust_fixture f(0);
    robust_lock pending{};
    pending.word = 0;
    f.head.list_op_pending = &pending.link;
    auto v = sleepers(&pending.word, 1, FLAGS_SHARED);
    task_struct *me = get_current();
    me->robust_list = &f.head;
    exit_robust_list(me);
    me->robust_list = nullptr;
    EXPECT_EQ(pending.word, 0u);
    EXPECT_EQ(v[0]->finish(), 0);
}

} // namespace
