// The counting semaphore. Waiters queue first-in first-out; `up` hands a unit
// to the oldest waiter directly, so a newcomer can never take it first.

#include <kovra/semaphore.h>

#include <kovra/errno.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>

#include "lock_events.h"

namespace {

struct semaphore_waiter {
    list_head list;
    task_struct *task;
    bool up;
};

int ___down_common(struct semaphore *sem, unsigned int state, long timeout) KOVRA_REQUIRES(sem->lock)
    KOVRA_NO_TSA
{
    semaphore_waiter waiter;
    waiter.task = current;
    waiter.up = false;
    list_add_tail(&waiter.list, &sem->wait_list);

    for (;;) {
        if (signal_pending_state(state, current)) {
            list_del(&waiter.list);
            return -EINTR;
        }
        if (unlikely(timeout <= 0)) {
            list_del(&waiter.list);
            return -ETIME;
        }
        __set_current_state(state);
        raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->lock);
        // Checked before the signal and the timeout: a unit `up` gave us is
        // ours whatever else happened meanwhile.
        if (waiter.up)
            return 0;
    }
}

int __down_common(struct semaphore *sem, unsigned int state, long timeout) KOVRA_REQUIRES(sem->lock)
{
    trace_contention_begin(sem, 0);
    const int ret = ___down_common(sem, state, timeout);
    trace_contention_end(sem, ret);
    return ret;
}

int down_common(struct semaphore *sem, unsigned int state, long timeout) KOVRA_NO_TSA
{
    const unsigned long flags = raw_spin_lock_irqsave(&sem->lock);
    int ret = 0;
    if (likely(sem->count > 0))
        sem->count--;
    else
        ret = __down_common(sem, state, timeout);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

} // namespace

void sema_init(struct semaphore *sem, unsigned int val) KOVRA_NO_TSA
{
    raw_spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem)
{
    down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem)
{
    return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem)
{
    return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore *sem, long timeout)
{
    return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem) KOVRA_NO_TSA
{
    const unsigned long flags = raw_spin_lock_irqsave(&sem->lock);
    const int count = static_cast<int>(sem->count) - 1;
    if (likely(count >= 0))
        sem->count = static_cast<unsigned int>(count);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return count < 0;
}

void up(struct semaphore *sem) KOVRA_NO_TSA
{
    DEFINE_WAKE_Q(wake_q);
    const unsigned long flags = raw_spin_lock_irqsave(&sem->lock);
    if (likely(list_empty(&sem->wait_list))) {
        sem->count++;
    } else {
        semaphore_waiter *waiter = container_of(sem->wait_list.next, &semaphore_waiter::list);
        list_del(&waiter->list);
        waiter->up = true;
        wake_q_add(&wake_q, waiter->task);
    }
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    if (!wake_q_empty(&wake_q))
        wake_up_q(&wake_q);
}
