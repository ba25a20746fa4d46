// The reader-writer semaphore: the reader-writer base of the sleeping
// reader-writer spinlock, with ordinary sleep states (signals honoured where
// asked), the mutex flavour of the lock core for its writers, and no RCU or
// migration side effects.
#pragma once

#include <kovra/compiler.h>
#include <kovra/spinlock_types.h>

struct KOVRA_CAPABILITY("rwsem") rwsem {
    rwbase_rt rwbase;
};

#define __RWSEM_INITIALIZER(name) {{static_cast<int>(READER_BIAS), __RT_MUTEX_BASE_INITIALIZER(name)}}
#define DECLARE_RWSEM(name) struct rwsem name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rwsem *sem, const char *name, void *key);
static inline void init_rwsem(struct rwsem *sem)
{
    __init_rwsem(sem, nullptr, nullptr);
}

void down_read(struct rwsem *sem) KOVRA_TSA(acquire_shared_capability(sem));
int down_read_interruptible(struct rwsem *sem) KOVRA_TSA(try_acquire_shared_capability(0, sem));
int down_read_killable(struct rwsem *sem) KOVRA_TSA(try_acquire_shared_capability(0, sem));
int down_read_trylock(struct rwsem *sem) KOVRA_TSA(try_acquire_shared_capability(1, sem));
void up_read(struct rwsem *sem) KOVRA_TSA(release_shared_capability(sem));

void down_write(struct rwsem *sem) KOVRA_ACQUIRE(sem);
int down_write_killable(struct rwsem *sem) KOVRA_TRY_ACQUIRE(0, sem);
int down_write_trylock(struct rwsem *sem) KOVRA_TRY_ACQUIRE(1, sem);
void up_write(struct rwsem *sem) KOVRA_RELEASE(sem);
// The writer stays inside as a reader; waiting readers may enter with it.
void downgrade_write(struct rwsem *sem) KOVRA_RELEASE(sem) KOVRA_TSA(acquire_shared_capability(sem));
