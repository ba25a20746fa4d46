// Internals of the priority-inheriting lock core, shared by the lock types
// built on it and by the chain walk.
#pragma once

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/rtmutex.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>
#include <kovra/ww_mutex.h>

#include "lock_events.h"

struct hrtimer_sleeper;

// The core serves two flavours: the sleeping spinlock lets ordinary tasks
// steal a lock from an equal waiter, the mutex family never does.
enum rt_lock_flavour {
    RT_FLAVOUR_MUTEX,
    RT_FLAVOUR_SPINLOCK,
};

enum rtmutex_chainwalk {
    RT_MUTEX_MIN_CHAINWALK,
    RT_MUTEX_FULL_CHAINWALK,
};

// Wake-ups collected under wait_lock and done after it is released; a task
// waiting in the rtlock state needs the special wake state, so it gets a slot
// of its own.
struct rt_wake_q_head {
    wake_q_head head;
    task_struct *rtlock_task;
};

#define DEFINE_RT_WAKE_Q(name) rt_wake_q_head name = {WAKE_Q_HEAD_INITIALIZER(name.head), nullptr}

// The waiter behind a node of a lock's tree or of an owner's tree.
static __always_inline pi_lock_waiter *lock_key_waiter(rbtree_node *n)
{
    return container_of(container_of(n, &waiter_key::entry), &pi_lock_waiter::lock_key);
}

static __always_inline pi_lock_waiter *owner_key_waiter(rbtree_node *n)
{
    return container_of(container_of(n, &waiter_key::entry), &pi_lock_waiter::owner_key);
}

static __always_inline task_struct *rt_mutex_owner(const rt_mutex_base *lock)
{
    const unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    return reinterpret_cast<task_struct *>(owner & ~RT_MUTEX_HAS_WAITERS);
}

static __always_inline bool rt_mutex_has_waiters(rt_mutex_base *lock) KOVRA_REQUIRES(lock->wait_lock)
{
    return !RB_EMPTY_ROOT(&lock->waiters.rb_root);
}

// The most important waiter, or null. A waiter queued on another lock means
// the tree is corrupt: nothing sane can follow.
static inline pi_lock_waiter *rt_mutex_top_waiter(rt_mutex_base *lock) KOVRA_REQUIRES(lock->wait_lock)
{
    rbtree_node *leftmost = rb_first_cached(&lock->waiters);
    if (!leftmost)
        return nullptr;
    pi_lock_waiter *w = lock_key_waiter(leftmost);
    BUG_ON(w->lock != lock);
    return w;
}

static inline bool rt_mutex_waiter_is_top_waiter(rt_mutex_base *lock, pi_lock_waiter *waiter)
    KOVRA_REQUIRES(lock->wait_lock)
{
    rbtree_node *leftmost = rb_first_cached(&lock->waiters);
    return leftmost && lock_key_waiter(leftmost) == waiter;
}

static inline bool task_has_pi_waiters(task_struct *p) KOVRA_REQUIRES(p->priority_lock)
{
    return !RB_EMPTY_ROOT(&p->pi_waiters.rb_root);
}

static inline pi_lock_waiter *task_top_pi_waiter(task_struct *p) KOVRA_REQUIRES(p->priority_lock)
{
    rbtree_node *leftmost = rb_first_cached(&p->pi_waiters);
    return leftmost ? owner_key_waiter(leftmost) : nullptr;
}

static inline void rt_mutex_init_rtlock_waiter(pi_lock_waiter *waiter)
{
    rt_mutex_init_waiter(waiter);
    waiter->wake_state = TASK_RTLOCK_WAIT;
}

