// The priority-inheriting lock core: the owner word, the waiter tree, taking
// the lock in the slow path, blocking, and handing it to the next waiter.

#include "rtmutex_common.h"

#include <kovra/hrtimer.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>

#ifndef KOVRA_HOST
#include <asm/io.h>
#endif

namespace {

using key_tree = rb_tree_of<waiter_key, &waiter_key::entry>;

inline void lock_cpu_relax()
{
#ifdef KOVRA_HOST
    __builtin_ia32_pause();
#else
    cpu_relax();
#endif
}

inline bool dl_prio(int prio)
{
    return prio < 0;
}

inline bool rt_or_dl_prio(int prio)
{
    return prio < MAX_RT_PRIO;
}

// The key a task would queue with right now.
inline waiter_key task_to_waiter_key(task_struct *task)
{
    waiter_key k;
    RB_CLEAR_NODE(&k.entry);
    k.prio = __waiter_prio(task);
    k.deadline = READ_ONCE(task->deadline.deadline);
    return k;
}

// Bit 0 keeps every fast path out while a slow path decides who owns the
// lock; the full barrier orders it before the reads of the waiter tree.
inline void mark_rt_mutex_waiters(rt_mutex_base *lock)
{
    unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&lock->owner, &owner, owner | RT_MUTEX_HAS_WAITERS, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    smp_mb();
}

inline void rt_mutex_set_owner(rt_mutex_base *lock, task_struct *owner) KOVRA_REQUIRES(lock->wait_lock)
{
    unsigned long val = reinterpret_cast<unsigned long>(owner);
    if (rt_mutex_has_waiters(lock))
        val |= RT_MUTEX_HAS_WAITERS;
    __atomic_exchange_n(&lock->owner, val, __ATOMIC_ACQUIRE);
}

// The release of an uncontended lock in the slow path: give up wait_lock
// first, then try to clear the word. A waiter that set bit 0 meanwhile makes
// the exchange fail, and the caller retries with the waiter visible.
inline bool unlock_rt_mutex_safe(rt_mutex_base *lock, unsigned long flags) KOVRA_RELEASE(lock->wait_lock)
{
    task_struct *owner = rt_mutex_owner(lock);
    __atomic_store_n(&lock->owner, reinterpret_cast<unsigned long>(owner), __ATOMIC_RELAXED);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return rt_mutex_cmpxchg_release(lock, owner, nullptr);
}

// Lockless peek used only by the spinning top waiter: a stale answer costs
// one more round, never correctness.
inline bool rt_mutex_waiter_is_top_waiter_lockless(rt_mutex_base *lock, pi_lock_waiter *waiter) KOVRA_NO_TSA
{
    rbtree_node *leftmost = READ_ONCE(lock->waiters.rb_leftmost);
    return leftmost && lock_key_waiter(leftmost) == waiter;
}

// A deadlock nobody asked to be told about: the task could only spin or
// corrupt the lock, so it stays asleep for good and says so once.
[[noreturn]] void rt_mutex_park_deadlocked(rt_mutex_base *lock) KOVRA_REQUIRES(lock->wait_lock) KOVRA_NO_TSA
{
    raw_spin_unlock_irq(&lock->wait_lock);
    WARN(1, "rtmutex deadlock detected\n");
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
}

} // namespace

int __waiter_prio(task_struct *task)
{
    const int prio = READ_ONCE(task->prio);
    return rt_or_dl_prio(prio) ? prio : DEFAULT_PRIO;
}

void waiter_update_prio(pi_lock_waiter *waiter, task_struct *task)
{
    waiter->lock_key.prio = __waiter_prio(task);
    waiter->lock_key.deadline = task->deadline.deadline;
}

void waiter_clone_prio(pi_lock_waiter *waiter, task_struct *)
{
    waiter->owner_key.prio = waiter->lock_key.prio;
    waiter->owner_key.deadline = waiter->lock_key.deadline;
}

bool rt_waiter_node_less(const waiter_key *left, const waiter_key *right)
{
    if (left->prio < right->prio)
        return true;
    // Deadlines wrap: compare their signed distance.
    if (dl_prio(left->prio))
        return static_cast<s64>(left->deadline - right->deadline) < 0;
    return false;
}

