// Out-of-line reference-count operations: the saturation report and the
// decrements that take a lock only when the count is about to reach zero.

#include <kovra/printk.h>
#include <kovra/refcount.h>

namespace {

// One flag per kind of misuse, so each kind is reported once.
bool warned_not_zero_ovf, warned_ovf, warned_add_uaf, warned_sub_uaf, warned_leak, warned_unknown,
    warned_dec_not_one;

void warn_once(bool &flag, const char *msg)
{
    if (!__atomic_exchange_n(&flag, true, __ATOMIC_RELAXED))
        printk(KERN_WARNING "%s", msg);
}

} // namespace

void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t)
{
    refcount_set(r, REFCOUNT_SATURATED);
    switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF:
        warn_once(warned_not_zero_ovf, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_OVF:
        warn_once(warned_ovf, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_UAF:
        warn_once(warned_add_uaf, "refcount_t: addition on 0; use-after-free.\n");
        break;
    case REFCOUNT_SUB_UAF:
        warn_once(warned_sub_uaf, "refcount_t: underflow; use-after-free.\n");
        break;
    case REFCOUNT_DEC_LEAK:
        warn_once(warned_leak, "refcount_t: decrement hit 0; leaking memory.\n");
        break;
    default:
        warn_once(warned_unknown, "refcount_t: unknown saturation event!?.\n");
    }
}

bool refcount_dec_if_one(refcount_t *r)
{
    int val = 1;
    return __atomic_compare_exchange_n(&r->refs.counter, &val, 0, false, __ATOMIC_RELEASE,
                                       __ATOMIC_RELAXED);
}

bool refcount_dec_not_one(refcount_t *r)
{
    int val = atomic_read(&r->refs);
    for (;;) {
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        if (val == 1)
            return false;
        if (unlikely(val == 0)) {
            warn_once(warned_dec_not_one, "refcount_t: underflow; use-after-free.\n");
            return true;
        }
        if (__atomic_compare_exchange_n(&r->refs.counter, &val, val - 1, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
            return true;
    }
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
    if (refcount_dec_not_one(r))
        return false;
    mutex_lock(lock);
    if (!refcount_dec_and_test(r)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
    if (refcount_dec_not_one(r))
        return false;
    spin_lock(lock);
    if (!refcount_dec_and_test(r)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
    if (refcount_dec_not_one(r))
        return false;
    *flags = spin_lock_irqsave(lock);
    if (!refcount_dec_and_test(r)) {
        spin_unlock_irqrestore(lock, *flags);
        return false;
    }
    return true;
}

namespace {

// Decrements unless the count is 1; false when it was 1.
bool atomic_add_unless_one(atomic_t *atomic)
{
    int val = atomic_read(atomic);
    do {
        if (val == 1)
            return false;
    } while (!atomic_try_cmpxchg(atomic, &val, val - 1));
    return true;
}

} // namespace

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
    if (atomic_add_unless_one(atomic))
        return 0;
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock(lock);
    return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
    if (atomic_add_unless_one(atomic))
        return 0;
    *flags = spin_lock_irqsave(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock_irqrestore(lock, *flags);
    return 0;
}
