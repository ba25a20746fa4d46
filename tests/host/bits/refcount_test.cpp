// Reference counts, lockrefs and error sequences.

#include <kovra/errseq.h>
#include <kovra/lockref.h>
#include <kovra/printk.h>
#include <kovra/refcount.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int saturated = REFCOUNT_SATURATED;

// Releases a lock that the code under test returned held.
void release_returned(spinlock_t *l) KOVRA_NO_TSA
{
    spin_unlock(l);
}

bool lock_is_held(spinlock_t *l)
{
    if (spin_trylock(l)) {
        spin_unlock(l);
        return false;
    }
    return true;
}

TEST(Refcount, MisuseSaturatesAndWarnsOncePerKind)
{
    kovra_take_log();
    refcount_t r = REFCOUNT_INIT(0);
    refcount_inc(&r);
    EXPECT_EQ(static_cast<int>(refcount_read(&r)), saturated);
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    EXPECT_EQ(kovra_take_log(), KERN_WARNING "refcount_t: addition on 0; use-after-free.\n");
    refcount_set(&r, 0);
    refcount_inc(&r);
    EXPECT_EQ(kovra_take_log(), "");

    // A saturated count never drops to zero again (each decrement of the
    // negative value re-saturates it, reported once as an underflow).
    for (int i = 0; i < 1000; i++)
        EXPECT_FALSE(refcount_dec_and_test(&r));
    EXPECT_EQ(static_cast<int>(refcount_read(&r)), saturated);
    EXPECT_EQ(kovra_take_log(), KERN_WARNING "refcount_t: underflow; use-after-free.\n");

    refcount_set(&r, INT_MAX);
    refcount_inc(&r);
    EXPECT_EQ(static_cast<int>(refcount_read(&r)), saturated);
    EXPECT_EQ(kovra_take_log(), KERN_WARNING "refcount_t: saturated; leaking memory.\n");

    refcount_set(&r, 0);
    EXPECT_FALSE(refcount_dec_and_test(&r));
    EXPECT_EQ(static_cast<int>(refcount_read(&r)), saturated);
    EXPECT_EQ(kovra_take_log(), "");

    refcount_set(&r, 1);
    refcount_dec(&r);
    EXPECT_EQ(static_cast<int>(refcount_read(&r)), saturated);
    EXPECT_EQ(kovra_take_log(), KERN_WARNING "refcount_t: decrement hit 0; leaking memory.\n");

    refcount_set(&r, 0);
    EXPECT_FALSE(refcount_inc_not_zero(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
    refcount_set(&r, INT_MAX);
    EXPECT_TRUE(refcount_inc_not_zero(&r));
    EXPECT_EQ(static_cast<int>(refcount_read(&r)), saturated);
}

TEST(Refcount, DecNotOneAndDecIfOne)
{
    refcount_t r = REFCOUNT_INIT(1);
    EXPECT_FALSE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 1u);
    refcount_set(&r, saturated);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(static_cast<int>(refcount_read(&r)), saturated);
    refcount_set(&r, 3);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 2u);
    EXPECT_FALSE(refcount_dec_if_one(&r));
    refcount_set(&r, 1);
    EXPECT_TRUE(refcount_dec_if_one(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
}

TEST(Refcount, DecAndLockHoldsTheLockOnlyAtZero)
{
    DEFINE_SPINLOCK(lock);
    refcount_t r = REFCOUNT_INIT(2);
    EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
    EXPECT_FALSE(lock_is_held(&lock));
    EXPECT_EQ(refcount_read(&r), 1u);
    EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
    EXPECT_TRUE(lock_is_held(&lock));
    EXPECT_EQ(refcount_read(&r), 0u);
    release_returned(&lock);

    atomic_t a = ATOMIC_INIT(2);
    EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 0);
    EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 1);
    EXPECT_TRUE(lock_is_held(&lock));
    release_returned(&lock);
}

TEST(Refcount, ConcurrentGetPutFreesOnce)
{
    struct obj {
        kref ref;
    } o;
    kref_init(&o.ref);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                kref_get(&o.ref);
                kref_put(&o.ref, [](kref *) { FAIL() << "released early"; });
            }
        });
    for (auto &t : threads)
        t.join();
    static std::atomic<int> released;
    released = 0;
    EXPECT_EQ(kref_put(&o.ref, [](kref *) { released++; }), 1);
    EXPECT_EQ(released.load(), 1);
}

TEST(Lockref, Operations)
{
    lockref l{};
    spin_lock_init(&l.lock);
    l.count = 1;
    EXPECT_FALSE(lockref_put_or_lock(&l));
    EXPECT_TRUE(lock_is_held(&l.lock));
    EXPECT_EQ(l.count, 1);
    release_returned(&l.lock);

    lockref_get(&l);
    EXPECT_TRUE(lockref_put_or_lock(&l));
    EXPECT_FALSE(lock_is_held(&l.lock));
    EXPECT_FALSE(lockref_put_not_zero(&l));
    EXPECT_TRUE(lockref_get_not_zero(&l));
    EXPECT_TRUE(lockref_put_not_zero(&l));
    EXPECT_EQ(lockref_put_return(&l), -1);

    spin_lock(&l.lock);
    lockref_mark_dead(&l);
    spin_unlock(&l.lock);
    EXPECT_EQ(l.count, LOCKREF_DEAD);
    EXPECT_FALSE(lockref_get_not_dead(&l));
    EXPECT_FALSE(lockref_get_not_zero(&l));
}

TEST(Errseq, ObserversLearnOnce)
{
    errseq_t e = 0;
    EXPECT_EQ(errseq_set(&e, -5), 5u);
    EXPECT_EQ(errseq_sample(&e), 0u);
    EXPECT_EQ(errseq_set(&e, -5), 5u);
    errseq_t since = 0;
    EXPECT_EQ(errseq_check(&e, since), -5);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), -5);
    EXPECT_EQ(e, 5u | 0x1000u);
    EXPECT_EQ(since, e);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), 0);
    const errseq_t sample = errseq_sample(&e);
    EXPECT_EQ(sample, e);

    EXPECT_EQ(errseq_set(&e, -5), 5u + 0x2000u);
    EXPECT_EQ(errseq_check(&e, sample), -5);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), -5);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), 0);

    kovra_take_log();
    const errseq_t before = e;
    EXPECT_EQ(errseq_set(&e, 0), before);
    EXPECT_EQ(errseq_set(&e, -4096), before);
    EXPECT_EQ(errseq_set(&e, 3), before);
    EXPECT_NE(kovra_take_log().find("err = -4096\n"), std::string::npos);
}

} // namespace