bool rt_waiter_node_equal(const waiter_key *left, const waiter_key *right)
{
    if (left->prio != right->prio)
        return false;
    if (dl_prio(left->prio))
        return left->deadline == right->deadline;
    return true;
}

bool rt_mutex_steal(const waiter_key *candidate, const waiter_key *top, rt_lock_flavour flavour)
{
    if (candidate == top || rt_waiter_node_less(candidate, top))
        return true;
    // Ordinary tasks may overtake an equal waiter on a sleeping spinlock: it
    // saves a sleep and a wake-up, and ordinary tasks promise no order.
    // Real-time and deadline waiters keep their place.
    if (flavour != RT_FLAVOUR_SPINLOCK || rt_or_dl_prio(candidate->prio))
        return false;
    return rt_waiter_node_equal(candidate, top);
}

void rt_mutex_enqueue(rt_mutex_base *lock, pi_lock_waiter *waiter)
{
    key_tree::add_cached(&waiter->lock_key, &lock->waiters,
                         [](const waiter_key &a, const waiter_key &b) { return rt_waiter_node_less(&a, &b); });
}

void rt_mutex_dequeue(rt_mutex_base *lock, pi_lock_waiter *waiter)
{
    if (RB_EMPTY_NODE(&waiter->lock_key.entry))
        return;
    rb_erase_cached(&waiter->lock_key.entry, &lock->waiters);
    RB_CLEAR_NODE(&waiter->lock_key.entry);
}

void rt_mutex_enqueue_pi(task_struct *task, pi_lock_waiter *waiter)
{
    key_tree::add_cached(&waiter->owner_key, &task->pi_waiters,
                         [](const waiter_key &a, const waiter_key &b) { return rt_waiter_node_less(&a, &b); });
}

void rt_mutex_dequeue_pi(task_struct *task, pi_lock_waiter *waiter)
{
    if (RB_EMPTY_NODE(&waiter->owner_key.entry))
        return;
    rb_erase_cached(&waiter->owner_key.entry, &task->pi_waiters);
    RB_CLEAR_NODE(&waiter->owner_key.entry);
}

void rt_mutex_adjust_prio(rt_mutex_base *, task_struct *p)
{
    task_struct *pi_task = nullptr;
    if (task_has_pi_waiters(p))
        pi_task = task_top_pi_waiter(p)->task;
    rt_mutex_setprio(p, pi_task);
}

void rt_mutex_base_init(rt_mutex_base *lock) KOVRA_NO_TSA
{
    raw_spin_lock_init(&lock->wait_lock);
    lock->waiters = RB_ROOT_CACHED;
    __atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
}

void rt_mutex_init_waiter(pi_lock_waiter *waiter)
{
    RB_CLEAR_NODE(&waiter->lock_key.entry);
    RB_CLEAR_NODE(&waiter->owner_key.entry);
    waiter->lock_key.prio = waiter->owner_key.prio = 0;
    waiter->lock_key.deadline = waiter->owner_key.deadline = 0;
    waiter->task = nullptr;
    waiter->lock = nullptr;
    waiter->wake_state = TASK_NORMAL;
    waiter->ticket = nullptr;
}

int try_to_take_rt_mutex(rt_mutex_base *lock, task_struct *task, pi_lock_waiter *waiter,
                         rt_lock_flavour flavour)
{
    mark_rt_mutex_waiters(lock);
    if (rt_mutex_owner(lock))
        return 0;

    if (waiter) {
        pi_lock_waiter *top = rt_mutex_top_waiter(lock);
        if (waiter != top && !rt_mutex_steal(&waiter->lock_key, &top->lock_key, flavour))
            return 0;
        rt_mutex_dequeue(lock, waiter);
    } else if (rt_mutex_has_waiters(lock)) {
        // An unqueued task competes with the key it would queue with; the
        // top waiter stays queued either way.
        const waiter_key k = task_to_waiter_key(task);
        if (!rt_mutex_steal(&k, &rt_mutex_top_waiter(lock)->lock_key, flavour))
            return 0;
    } else {
        // No waiter: nobody to inherit from, no bookkeeping.
        rt_mutex_set_owner(lock, task);
        return 1;
    }

    raw_spin_lock(&task->priority_lock);
    task->pi_waiting_on = nullptr;
    if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
    raw_spin_unlock(&task->priority_lock);

    rt_mutex_set_owner(lock, task);
    return 1;
}

