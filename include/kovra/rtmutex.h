// The priority-inheriting mutex and the records of a task waiting on any lock
// of the priority-inheriting core.
#pragma once

#include <kovra/compiler.h>
#include <kovra/spinlock_types.h>

struct hrtimer_sleeper;
struct task_struct;
struct ww_ticket;

// One ordering key of a waiter: the lock keeps one copy, the owner another,
// because each is rewritten only while unlinked from its own tree.
struct waiter_key {
    rbtree_node entry;
    int prio;
    u64 deadline;
};

// Lives on the waiting task's stack (or the futex code's frame).
struct pi_lock_waiter {
    waiter_key lock_key;
    waiter_key owner_key;
    task_struct *task;
    rt_mutex_base *lock;
    unsigned int wake_state;
    ww_ticket *ticket;
};

struct KOVRA_CAPABILITY("rt_mutex") rt_mutex : rt_mutex_base {};

#define __RT_MUTEX_INITIALIZER(name) {__RT_MUTEX_BASE_INITIALIZER(name)}
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

extern int max_lock_depth;

void rt_mutex_base_init(rt_mutex_base *lock);
void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key);
static inline void rt_mutex_init(struct rt_mutex *lock) { __rt_mutex_init(lock, nullptr, nullptr); }

static inline bool rt_mutex_base_is_locked(const rt_mutex_base *lock)
{
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != 0;
}

void rt_mutex_lock(struct rt_mutex *lock) KOVRA_ACQUIRE(lock);
int rt_mutex_lock_interruptible(struct rt_mutex *lock) KOVRA_TRY_ACQUIRE(0, lock);
int rt_mutex_lock_killable(struct rt_mutex *lock) KOVRA_TRY_ACQUIRE(0, lock);
int rt_mutex_trylock(struct rt_mutex *lock) KOVRA_TRY_ACQUIRE(1, lock);
void rt_mutex_unlock(struct rt_mutex *lock) KOVRA_RELEASE(lock);

// Proxy operations for the priority-inheriting futexes: the waiter record is
// the caller's, and the block always runs full deadlock detection.
void rt_mutex_init_waiter(pi_lock_waiter *waiter);
void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex_base *lock);
int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *task)
    KOVRA_REQUIRES(lock->wait_lock);
int rt_mutex_start_proxy_lock(rt_mutex_base *lock, pi_lock_waiter *waiter, task_struct *task);
// Waits until the lock is handed over, a signal arrives or the optional
// sleeper expires; on an error the waiter stays queued for the clean-up.
int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *timeout, pi_lock_waiter *waiter);
bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, pi_lock_waiter *waiter);
int rt_mutex_futex_trylock(rt_mutex_base *lock);
// Hands the lock to the top waiter, if any; never sleeps.
void rt_mutex_futex_unlock(rt_mutex_base *lock);

// The scheduler calls this after changing the priority of a task that may be
// blocked on a lock.
void rt_mutex_adjust_pi(task_struct *task);
