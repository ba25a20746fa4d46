// The per-CPU reader-writer semaphore: readers count on their own CPU while
// the rcu_sync is idle; a writer makes them take `block` into account, then
// waits for the sum of the counters to reach zero.

#include <kovra/percpu-rwsem.h>

#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/sched.h>

#include "lock_events.h"

namespace {

// Marks a queued reader; exclusive entries without it are writers.
constexpr unsigned int WQ_FLAG_CUSTOM = 0x08;

// Preemption disabled: the increment and its undo happen on one CPU.
bool __percpu_down_read_trylock(percpu_rwsem *sem)
{
    unsigned int *count = this_cpu_ptr(sem->read_count);
    __atomic_fetch_add(count, 1U, __ATOMIC_RELAXED);
    // Pairs with the writer's exchange of `block` before it sums the
    // counters: either it sees this increment or this reader sees `block`.
    smp_mb();
    if (likely(!__atomic_load_n(&sem->block, __ATOMIC_ACQUIRE)))
        return true;
    __atomic_fetch_sub(count, 1U, __ATOMIC_RELAXED);
    // The writer may be summing right now and have counted us.
    percpu_rwsem_wake_writer(sem);
    return false;
}

bool __percpu_down_write_trylock(percpu_rwsem *sem)
{
    if (READ_ONCE(sem->block))
        return false;
    return __atomic_exchange_n(&sem->block, 1, __ATOMIC_SEQ_CST) == 0;
}

bool __percpu_rwsem_trylock(percpu_rwsem *sem, bool reader)
{
    if (!reader)
        return __percpu_down_write_trylock(sem);
    preempt_disable();
    const bool ret = __percpu_down_read_trylock(sem);
    preempt_enable();
    return ret;
}

// Run by the waker for each queued entry in order: admit every reader that
// gets in, and at most one writer. An entry that cannot get in ends the walk.
int percpu_rwsem_wake_function(wait_entry *wq_entry, unsigned int, int, void *key)
{
    const bool reader = wq_entry->flags & WQ_FLAG_CUSTOM;
    percpu_rwsem *sem = static_cast<percpu_rwsem *>(key);
    if (!__percpu_rwsem_trylock(sem, reader))
        return 1;

    task_struct *p = get_task_struct(static_cast<task_struct *>(wq_entry->private_));
    list_del_init(&wq_entry->entry);
    // The waiter may return (and its entry go) as soon as it sees this.
    __atomic_store_n(&wq_entry->private_, nullptr, __ATOMIC_RELEASE);
    wake_up_process(p);
    put_task_struct(p);
    return !reader;
}

void percpu_rwsem_wait(percpu_rwsem *sem, bool reader) KOVRA_NO_TSA
{
    wait_entry wq_entry;
    init_waitqueue_entry(&wq_entry, current);
    wq_entry.func = percpu_rwsem_wake_function;

    spin_lock(&sem->waiters.lock);
    // Tried under the queue's lock so that an up_write cannot slip between
    // the failed attempt and the queuing.
    const bool wait = !__percpu_rwsem_trylock(sem, reader);
    if (wait) {
        wq_entry.flags |= WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_CUSTOM : 0);
        list_add_tail(&wq_entry.entry, &sem->waiters.head);
    }
    spin_unlock(&sem->waiters.lock);

    while (wait) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!__atomic_load_n(&wq_entry.private_, __ATOMIC_ACQUIRE))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

unsigned int per_cpu_sum(unsigned int *counts)
{
    unsigned int sum = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(*per_cpu_ptr(counts, cpu));
    return sum;
}

} // namespace

int __percpu_init_rwsem(percpu_rwsem *sem, const char *, void *)
{
    sem->read_count = alloc_percpu(unsigned int);
    if (unlikely(!sem->read_count))
        return -ENOMEM;
    rcu_sync_init(&sem->rss);
    sem->writer = nullptr;
    init_waitqueue_head(&sem->waiters);
    sem->block = 0;
    return 0;
}

void percpu_free_rwsem(percpu_rwsem *sem)
{
    if (!sem->read_count)
        return;
    rcu_sync_dtor(&sem->rss);
    free_percpu(sem->read_count);
    sem->read_count = nullptr;
}

void percpu_rwsem_wake_writer(percpu_rwsem *sem)
{
    // Pairs with the writer setting its state before it sums the counters.
    smp_mb();
    rcu_read_guard rcu;
    if (task_struct *w = READ_ONCE(sem->writer))
        wake_up_process(w);
}

bool __percpu_down_read(percpu_rwsem *sem, bool try_)
{
    if (likely(__percpu_down_read_trylock(sem)))
        return true;
    if (try_)
        return false;

    trace_contention_begin(sem, LCB_F_PERCPU | LCB_F_READ);
    preempt_enable();
    percpu_rwsem_wait(sem, true);
    preempt_disable();
    trace_contention_end(sem, 0);
    return true;
}

void percpu_down_write(percpu_rwsem *sem)
{
    trace_contention_begin(sem, LCB_F_PERCPU | LCB_F_WRITE);
    // From here on readers look at `block`; this may wait a grace period.
    rcu_sync_enter(&sem->rss);
    if (!__percpu_down_write_trylock(sem))
        percpu_rwsem_wait(sem, false);

    // Readers admitted before `block` was set still have to leave.
    __atomic_store_n(&sem->writer, current, __ATOMIC_RELEASE);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (per_cpu_sum(sem->read_count) == 0)
            break;
        schedule();
    }
    smp_mb();
    WRITE_ONCE(sem->writer, nullptr);
    __set_current_state(TASK_RUNNING);
    trace_contention_end(sem, 0);
}

void percpu_up_write(percpu_rwsem *sem)
{
    __atomic_store_n(&sem->block, 0, __ATOMIC_RELEASE);
    __wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
    // Readers return to the fast path only a grace period later.
    rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(percpu_rwsem *sem)
{
    return per_cpu_sum(sem->read_count) && !READ_ONCE(sem->block);
}
