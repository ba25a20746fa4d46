// The general-purpose mutex: the priority-inheriting mutex under its usual
// name, so every mutex holder inherits the priority of its waiters.

#include "rtmutex_common.h"

void mutex_init(struct mutex *lock)
{
    rt_mutex_base_init(lock);
}

void mutex_lock(struct mutex *lock) KOVRA_NO_TSA
{
    __rt_mutex_lock(lock, TASK_UNINTERRUPTIBLE);
}

int mutex_lock_interruptible(struct mutex *lock) KOVRA_NO_TSA
{
    return __rt_mutex_lock(lock, TASK_INTERRUPTIBLE);
}

int mutex_lock_killable(struct mutex *lock) KOVRA_NO_TSA
{
    return __rt_mutex_lock(lock, TASK_KILLABLE);
}

void mutex_lock_io(struct mutex *lock) KOVRA_NO_TSA
{
    const int token = io_schedule_prepare();
    __rt_mutex_lock(lock, TASK_UNINTERRUPTIBLE);
    io_schedule_finish(token);
}

bool mutex_trylock(struct mutex *lock) KOVRA_NO_TSA
{
    return __rt_mutex_trylock(lock);
}

void mutex_unlock(struct mutex *lock) KOVRA_NO_TSA
{
    __rt_mutex_unlock(lock);
}

bool mutex_is_locked(struct mutex *lock)
{
    return rt_mutex_base_is_locked(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) KOVRA_NO_TSA
{
    // Decrement unless that would reach 0: the common case needs no lock.
    int old = atomic_read(cnt);
    while (old != 1) {
        if (atomic_try_cmpxchg(cnt, &old, old - 1))
            return 0;
    }

    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        // Someone raised the count while we slept on the lock.
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}