// Owner word transitions. Acquire on every store that makes a task the owner,
// release on every store that gives the lock up.
static __always_inline bool rt_mutex_cmpxchg_acquire(rt_mutex_base *lock, task_struct *old, task_struct *n)
{
    unsigned long o = reinterpret_cast<unsigned long>(old);
    return __atomic_compare_exchange_n(&lock->owner, &o, reinterpret_cast<unsigned long>(n), false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static __always_inline bool rt_mutex_cmpxchg_release(rt_mutex_base *lock, task_struct *old, task_struct *n)
{
    unsigned long o = reinterpret_cast<unsigned long>(old);
    return __atomic_compare_exchange_n(&lock->owner, &o, reinterpret_cast<unsigned long>(n), false,
                                       __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// Fast paths: one compare-and-exchange each way when nobody waits.
int rt_mutex_slowlock(rt_mutex_base *lock, ww_ticket *ticket, unsigned int state);
int rt_mutex_slowtrylock(rt_mutex_base *lock, rt_lock_flavour flavour = RT_FLAVOUR_MUTEX);
void rt_mutex_slowunlock(rt_mutex_base *lock);

static __always_inline int __rt_mutex_lock(rt_mutex_base *lock, unsigned int state)
{
    if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current)))
        return 0;
    return rt_mutex_slowlock(lock, nullptr, state);
}

static __always_inline int __rt_mutex_trylock(rt_mutex_base *lock)
{
    if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current)))
        return 1;
    return rt_mutex_slowtrylock(lock);
}

static __always_inline void __rt_mutex_unlock(rt_mutex_base *lock)
{
    if (likely(rt_mutex_cmpxchg_release(lock, current, nullptr)))
        return;
    rt_mutex_slowunlock(lock);
}

// Lock core (rtmutex.cpp).
int try_to_take_rt_mutex(rt_mutex_base *lock, task_struct *task, pi_lock_waiter *waiter,
                         rt_lock_flavour flavour = RT_FLAVOUR_MUTEX) KOVRA_REQUIRES(lock->wait_lock);
int __rt_mutex_slowlock_locked(rt_mutex_base *lock, ww_ticket *ticket, unsigned int state)
    KOVRA_REQUIRES(lock->wait_lock);
int rt_mutex_slowlock_block(rt_mutex_base *lock, ww_ticket *ticket, unsigned int state,
                            hrtimer_sleeper *timeout, pi_lock_waiter *waiter) KOVRA_REQUIRES(lock->wait_lock);
int __rt_mutex_slowtrylock(rt_mutex_base *lock, rt_lock_flavour flavour = RT_FLAVOUR_MUTEX)
    KOVRA_REQUIRES(lock->wait_lock);
void mark_wakeup_next_waiter(rt_wake_q_head *wqh, rt_mutex_base *lock) KOVRA_REQUIRES(lock->wait_lock);
void rt_mutex_postunlock(rt_wake_q_head *wqh);
void rt_mutex_wake_q_add_task(rt_wake_q_head *wqh, task_struct *task, unsigned int wake_state);
void fixup_rt_mutex_waiters(rt_mutex_base *lock, bool acquire_lock) KOVRA_REQUIRES(lock->wait_lock);
bool rtmutex_spin_on_owner(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *owner);
void rt_mutex_adjust_prio(rt_mutex_base *lock, task_struct *p)
    KOVRA_REQUIRES(lock->wait_lock, p->priority_lock);

// Waiter order (rtmutex.cpp).
void waiter_update_prio(pi_lock_waiter *waiter, task_struct *task);
void waiter_clone_prio(pi_lock_waiter *waiter, task_struct *task);
bool rt_waiter_node_less(const waiter_key *left, const waiter_key *right);
bool rt_waiter_node_equal(const waiter_key *left, const waiter_key *right);
bool rt_mutex_steal(const waiter_key *candidate, const waiter_key *top, rt_lock_flavour flavour);
void rt_mutex_enqueue(rt_mutex_base *lock, pi_lock_waiter *waiter) KOVRA_REQUIRES(lock->wait_lock);
void rt_mutex_dequeue(rt_mutex_base *lock, pi_lock_waiter *waiter) KOVRA_REQUIRES(lock->wait_lock);
void rt_mutex_enqueue_pi(task_struct *task, pi_lock_waiter *waiter) KOVRA_REQUIRES(task->priority_lock);
void rt_mutex_dequeue_pi(task_struct *task, pi_lock_waiter *waiter) KOVRA_REQUIRES(task->priority_lock);
int __waiter_prio(task_struct *task);

