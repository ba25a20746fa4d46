// Priority inheritance along chains of blocked owners: queuing and dequeuing
// a waiter with the owner's inheritance tree, and the walk that carries a
// priority change from lock to owner to lock, finding cycles on the way.

#include "rtmutex_common.h"

#include <kovra/printk.h>

#ifndef KOVRA_HOST
#include <asm/io.h>
#endif

// Bounds the walk; a longer chain is treated as a deadlock.
int max_lock_depth = 1024;

namespace {

// The limit last reported, so each new value is reported once.
int prev_max_lock_depth;

inline void chain_cpu_relax()
{
#ifdef KOVRA_HOST
    __builtin_ia32_pause();
#else
    cpu_relax();
#endif
}

inline rt_mutex_base *task_blocked_on_lock(task_struct *p) KOVRA_REQUIRES(p->priority_lock)
{
    return p->pi_waiting_on ? p->pi_waiting_on->lock : nullptr;
}

inline bool waiter_key_is_current(const pi_lock_waiter *waiter, task_struct *task)
{
    waiter_key k;
    k.prio = __waiter_prio(task);
    k.deadline = READ_ONCE(task->deadline.deadline);
    return rt_waiter_node_equal(&waiter->lock_key, &k);
}

void report_max_lock_depth(task_struct *top_task)
{
    const int limit = READ_ONCE(max_lock_depth);
    if (prev_max_lock_depth == limit)
        return;
    prev_max_lock_depth = limit;
    pr_warn("Maximum lock depth %d reached task: %s (%d)\n", limit, top_task->comm, top_task->pid);
}

} // namespace

int task_blocks_on_rt_mutex(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *task,
                            ww_ticket *ticket, enum rtmutex_chainwalk chwalk)
{
    task_struct *owner = rt_mutex_owner(lock);
    pi_lock_waiter *top_waiter = waiter;
    bool chain_walk = false;

    // Blocking on a lock one already owns can never end.
    if (owner == task && !ticket)
        return -EDEADLK;

    raw_spin_lock(&task->priority_lock);
    waiter->task = task;
    waiter->lock = lock;
    waiter_update_prio(waiter, task);
    waiter_clone_prio(waiter, task);
    if (rt_mutex_has_waiters(lock))
        top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_enqueue(lock, waiter);
    task->pi_waiting_on = waiter;
    raw_spin_unlock(&task->priority_lock);

    if (ticket) {
        const int ret = ww_mutex_add_waiter(lock, waiter, ticket);
        if (ret) {
            raw_spin_lock(&task->priority_lock);
            rt_mutex_dequeue(lock, waiter);
            task->pi_waiting_on = nullptr;
            raw_spin_unlock(&task->priority_lock);
            return ret;
        }
    }

    if (!owner)
        return 0;

    raw_spin_lock(&owner->priority_lock);
    if (waiter == rt_mutex_top_waiter(lock)) {
        rt_mutex_dequeue_pi(owner, top_waiter);
        rt_mutex_enqueue_pi(owner, waiter);
        rt_mutex_adjust_prio(lock, owner);
        if (owner->pi_waiting_on)
            chain_walk = true;
    } else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
        chain_walk = true;
    }
    rt_mutex_base *next_lock = task_blocked_on_lock(owner);
    raw_spin_unlock(&owner->priority_lock);

    if (!chain_walk || !next_lock)
        return 0;

    // wait_lock keeps the owner alive until the reference is taken.
    get_task_struct(owner);
    raw_spin_unlock_irq(&lock->wait_lock);
    const int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
    raw_spin_lock_irq(&lock->wait_lock);
    return res;
}

void remove_waiter(rt_mutex_base *lock, pi_lock_waiter *waiter)
{
    task_struct *t = waiter->task;
    if (!t)
        return;
    const bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
    task_struct *owner = rt_mutex_owner(lock);

    raw_spin_lock(&t->priority_lock);
    rt_mutex_dequeue(lock, waiter);
    t->pi_waiting_on = nullptr;
    raw_spin_unlock(&t->priority_lock);

    if (!owner || !is_top_waiter)
        return;

    raw_spin_lock(&owner->priority_lock);
    rt_mutex_dequeue_pi(owner, waiter);
    if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
    rt_mutex_adjust_prio(lock, owner);
    rt_mutex_base *next_lock = task_blocked_on_lock(owner);
    raw_spin_unlock(&owner->priority_lock);

    if (!next_lock)
        return;

    get_task_struct(owner);
    raw_spin_unlock_irq(&lock->wait_lock);
    rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, t);
    raw_spin_lock_irq(&lock->wait_lock);
}

