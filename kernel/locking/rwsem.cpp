// The reader-writer semaphore on the reader-writer base: readers count in
// `readers` while the bias is there; a writer holds the base's lock core for
// its whole section and waits for the readers already inside to leave.

#include <kovra/rwsem.h>

#include "rtmutex_common.h"

namespace {

// Once a writer removed the bias every new reader queues behind it on the
// lock core, so a stream of readers cannot starve it.
int rwbase_read_lock_slowpath(rwbase_rt *rwb, unsigned int state) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    raw_spin_lock_irq(&rtm->wait_lock);
    trace_contention_begin(rwb, LCB_F_RT | LCB_F_READ);
    const int ret = __rt_mutex_slowlock_locked(rtm, nullptr, state);
    if (ret) {
        raw_spin_unlock_irq(&rtm->wait_lock);
        trace_contention_end(rwb, ret);
        return ret;
    }
    __atomic_fetch_add(&rwb->readers, 1, __ATOMIC_RELAXED);
    raw_spin_unlock_irq(&rtm->wait_lock);
    __rt_mutex_unlock(rtm);
    trace_contention_end(rwb, 0);
    return 0;
}

int rwbase_read_lock(rwbase_rt *rwb, unsigned int state)
{
    if (rwbase_read_trylock(rwb))
        return 0;
    return rwbase_read_lock_slowpath(rwb, state);
}

void rwbase_read_unlock(rwbase_rt *rwb)
{
    rwbase_read_unlock_wake(rwb, TASK_NORMAL);
}

// Gives the writer's hold back: the bias returns (plus the caller as a reader
// when downgrading) before the lock core lets the next writer or reader in.
void rwbase_write_release(rwbase_rt *rwb, int readers_delta) KOVRA_NO_TSA
{
    rwbase_write_leave(rwb, readers_delta);
    __rt_mutex_unlock(&rwb->rtmutex);
}

// A writer that gives up while readers are inside puts the bias back, so the
// readers' count is as if it had never come.
int rwbase_write_abort(rwbase_rt *rwb, unsigned long flags) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    __set_current_state(TASK_RUNNING);
    __atomic_fetch_add(&rwb->readers, static_cast<int>(READER_BIAS), __ATOMIC_RELEASE);
    raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
    __rt_mutex_unlock(rtm);
    trace_contention_end(rwb, -EINTR);
    return -EINTR;
}

int rwbase_write_lock(rwbase_rt *rwb, unsigned int state) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    if (!rt_mutex_cmpxchg_acquire(rtm, nullptr, current)) {
        const unsigned long flags = raw_spin_lock_irqsave(&rtm->wait_lock);
        const int ret = __rt_mutex_slowlock_locked(rtm, nullptr, state);
        raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
        if (ret)
            return -EINTR;
    }
    __atomic_fetch_sub(&rwb->readers, static_cast<int>(READER_BIAS), __ATOMIC_RELAXED);

    unsigned long flags = raw_spin_lock_irqsave(&rtm->wait_lock);
    if (__atomic_load_n(&rwb->readers, __ATOMIC_ACQUIRE) != 0) {
        set_current_state(state);
        trace_contention_begin(rwb, LCB_F_RT | LCB_F_WRITE);
        for (;;) {
            if (signal_pending_state(state, current))
                return rwbase_write_abort(rwb, flags);
            if (__atomic_load_n(&rwb->readers, __ATOMIC_ACQUIRE) == 0)
                break;
            // The last reader wakes us under wait_lock, after our state is set.
            raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
            schedule();
            flags = raw_spin_lock_irqsave(&rtm->wait_lock);
            set_current_state(state);
        }
        __set_current_state(TASK_RUNNING);
        trace_contention_end(rwb, 0);
    }
    __atomic_store_n(&rwb->readers, static_cast<int>(WRITER_BIAS), __ATOMIC_RELAXED);
    raw_spin_unlock_irqrestore(&rtm->wait_lock, flags);
    return 0;
}

int rwbase_write_trylock(rwbase_rt *rwb) KOVRA_NO_TSA
{
    rt_mutex_base *rtm = &rwb->rtmutex;
    if (!__rt_mutex_trylock(rtm))
        return 0;
    if (rwbase_write_try_enter(rwb))
        return 1;
    __rt_mutex_unlock(rtm);
    return 0;
}

} // namespace

void __init_rwsem(struct rwsem *sem, const char *, void *)
{
    rwbase_init(&sem->rwbase);
}

void down_read(struct rwsem *sem) KOVRA_NO_TSA
{
    rwbase_read_lock(&sem->rwbase, TASK_UNINTERRUPTIBLE);
}

int down_read_interruptible(struct rwsem *sem) KOVRA_NO_TSA
{
    return rwbase_read_lock(&sem->rwbase, TASK_INTERRUPTIBLE);
}

int down_read_killable(struct rwsem *sem) KOVRA_NO_TSA
{
    return rwbase_read_lock(&sem->rwbase, TASK_KILLABLE);
}

int down_read_trylock(struct rwsem *sem) KOVRA_NO_TSA
{
    return rwbase_read_trylock(&sem->rwbase);
}

void up_read(struct rwsem *sem) KOVRA_NO_TSA
{
    rwbase_read_unlock(&sem->rwbase);
}

void down_write(struct rwsem *sem) KOVRA_NO_TSA
{
    rwbase_write_lock(&sem->rwbase, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(struct rwsem *sem) KOVRA_NO_TSA
{
    return rwbase_write_lock(&sem->rwbase, TASK_KILLABLE);
}

int down_write_trylock(struct rwsem *sem) KOVRA_NO_TSA
{
    return rwbase_write_trylock(&sem->rwbase);
}

void up_write(struct rwsem *sem) KOVRA_NO_TSA
{
    rwbase_write_release(&sem->rwbase, static_cast<int>(READER_BIAS - WRITER_BIAS));
}

void downgrade_write(struct rwsem *sem) KOVRA_NO_TSA
{
    rwbase_write_release(&sem->rwbase, static_cast<int>(READER_BIAS - WRITER_BIAS + 1));
}