// Chain walk (rtmutex_chain.cpp). These may drop and retake wait_lock.
int task_blocks_on_rt_mutex(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *task,
                            ww_ticket *ticket, enum rtmutex_chainwalk chwalk)
    KOVRA_REQUIRES(lock->wait_lock);
void remove_waiter(rt_mutex_base *lock, pi_lock_waiter *waiter) KOVRA_REQUIRES(lock->wait_lock);
int rt_mutex_adjust_prio_chain(task_struct *task, enum rtmutex_chainwalk chwalk,
                               rt_mutex_base *orig_lock, rt_mutex_base *next_lock,
                               pi_lock_waiter *orig_waiter, task_struct *top_task);

// Operations for the priority-inheriting futexes under the caller's
// wait_lock (rtmutex_api.cpp); a true result from the unlock means the
// caller must run rt_mutex_postunlock once its locks are dropped.
int __rt_mutex_futex_trylock(rt_mutex_base *lock) KOVRA_REQUIRES(lock->wait_lock);
bool __rt_mutex_futex_unlock(rt_mutex_base *lock, rt_wake_q_head *wqh) KOVRA_REQUIRES(lock->wait_lock);

// Wound/wait hooks of the slow path (ww_mutex.cpp), all under wait_lock.
void ww_mutex_check_waiters(rt_mutex_base *lock, ww_ticket *ticket) KOVRA_REQUIRES(lock->wait_lock);
void ww_mutex_lock_acquired(rt_mutex_base *lock, ww_ticket *ticket) KOVRA_REQUIRES(lock->wait_lock);
int ww_mutex_add_waiter(rt_mutex_base *lock, pi_lock_waiter *waiter, ww_ticket *ticket)
    KOVRA_REQUIRES(lock->wait_lock);
int ww_mutex_check_kill(rt_mutex_base *lock, pi_lock_waiter *waiter, ww_ticket *ticket)
    KOVRA_REQUIRES(lock->wait_lock);

// The reader-writer base under both reader-writer lock kinds; each kind
// takes and releases the lock core in its own flavour around these.
static inline void rwbase_init(rwbase_rt *rwb)
{
    __atomic_store_n(&rwb->readers, static_cast<int>(READER_BIAS), __ATOMIC_RELAXED);
    rt_mutex_base_init(&rwb->rtmutex);
}

// Readers enter by incrementing while the bias says no writer is around.
static inline bool rwbase_read_trylock(rwbase_rt *rwb)
{
    int r = __atomic_load_n(&rwb->readers, __ATOMIC_RELAXED);
    while (r < 0) {
        if (__atomic_compare_exchange_n(&rwb->readers, &r, r + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// A reader leaving; the last one wakes the writer waiting to take the lock,
// in the state that writer sleeps in.
void rwbase_read_unlock_wake(rwbase_rt *rwb, unsigned int wake_state);
// With the lock core held: removes the bias and, when no reader is inside,
// the writer is in. Otherwise the bias is back and the caller releases the
// core.
bool rwbase_write_try_enter(rwbase_rt *rwb);
// A writer leaving, before it releases the core: the bias returns, plus the
// caller as a reader when it downgrades (readers_delta).
void rwbase_write_leave(rwbase_rt *rwb, int readers_delta);

// Sleeping spinlock flavour (spinlock_rt.cpp).
void rtlock_slowlock_locked(rt_mutex_base *lock) KOVRA_REQUIRES(lock->wait_lock);