void rt_mutex_adjust_pi(task_struct *task)
{
    const unsigned long flags = raw_spin_lock_irqsave(&task->priority_lock);
    pi_lock_waiter *waiter = task->pi_waiting_on;
    if (!waiter || waiter_key_is_current(waiter, task)) {
        raw_spin_unlock_irqrestore(&task->priority_lock, flags);
        return;
    }
    rt_mutex_base *next_lock = waiter->lock;
    raw_spin_unlock_irqrestore(&task->priority_lock, flags);

    get_task_struct(task);
    rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

// One step holds one task's priority_lock and then, by trylock because that
// is against the usual order, one lock's wait_lock. Between steps only the
// reference on `task` is held, so each step re-checks what it relies on.
int rt_mutex_adjust_prio_chain(task_struct *task, enum rtmutex_chainwalk chwalk, rt_mutex_base *orig_lock,
                               rt_mutex_base *next_lock, pi_lock_waiter *orig_waiter,
                               task_struct *top_task) KOVRA_NO_TSA
{
    pi_lock_waiter *waiter, *top_waiter = orig_waiter, *prerequeue_top_waiter;
    rt_mutex_base *lock;
    bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
    bool requeue = true;
    int ret = 0, depth = 0;

again:
    if (++depth > READ_ONCE(max_lock_depth)) {
        report_max_lock_depth(top_task);
        put_task_struct(task);
        return -EDEADLK;
    }

retry:
    raw_spin_lock_irq(&task->priority_lock);
    waiter = task->pi_waiting_on;

    // The chain changed under us: the task got its lock, the lock we
    // started from was released, or the task moved to another lock.
    if (!waiter)
        goto out_unlock_pi;
    if (orig_waiter && !rt_mutex_owner(orig_lock))
        goto out_unlock_pi;
    if (next_lock != waiter->lock)
        goto out_unlock_pi;

    // Cycles through wound/wait mutexes are broken by their back-off rules.
    if (waiter->ticket)
        detect_deadlock = false;

    if (top_waiter) {
        if (!task_has_pi_waiters(task))
            goto out_unlock_pi;
        if (top_waiter != task_top_pi_waiter(task)) {
            if (!detect_deadlock)
                goto out_unlock_pi;
            requeue = false;
        }
    }

    if (waiter_key_is_current(waiter, task)) {
        if (!detect_deadlock)
            goto out_unlock_pi;
        requeue = false;
    }

    lock = waiter->lock;
    if (!raw_spin_trylock(&lock->wait_lock)) {
        raw_spin_unlock_irq(&task->priority_lock);
        chain_cpu_relax();
        goto retry;
    }

    if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
        ret = (orig_waiter && orig_waiter->ticket) ? 0 : -EDEADLK;
        raw_spin_unlock(&lock->wait_lock);
        goto out_unlock_pi;
    }

    if (!requeue) {
        // Only looking for a cycle: follow the owner without changing anything.
        raw_spin_unlock(&task->priority_lock);
        put_task_struct(task);
        if (!rt_mutex_owner(lock)) {
            raw_spin_unlock_irq(&lock->wait_lock);
            return 0;
        }
        task = get_task_struct(rt_mutex_owner(lock));
        raw_spin_lock(&task->priority_lock);
        next_lock = task_blocked_on_lock(task);
        top_waiter = rt_mutex_top_waiter(lock);
        raw_spin_unlock(&task->priority_lock);
        raw_spin_unlock_irq(&lock->wait_lock);
        if (!next_lock)
            goto out_put_task;
        goto again;
    }

    prerequeue_top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue(lock, waiter);
    waiter_update_prio(waiter, task);
    rt_mutex_enqueue(lock, waiter);

    // The task cannot leave the lock while wait_lock is held.
    raw_spin_unlock(&task->priority_lock);
    put_task_struct(task);

    if (!rt_mutex_owner(lock)) {
        // Released to the old top waiter: if another waiter is now on top,
        // it must get the chance to take the lock.
        pi_lock_waiter *new_top = rt_mutex_top_waiter(lock);
        if (prerequeue_top_waiter != new_top)
            wake_up_state(new_top->task, new_top->wake_state);
        raw_spin_unlock_irq(&lock->wait_lock);
        return 0;
    }

    task = get_task_struct(rt_mutex_owner(lock));
    raw_spin_lock(&task->priority_lock);
    if (waiter == rt_mutex_top_waiter(lock)) {
        // The waiter moved to the top: it boosts the owner.
        rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
        waiter_clone_prio(waiter, task);
        rt_mutex_enqueue_pi(task, waiter);
        rt_mutex_adjust_prio(lock, task);
    } else if (prerequeue_top_waiter == waiter) {
        // The waiter left the top: the new top waiter boosts instead.
        rt_mutex_dequeue_pi(task, waiter);
        waiter = rt_mutex_top_waiter(lock);
        waiter_clone_prio(waiter, task);
        rt_mutex_enqueue_pi(task, waiter);
        rt_mutex_adjust_prio(lock, task);
    }
    next_lock = task_blocked_on_lock(task);
    top_waiter = rt_mutex_top_waiter(lock);
    raw_spin_unlock(&task->priority_lock);
    raw_spin_unlock_irq(&lock->wait_lock);

    if (!next_lock)
        goto out_put_task;
    if (!detect_deadlock && waiter != top_waiter)
        goto out_put_task;
    goto again;

out_unlock_pi:
    raw_spin_unlock_irq(&task->priority_lock);
out_put_task:
    put_task_struct(task);
    return ret;
}
