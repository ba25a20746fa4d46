// The priority-inheriting mutex for drivers and subsystems, and the proxy
// operations with which the futex code blocks tasks on a lock for them.

#include "rtmutex_common.h"

void __rt_mutex_init(struct rt_mutex *lock, const char *, void *)
{
    rt_mutex_base_init(lock);
}

void rt_mutex_lock(struct rt_mutex *lock) KOVRA_NO_TSA
{
    __rt_mutex_lock(lock, TASK_UNINTERRUPTIBLE);
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock) KOVRA_NO_TSA
{
    return __rt_mutex_lock(lock, TASK_INTERRUPTIBLE);
}

int rt_mutex_lock_killable(struct rt_mutex *lock) KOVRA_NO_TSA
{
    return __rt_mutex_lock(lock, TASK_KILLABLE);
}

int rt_mutex_trylock(struct rt_mutex *lock) KOVRA_NO_TSA
{
    return __rt_mutex_trylock(lock);
}

void rt_mutex_unlock(struct rt_mutex *lock) KOVRA_NO_TSA
{
    __rt_mutex_unlock(lock);
}

// The lock is not visible to anyone else yet.
void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner)
{
    rt_mutex_base_init(lock);
    __atomic_exchange_n(&lock->owner, reinterpret_cast<unsigned long>(proxy_owner), __ATOMIC_ACQUIRE);
}

void rt_mutex_proxy_unlock(rt_mutex_base *lock)
{
    const unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->owner, owner & RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *task)
{
    if (try_to_take_rt_mutex(lock, task, nullptr))
        return 1;
    // The futex code wants cycles reported, not slept on.
    const int ret = task_blocks_on_rt_mutex(lock, waiter, task, nullptr, RT_MUTEX_FULL_CHAINWALK);
    if (ret && !rt_mutex_owner(lock)) {
        // The owner left while the walk ran: the task may take the lock at
        // its first wait, whatever the walk found.
        return 0;
    }
    return ret;
}

int rt_mutex_start_proxy_lock(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *task)
{
    raw_spin_lock_irq(&lock->wait_lock);
    int ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
    if (unlikely(ret < 0))
        remove_waiter(lock, waiter);
    raw_spin_unlock_irq(&lock->wait_lock);
    return ret;
}

int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *timeout, pi_lock_waiter *waiter)
{
    raw_spin_lock_irq(&lock->wait_lock);
    set_current_state(TASK_INTERRUPTIBLE);
    const int ret = rt_mutex_slowlock_block(lock, nullptr, TASK_INTERRUPTIBLE, timeout, waiter);
    fixup_rt_mutex_waiters(lock, true);
    raw_spin_unlock_irq(&lock->wait_lock);
    return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, pi_lock_waiter *waiter)
{
    bool cleanup = false;
    raw_spin_lock_irq(&lock->wait_lock);
    // The lock may have been handed to us after the wait gave up.
    try_to_take_rt_mutex(lock, current, waiter);
    if (rt_mutex_owner(lock) != current) {
        remove_waiter(lock, waiter);
        cleanup = true;
    }
    fixup_rt_mutex_waiters(lock, false);
    raw_spin_unlock_irq(&lock->wait_lock);
    return cleanup;
}

int rt_mutex_futex_trylock(rt_mutex_base *lock)
{
    return rt_mutex_slowtrylock(lock);
}

int __rt_mutex_futex_trylock(rt_mutex_base *lock)
{
    return __rt_mutex_slowtrylock(lock);
}

bool __rt_mutex_futex_unlock(rt_mutex_base *lock, rt_wake_q_head *wqh)
{
    if (!rt_mutex_has_waiters(lock)) {
        __atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
        return false;
    }
    // Leaves preemption disabled until the wake-up is done.
    mark_wakeup_next_waiter(wqh, lock);
    return true;
}

void rt_mutex_futex_unlock(rt_mutex_base *lock)
{
    DEFINE_RT_WAKE_Q(wqh);
    const unsigned long flags = raw_spin_lock_irqsave(&lock->wait_lock);
    const bool postunlock = __rt_mutex_futex_unlock(lock, &wqh);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (postunlock)
        rt_mutex_postunlock(&wqh);
}
