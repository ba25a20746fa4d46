// Spinning and sleeping locks as their users see them. The raw spinlock is
// the only lock that spins; spinlock_t sleeps with priority inheritance in
// the kernel. The host tests link stand-ins with the same interface.
#pragma once

#include <kovra/compiler.h>
#include <kovra/atomic.h>

#include <kovra/spinlock_types.h>

#define __SPIN_LOCK_UNLOCKED(name) {__RT_MUTEX_BASE_INITIALIZER(name)}
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define __MUTEX_INITIALIZER(name) {__RT_MUTEX_BASE_INITIALIZER(name)}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
#define __RW_LOCK_UNLOCKED(name) {{static_cast<int>(READER_BIAS), __RT_MUTEX_BASE_INITIALIZER(name)}}
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)

// Raw spinlock entry points. Every form but the bottom-half ones holds
// preemption off for the whole critical section.
void _raw_spin_lock(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
int _raw_spin_trylock(raw_spinlock_t *lock) KOVRA_TRY_ACQUIRE(1, lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock) KOVRA_TRY_ACQUIRE(1, lock);
void _raw_spin_unlock(raw_spinlock_t *lock) KOVRA_RELEASE(lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock) KOVRA_RELEASE(lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) KOVRA_RELEASE(lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) KOVRA_RELEASE(lock);
void queued_spin_lock_slowpath(raw_spinlock_t *lock, u32 val);

static inline void raw_spin_lock_irq(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock) KOVRA_NO_TSA
{
    _raw_spin_lock_irq(lock);
}
static inline void raw_spin_unlock_irq(raw_spinlock_t *lock) KOVRA_RELEASE(lock) KOVRA_NO_TSA
{
    _raw_spin_unlock_irq(lock);
}

static inline bool raw_spin_is_locked(const raw_spinlock_t *lock)
{
    return __atomic_load_n(&lock->val, __ATOMIC_RELAXED) != 0;
}

void raw_spin_lock_init(raw_spinlock_t *lock);
void raw_spin_lock(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
bool raw_spin_trylock(raw_spinlock_t *lock) KOVRA_TRY_ACQUIRE(true, lock);
void raw_spin_unlock(raw_spinlock_t *lock) KOVRA_RELEASE(lock);
unsigned long raw_spin_lock_irqsave(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) KOVRA_RELEASE(lock);

// The sleeping spinlock: priority-inheriting, holder preemptible but pinned
// to its CPU and inside an RCU read-side section.
void rt_spin_lock(spinlock_t *lock) KOVRA_ACQUIRE(lock);
void rt_spin_unlock(spinlock_t *lock) KOVRA_RELEASE(lock);
int rt_spin_trylock(spinlock_t *lock) KOVRA_TRY_ACQUIRE(1, lock);
int rt_spin_trylock_bh(spinlock_t *lock) KOVRA_TRY_ACQUIRE(1, lock);
void rt_spin_lock_unlock(spinlock_t *lock) KOVRA_EXCLUDES(lock);

void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock) KOVRA_ACQUIRE(lock);
bool spin_trylock(spinlock_t *lock) KOVRA_TRY_ACQUIRE(true, lock);
void spin_unlock(spinlock_t *lock) KOVRA_RELEASE(lock);
// In this kernel a spinlock_t holder is preemptible and interrupts run in
// threads, so the irq and bh forms only take the lock.
static inline void spin_lock_irq(spinlock_t *lock) KOVRA_ACQUIRE(lock) KOVRA_NO_TSA { spin_lock(lock); }
static inline void spin_unlock_irq(spinlock_t *lock) KOVRA_RELEASE(lock) KOVRA_NO_TSA { spin_unlock(lock); }
static inline void spin_lock_bh(spinlock_t *lock) KOVRA_ACQUIRE(lock) KOVRA_NO_TSA { spin_lock(lock); }
static inline void spin_unlock_bh(spinlock_t *lock) KOVRA_RELEASE(lock) KOVRA_NO_TSA { spin_unlock(lock); }
static inline unsigned long spin_lock_irqsave(spinlock_t *lock) KOVRA_ACQUIRE(lock) KOVRA_NO_TSA
{
    spin_lock(lock);
    return 0;
}
static inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long) KOVRA_RELEASE(lock) KOVRA_NO_TSA
{
    spin_unlock(lock);
}

void rwlock_init(rwlock_t *rwlock);
void rt_read_lock(rwlock_t *rwlock) KOVRA_TSA(acquire_shared_capability(rwlock));
int rt_read_trylock(rwlock_t *rwlock) KOVRA_TSA(try_acquire_shared_capability(1, rwlock));
void rt_read_unlock(rwlock_t *rwlock) KOVRA_TSA(release_shared_capability(rwlock));
void rt_write_lock(rwlock_t *rwlock) KOVRA_ACQUIRE(rwlock);
int rt_write_trylock(rwlock_t *rwlock) KOVRA_TRY_ACQUIRE(1, rwlock);
void rt_write_unlock(rwlock_t *rwlock) KOVRA_RELEASE(rwlock);
static inline void read_lock(rwlock_t *l) KOVRA_TSA(acquire_shared_capability(l)) KOVRA_NO_TSA { rt_read_lock(l); }
static inline void read_unlock(rwlock_t *l) KOVRA_TSA(release_shared_capability(l)) KOVRA_NO_TSA { rt_read_unlock(l); }
static inline void write_lock(rwlock_t *l) KOVRA_ACQUIRE(l) KOVRA_NO_TSA { rt_write_lock(l); }
static inline void write_unlock(rwlock_t *l) KOVRA_RELEASE(l) KOVRA_NO_TSA { rt_write_unlock(l); }

void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock) KOVRA_ACQUIRE(lock);
bool mutex_trylock(struct mutex *lock) KOVRA_TRY_ACQUIRE(true, lock);
void mutex_unlock(struct mutex *lock) KOVRA_RELEASE(lock);
// 0 or -EINTR; on -EINTR the lock is not held.
int mutex_lock_interruptible(struct mutex *lock) KOVRA_TRY_ACQUIRE(0, lock);
int mutex_lock_killable(struct mutex *lock) KOVRA_TRY_ACQUIRE(0, lock);
bool mutex_is_locked(struct mutex *lock);
// The wait counts as waiting for I/O.
void mutex_lock_io(struct mutex *lock) KOVRA_ACQUIRE(lock);
// Decrements the counter; takes the lock only when the counter drops to 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) KOVRA_TRY_ACQUIRE(1, lock);

// Scoped guards: the lock is released on every path out of the scope.
template <typename L, void (*Lock)(L *), void (*Unlock)(L *)>
class KOVRA_SCOPED_CAPABILITY lock_guard {
public:
    explicit lock_guard(L *l) KOVRA_ACQUIRE(l) : l_(l) { Lock(l_); }
    ~lock_guard() KOVRA_RELEASE() { Unlock(l_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    L *l_;
};

using spin_guard = lock_guard<spinlock_t, spin_lock, spin_unlock>;
using raw_spin_guard = lock_guard<raw_spinlock_t, raw_spin_lock, raw_spin_unlock>;
using mutex_guard = lock_guard<struct mutex, mutex_lock, mutex_unlock>;
