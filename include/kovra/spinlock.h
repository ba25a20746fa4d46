// Spinning and sleeping locks as their users see them. The raw spinlock is
// the only lock that spins; spinlock_t sleeps with priority inheritance in
// the kernel. The host tests link stand-ins with the same interface.
#pragma once

#include <kovra/compiler.h>

struct KOVRA_CAPABILITY("raw_spinlock") raw_spinlock_t {
    u32 val;
};

struct KOVRA_CAPABILITY("spinlock") spinlock_t {
    void *owner;
    raw_spinlock_t wait_lock;
    void *waiters[2];
};

struct KOVRA_CAPABILITY("mutex") mutex {
    void *owner;
    raw_spinlock_t wait_lock;
    void *waiters[2];
};

#define __RAW_SPIN_LOCK_UNLOCKED(name) {0}
#define __SPIN_LOCK_UNLOCKED(name) {nullptr, {0}, {nullptr, nullptr}}
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_MUTEX(name) struct mutex name = {nullptr, {0}, {nullptr, nullptr}}

void raw_spin_lock_init(raw_spinlock_t *lock);
void raw_spin_lock(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
bool raw_spin_trylock(raw_spinlock_t *lock) KOVRA_TRY_ACQUIRE(true, lock);
void raw_spin_unlock(raw_spinlock_t *lock) KOVRA_RELEASE(lock);
unsigned long raw_spin_lock_irqsave(raw_spinlock_t *lock) KOVRA_ACQUIRE(lock);
void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) KOVRA_RELEASE(lock);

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

void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock) KOVRA_ACQUIRE(lock);
bool mutex_trylock(struct mutex *lock) KOVRA_TRY_ACQUIRE(true, lock);
void mutex_unlock(struct mutex *lock) KOVRA_RELEASE(lock);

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
