// Reference counts that refuse to wrap: misuse saturates the count (the
// object then leaks instead of being freed while in use) and warns once per
// kind of misuse.
#pragma once

#include <kovra/atomic.h>
#include <kovra/spinlock.h>

struct refcount_t {
    atomic_t refs;
};

#define REFCOUNT_INIT(n) {ATOMIC_INIT(n)}
#define REFCOUNT_MAX INT_MAX
#define REFCOUNT_SATURATED (INT_MIN / 2)

// Overflow is the condition being detected, so the sums wrap explicitly.
static __always_inline int refcount_wrap_add(int a, int b)
{
    return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b));
}

enum refcount_saturation_type {
    REFCOUNT_ADD_NOT_ZERO_OVF,
    REFCOUNT_ADD_OVF,
    REFCOUNT_ADD_UAF,
    REFCOUNT_SUB_UAF,
    REFCOUNT_DEC_LEAK,
};

void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t);

static inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
static inline unsigned int refcount_read(const refcount_t *r) { return static_cast<unsigned int>(atomic_read(&r->refs)); }

static inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
    int old = static_cast<int>(refcount_read(r));
    do {
        if (!old)
            break;
    } while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, refcount_wrap_add(old, i)));
    if (oldp)
        *oldp = old;
    if (unlikely(old < 0 || refcount_wrap_add(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
    return old;
}

static inline bool refcount_add_not_zero(int i, refcount_t *r) { return __refcount_add_not_zero(i, r, nullptr); }
static inline bool refcount_inc_not_zero(refcount_t *r) { return __refcount_add_not_zero(1, r, nullptr); }

static inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
    const int old = __atomic_fetch_add(&r->refs.counter, i, __ATOMIC_RELAXED);
    if (oldp)
        *oldp = old;
    if (unlikely(!old))
        refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
    else if (unlikely(old < 0 || refcount_wrap_add(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}

static inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r, nullptr); }
static inline void refcount_inc(refcount_t *r) { __refcount_add(1, r, nullptr); }

// The decrement that may free: release ordering, and an acquire fence on
// the final one so the freeing path sees every earlier access.
static inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
    const int old = __atomic_fetch_sub(&r->refs.counter, i, __ATOMIC_RELEASE);
    if (oldp)
        *oldp = old;
    if (old == i) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return true;
    }
    if (unlikely(old < 0 || refcount_wrap_add(old, -i) < 0))
        refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}

static inline bool refcount_sub_and_test(int i, refcount_t *r) { return __refcount_sub_and_test(i, r, nullptr); }
static inline bool refcount_dec_and_test(refcount_t *r) { return __refcount_sub_and_test(1, r, nullptr); }

static inline void refcount_dec(refcount_t *r)
{
    const int old = __atomic_fetch_sub(&r->refs.counter, 1, __ATOMIC_RELEASE);
    if (unlikely(old <= 1))
        refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

bool refcount_dec_if_one(refcount_t *r);
bool refcount_dec_not_one(refcount_t *r);
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) KOVRA_NO_TSA;
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags) KOVRA_NO_TSA;
bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock) KOVRA_NO_TSA;
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) KOVRA_NO_TSA;
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags) KOVRA_NO_TSA;
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) _atomic_dec_and_lock_irqsave(atomic, lock, &(flags))

// An embedded count whose release callback runs when it drops to zero.
struct kref {
    refcount_t refcount;
};

#define KREF_INIT(n) {REFCOUNT_INIT(n)}

static inline void kref_init(kref *k) { refcount_set(&k->refcount, 1); }
static inline unsigned int kref_read(const kref *k) { return refcount_read(&k->refcount); }
static inline void kref_get(kref *k) { refcount_inc(&k->refcount); }
static inline bool kref_get_unless_zero(kref *k) { return refcount_inc_not_zero(&k->refcount); }

static inline int kref_put(kref *k, void (*release)(kref *k))
{
    if (refcount_dec_and_test(&k->refcount)) {
        release(k);
        return 1;
    }
    return 0;
}

static inline int kref_put_mutex(kref *k, void (*release)(kref *k), struct mutex *lock) KOVRA_NO_TSA
{
    if (refcount_dec_and_mutex_lock(&k->refcount, lock)) {
        release(k);
        return 1;
    }
    return 0;
}

static inline int kref_put_lock(kref *k, void (*release)(kref *k), spinlock_t *lock) KOVRA_NO_TSA
{
    if (refcount_dec_and_lock(&k->refcount, lock)) {
        release(k);
        return 1;
    }
    return 0;
}
