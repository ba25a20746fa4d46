// The sleeping spinlock and reader-writer spinlock: the lock core in its
// spinlock flavour. A holder may be preempted but stays on its CPU and inside
// an RCU read-side section; a waiter sleeps in the rtlock state, keeping the
// state it had set for its own wait so that no wake-up aimed at it is lost.

#include "rtmutex_common.h"

#include <kovra/rcupdate.h>
#include <kovra/softirq.h>

namespace {

// Park the caller's own sleep state while it waits for the lock; a wake-up
// for that state meanwhile turns the parked state into running.
inline void current_save_and_set_rtlock_wait_state()
{
    task_struct *me = current;
    raw_spin_lock(&me->priority_lock);
    me->lock_saved_state = READ_ONCE(me->__state);
    WRITE_ONCE(me->__state, TASK_RTLOCK_WAIT);
    raw_spin_unlock(&me->priority_lock);
}

inline void current_restore_rtlock_saved_state()
{
    task_struct *me = current;
    raw_spin_lock(&me->priority_lock);
    WRITE_ONCE(me->__state, me->lock_saved_state);
    me->lock_saved_state = TASK_RUNNING;
    raw_spin_unlock(&me->priority_lock);
}

inline void rtlock_lock(rt_mutex_base *rtm) KOVRA_NO_TSA
{
    if (likely(rt_mutex_cmpxchg_acquire(rtm, nullptr, current)))
        return;
    const unsigned long flags = raw_spin_lock_irqsave(&rtm->wait_lock);
    rtlock_slowlock_locked(rtm);
    raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
}

inline bool rtlock_trylock(rt_mutex_base *rtm)
{
    if (likely(rt_mutex_cmpxchg_acquire(rtm, nullptr, current)))
        return true;
    return rt_mutex_slowtrylock(rtm, RT_FLAVOUR_SPINLOCK);
}

// After a reader slow path or a write section: the release ordering comes
// from the update of `readers` and the release of wait_lock before it.
inline void rtlock_unlock(rt_mutex_base *rtm)
{
    if (likely(rt_mutex_cmpxchg_acquire(rtm, current, nullptr)))
        return;
    rt_mutex_slowunlock(rtm);
}

inline void rtlock_enter()
{
    rcu_read_lock();
    migrate_disable();
}

inline void rtlock_leave_migration()
{
    migrate_enable();
}

} // namespace

void rtlock_slowlock_locked(rt_mutex_base *lock)
{
    if (try_to_take_rt_mutex(lock, current, nullptr, RT_FLAVOUR_SPINLOCK))
        return;

    pi_lock_waiter waiter;
    rt_mutex_init_rtlock_waiter(&waiter);
    current_save_and_set_rtlock_wait_state();
    trace_contention_begin(lock, LCB_F_RT);

    // A self-deadlock is the caller's bug; the wait below then never ends,
    // which is what taking a held spinlock twice means anyway.
    task_blocks_on_rt_mutex(lock, &waiter, current, nullptr, RT_MUTEX_MIN_CHAINWALK);

    for (;;) {
        if (try_to_take_rt_mutex(lock, current, &waiter, RT_FLAVOUR_SPINLOCK))
            break;
        task_struct *owner = rt_mutex_waiter_is_top_waiter(lock, &waiter) ? rt_mutex_owner(lock) : nullptr;
        raw_spin_unlock_irq(&lock->wait_lock);
        if (!owner || !rtmutex_spin_on_owner(lock, &waiter, owner))
            schedule_rtlock();
        raw_spin_lock_irq(&lock->wait_lock);
        set_current_state(TASK_RTLOCK_WAIT);
    }

    current_restore_rtlock_saved_state();
    fixup_rt_mutex_waiters(lock, true);
    trace_contention_end(lock, 0);
}

void rt_spin_lock(spinlock_t *lock) KOVRA_NO_TSA
{
    rtlock_lock(lock);
    rtlock_enter();
}

void rt_spin_unlock(spinlock_t *lock) KOVRA_NO_TSA
{
    migrate_enable();
    if (unlikely(!rt_mutex_cmpxchg_release(lock, current, nullptr)))
        rt_mutex_slowunlock(lock);
    rcu_read_unlock();
}

int rt_spin_trylock(spinlock_t *lock) KOVRA_NO_TSA
{
    if (!rtlock_trylock(lock))
        return 0;
    rtlock_enter();
    return 1;
}

int rt_spin_trylock_bh(spinlock_t *lock) KOVRA_NO_TSA
{
    local_bh_disable();
    if (rt_spin_trylock(lock))
        return 1;
    local_bh_enable();
    return 0;
}

