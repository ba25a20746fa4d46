// The counting semaphore: no owner and no priority inheritance; `up` may be
// called by any task and from interrupt context, and hands its unit straight
// to the oldest waiter.
#pragma once

#include <kovra/list.h>
#include <kovra/spinlock_types.h>

struct semaphore {
    raw_spinlock_t lock;
    unsigned int count KOVRA_GUARDED_BY(lock);
    list_head wait_list KOVRA_GUARDED_BY(lock);
};

#define __SEMAPHORE_INITIALIZER(name, n) {__RAW_SPIN_LOCK_UNLOCKED(name), (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

void sema_init(struct semaphore *sem, unsigned int val);

void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
// 0 when a unit was taken, 1 when none was available.
int down_trylock(struct semaphore *sem);
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