// try-to-take sets bit 0 unconditionally; a lock left without waiters must
// not keep sending its owner into the slow release.
void fixup_rt_mutex_waiters(rt_mutex_base *lock, bool acquire_lock)
{
    if (rt_mutex_has_waiters(lock))
        return;
    const unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    if (!(owner & RT_MUTEX_HAS_WAITERS))
        return;
    if (acquire_lock)
        __atomic_exchange_n(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_ACQUIRE);
    else
        __atomic_store_n(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// Spin while the owner runs: it will likely release soon, and a sleep and
// wake-up cost more. Returns false when the caller should sleep instead.
bool rtmutex_spin_on_owner(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *owner)
{
    bool res = true;
    rcu_read_guard rcu;
    for (;;) {
        // The owner changed: retry the take without sleeping.
        if (owner != rt_mutex_owner(lock))
            break;
        // Wounded while spinning: back to the kill check. The owner may
        // itself be spinning on a lock this waiter holds, and neither would
        // ever stop.
        if (waiter->ticket && READ_ONCE(waiter->ticket->wounded))
            break;
        barrier();
        // The owner is still this task, so it cannot have been freed inside
        // the read-side section.
        if (!READ_ONCE(owner->on_cpu) || need_resched() ||
            !rt_mutex_waiter_is_top_waiter_lockless(lock, waiter)) {
            res = false;
            break;
        }
        lock_cpu_relax();
    }
    return res;
}

int rt_mutex_slowlock_block(rt_mutex_base *lock, ww_ticket *ticket, unsigned int state,
                            hrtimer_sleeper *timeout, pi_lock_waiter *waiter)
{
    int ret = 0;
    for (;;) {
        if (try_to_take_rt_mutex(lock, current, waiter))
            break;
        // The sleeper's timer clears its task when it fires.
        if (timeout && !READ_ONCE(timeout->task)) {
            ret = -ETIMEDOUT;
            break;
        }
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        if (ticket) {
            ret = ww_mutex_check_kill(lock, waiter, ticket);
            if (ret)
                break;
        }

        task_struct *owner = rt_mutex_waiter_is_top_waiter(lock, waiter) ? rt_mutex_owner(lock) : nullptr;
        raw_spin_unlock_irq(&lock->wait_lock);
        if (!owner || !rtmutex_spin_on_owner(lock, waiter, owner))
            schedule();
        raw_spin_lock_irq(&lock->wait_lock);
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

int __rt_mutex_slowlock_locked(rt_mutex_base *lock, ww_ticket *ticket, unsigned int state)
{
    pi_lock_waiter waiter;
    rt_mutex_init_waiter(&waiter);
    waiter.ticket = ticket;

    if (try_to_take_rt_mutex(lock, current, nullptr)) {
        if (ticket) {
            ww_mutex_check_waiters(lock, ticket);
            ww_mutex_lock_acquired(lock, ticket);
        }
        return 0;
    }

    set_current_state(state);
    trace_contention_begin(lock, LCB_F_RT);

    int ret = task_blocks_on_rt_mutex(lock, &waiter, current, ticket, RT_MUTEX_MIN_CHAINWALK);
    if (likely(!ret))
        ret = rt_mutex_slowlock_block(lock, ticket, state, nullptr, &waiter);

    if (likely(!ret) && ticket) {
        // In wait-die mode the waiters behind were judged when they queued.
        if (!ticket->is_wait_die)
            ww_mutex_check_waiters(lock, ticket);
        ww_mutex_lock_acquired(lock, ticket);
    } else if (unlikely(ret)) {
        __set_current_state(TASK_RUNNING);
        remove_waiter(lock, &waiter);
        // The walk ran without detection; only a cycle can end here.
        if (ret == -EDEADLK && !waiter.ticket)
            rt_mutex_park_deadlocked(lock);
    }

    fixup_rt_mutex_waiters(lock, true);
    trace_contention_end(lock, ret);
    return ret;
}

int rt_mutex_slowlock(rt_mutex_base *lock, ww_ticket *ticket, unsigned int state)
{
    const unsigned long flags = raw_spin_lock_irqsave(&lock->wait_lock);
    const int ret = __rt_mutex_slowlock_locked(lock, ticket, state);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

int __rt_mutex_slowtrylock(rt_mutex_base *lock, rt_lock_flavour flavour)
{
    const int ret = try_to_take_rt_mutex(lock, current, nullptr, flavour);
    fixup_rt_mutex_waiters(lock, true);
    return ret;
}

int rt_mutex_slowtrylock(rt_mutex_base *lock, rt_lock_flavour flavour)
{
    // An owned lock cannot be taken; don't contend for wait_lock to learn it.
    if (rt_mutex_owner(lock))
        return 0;
    const unsigned long flags = raw_spin_lock_irqsave(&lock->wait_lock);
    const int ret = __rt_mutex_slowtrylock(lock, flavour);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

void rt_mutex_wake_q_add_task(rt_wake_q_head *wqh, task_struct *task, unsigned int wake_state)
{
    if (wake_state == TASK_RTLOCK_WAIT) {
        WARN_ON_ONCE(wqh->rtlock_task);
        wqh->rtlock_task = get_task_struct(task);
    } else {
        wake_q_add(&wqh->head, task);
    }
}

void mark_wakeup_next_waiter(rt_wake_q_head *wqh, rt_mutex_base *lock)
{
    task_struct *me = current;
    raw_spin_lock(&me->priority_lock);
    pi_lock_waiter *waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue_pi(me, waiter);
    rt_mutex_adjust_prio(lock, me);

    // Owner gone, waiters present: the woken waiter takes the lock itself,
    // and nobody less important can take it first because every acquirer
    // passes try-to-take.
    __atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);

    // The deboosted task must not be preempted before the waiter is woken.
    preempt_disable();
    rt_mutex_wake_q_add_task(wqh, waiter->task, waiter->wake_state);
    raw_spin_unlock(&me->priority_lock);
}

void rt_mutex_postunlock(rt_wake_q_head *wqh)
{
    if (wqh->rtlock_task) {
        wake_up_state(wqh->rtlock_task, TASK_RTLOCK_WAIT);
        put_task_struct(wqh->rtlock_task);
        wqh->rtlock_task = nullptr;
    }
    if (!wake_q_empty(&wqh->head))
        wake_up_q(&wqh->head);
    preempt_enable();
}

void rt_mutex_slowunlock(rt_mutex_base *lock) KOVRA_NO_TSA
{
    DEFINE_RT_WAKE_Q(wqh);
    unsigned long flags = raw_spin_lock_irqsave(&lock->wait_lock);
    while (!rt_mutex_has_waiters(lock)) {
        if (unlock_rt_mutex_safe(lock, flags))
            return;
        flags = raw_spin_lock_irqsave(&lock->wait_lock);
    }
    mark_wakeup_next_waiter(&wqh, lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    rt_mutex_postunlock(&wqh);
}

void rwbase_read_unlock_wake(rwbase_rt *rwb, unsigned int wake_state) KOVRA_NO_TSA
{
    // Only a writer that removed the bias and waits can see the count reach 0.
    if (__atomic_sub_fetch(&rwb->readers, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    rt_mutex_base *rtm = &rwb->rtmutex;
    DEFINE_RT_WAKE_Q(wqh);
    raw_spin_lock_irq(&rtm->wait_lock);
    if (task_struct *owner = rt_mutex_owner(rtm))
        rt_mutex_wake_q_add_task(&wqh, owner, wake_state);
    preempt_disable();
    raw_spin_unlock_irq(&rtm->wait_lock);
    rt_mutex_postunlock(&wqh);
}

bool rwbase_write_try_enter(rwbase_rt *rwb) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    __atomic_fetch_sub(&rwb->readers, static_cast<int>(READER_BIAS), __ATOMIC_RELAXED);
    const unsigned long flags = raw_spin_lock_irqsave(&rtm->wait_lock);
    const bool entered = __atomic_load_n(&rwb->readers, __ATOMIC_ACQUIRE) == 0;
    if (entered)
        __atomic_store_n(&rwb->readers, static_cast<int>(WRITER_BIAS), __ATOMIC_RELAXED);
    else
        __atomic_fetch_add(&rwb->readers, static_cast<int>(READER_BIAS), __ATOMIC_RELEASE);
    raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
    return entered;
}

void rwbase_write_leave(rwbase_rt *rwb, int readers_delta) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    const unsigned long flags = raw_spin_lock_irqsave(&rtm->wait_lock);
    __atomic_fetch_add(&rwb->readers, readers_delta, __ATOMIC_RELEASE);
    raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
}