void rt_spin_lock_unlock(spinlock_t *lock)
{
    rt_spin_lock(lock);
    rt_spin_unlock(lock);
}

void spin_lock_init(spinlock_t *lock)
{
    rt_mutex_base_init(lock);
}

void spin_lock(spinlock_t *lock) KOVRA_NO_TSA
{
    rt_spin_lock(lock);
}

bool spin_trylock(spinlock_t *lock) KOVRA_NO_TSA
{
    return rt_spin_trylock(lock);
}

void spin_unlock(spinlock_t *lock) KOVRA_NO_TSA
{
    rt_spin_unlock(lock);
}

// Reader-writer spinlock on the reader-writer base.

namespace {

void rwbase_read_lock_slowpath(rwbase_rt *rwb) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    raw_spin_lock_irq(&rtm->wait_lock);
    trace_contention_begin(rwb, LCB_F_RT | LCB_F_READ);
    // Queue behind the writer (inheriting priority to it); once it is gone
    // the count may be raised under wait_lock.
    rtlock_slowlock_locked(rtm);
    __atomic_fetch_add(&rwb->readers, 1, __ATOMIC_RELAXED);
    raw_spin_unlock_irq(&rtm->wait_lock);
    rtlock_unlock(rtm);
    trace_contention_end(rwb, 0);
}

void rwbase_read_unlock(rwbase_rt *rwb)
{
    rwbase_read_unlock_wake(rwb, TASK_RTLOCK_WAIT);
}

// Remove the bias under wait_lock and see whether readers are still inside.
void rwbase_write_lock(rwbase_rt *rwb) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    rtlock_lock(rtm);
    __atomic_fetch_sub(&rwb->readers, static_cast<int>(READER_BIAS), __ATOMIC_RELAXED);

    unsigned long flags = raw_spin_lock_irqsave(&rtm->wait_lock);
    if (__atomic_load_n(&rwb->readers, __ATOMIC_ACQUIRE) != 0) {
        current_save_and_set_rtlock_wait_state();
        trace_contention_begin(rwb, LCB_F_RT | LCB_F_WRITE);
        for (;;) {
            if (__atomic_load_n(&rwb->readers, __ATOMIC_ACQUIRE) == 0)
                break;
            raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
            schedule_rtlock();
            flags = raw_spin_lock_irqsave(&rtm->wait_lock);
            set_current_state(TASK_RTLOCK_WAIT);
        }
        __atomic_store_n(&rwb->readers, static_cast<int>(WRITER_BIAS), __ATOMIC_RELAXED);
        current_restore_rtlock_saved_state();
        trace_contention_end(rwb, 0);
    } else {
        __atomic_store_n(&rwb->readers, static_cast<int>(WRITER_BIAS), __ATOMIC_RELAXED);
    }
    raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
}

bool rwbase_write_trylock(rwbase_rt *rwb) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    if (!rtlock_trylock(rtm))
        return false;
    if (rwbase_write_try_enter(rwb))
        return true;
    rtlock_unlock(rtm);
    return false;
}

void rwbase_write_unlock(rwbase_rt *rwb) KOVRA_NO_TSA
{
    rwbase_write_leave(rwb, static_cast<int>(READER_BIAS - WRITER_BIAS));
    rtlock_unlock(&rwb->rtmutex);
}

} // namespace

void rwlock_init(rwlock_t *rwlock)
{
    rwbase_init(&rwlock->rwbase);
}

void rt_read_lock(rwlock_t *rwlock) KOVRA_NO_TSA
{
    if (!rwbase_read_trylock(&rwlock->rwbase))
        rwbase_read_lock_slowpath(&rwlock->rwbase);
    rtlock_enter();
}

int rt_read_trylock(rwlock_t *rwlock) KOVRA_NO_TSA
{
    if (!rwbase_read_trylock(&rwlock->rwbase))
        return 0;
    rtlock_enter();
    return 1;
}

void rt_read_unlock(rwlock_t *rwlock) KOVRA_NO_TSA
{
    rtlock_leave_migration();
    rwbase_read_unlock(&rwlock->rwbase);
    rcu_read_unlock();
}

void rt_write_lock(rwlock_t *rwlock) KOVRA_NO_TSA
{
    rwbase_write_lock(&rwlock->rwbase);
    rtlock_enter();
}

int rt_write_trylock(rwlock_t *rwlock) KOVRA_NO_TSA
{
    if (!rwbase_write_trylock(&rwlock->rwbase))
        return 0;
    rtlock_enter();
    return 1;
}

void rt_write_unlock(rwlock_t *rwlock) KOVRA_NO_TSA
{
    rtlock_leave_migration();
    rwbase_write_unlock(&rwlock->rwbase);
    rcu_read_unlock();
}
