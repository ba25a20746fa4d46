// A read-mostly semaphore: while no writer has been around for a grace
// period, readers only touch their CPU's counter. A writer switches readers
// to the slow path through an rcu_sync, blocks new readers and waits for the
// counters to drain.
#pragma once

#include <kovra/percpu.h>
#include <kovra/preempt.h>
#include <kovra/rcu_sync.h>
#include <kovra/wait.h>

struct percpu_rwsem {
    rcu_sync rss;
    // Per-CPU; the sum is the number of readers inside. One CPU's count may
    // wrap below zero when a reader left on another CPU than it entered.
    unsigned int *read_count;
    // Where the one writer that got `block` waits for the readers to drain.
    task_struct *writer;
    waitqueue_head waiters;
    int block; // 1 while a writer owns the semaphore or waits for readers
};

int __percpu_init_rwsem(percpu_rwsem *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(percpu_rwsem *sem);

bool __percpu_down_read(percpu_rwsem *sem, bool try_);
void percpu_down_write(percpu_rwsem *sem);
void percpu_up_write(percpu_rwsem *sem);
bool percpu_is_read_locked(percpu_rwsem *sem);
void percpu_rwsem_wake_writer(percpu_rwsem *sem);

// Preemption stays off between the counter update and the check, so the
// slow path undoes an increment on the CPU that made it.
static inline bool percpu_down_read_internal(percpu_rwsem *sem, bool try_)
{
    bool ret = true;
    preempt_disable();
    if (likely(rcu_sync_is_idle(&sem->rss)))
        __atomic_fetch_add(this_cpu_ptr(sem->read_count), 1U, __ATOMIC_RELAXED);
    else
        ret = __percpu_down_read(sem, try_);
    preempt_enable();
    return ret;
}

static inline void percpu_down_read(percpu_rwsem *sem)
{
    percpu_down_read_internal(sem, false);
}

static inline bool percpu_down_read_trylock(percpu_rwsem *sem)
{
    return percpu_down_read_internal(sem, true);
}

static inline void percpu_up_read(percpu_rwsem *sem)
{
    preempt_disable();
    if (likely(rcu_sync_is_idle(&sem->rss))) {
        __atomic_fetch_sub(this_cpu_ptr(sem->read_count), 1U, __ATOMIC_RELAXED);
    } else {
        // The critical section is done before the writer can see the drop.
        smp_mb();
        __atomic_fetch_sub(this_cpu_ptr(sem->read_count), 1U, __ATOMIC_RELAXED);
        percpu_rwsem_wake_writer(sem);
    }
    preempt_enable();
}
