// Host stand-ins for the kernel services library code calls: locks on host
// threads, string copies and the kernel log. Allocation is in alloc_host.cpp.

#include "kernel_env.h"

#include <kovra/rcupdate.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/printk.h>
#include <kovra/vsprintf.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

void spin_wait(u32 *word)
{
    u32 expected = 0;
    while (!__atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        std::this_thread::yield();
    }
}

void spin_release(u32 *word)
{
    __atomic_store_n(word, 0, __ATOMIC_RELEASE);
}

} // namespace

void raw_spin_lock_init(raw_spinlock_t *lock) { lock->val = 0; }
void raw_spin_lock(raw_spinlock_t *lock) KOVRA_NO_TSA { spin_wait(&lock->val); }
bool raw_spin_trylock(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    u32 expected = 0;
    return __atomic_compare_exchange_n(&lock->val, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
void raw_spin_unlock(raw_spinlock_t *lock) KOVRA_NO_TSA { spin_release(&lock->val); }
unsigned long raw_spin_lock_irqsave(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    raw_spin_lock(lock);
    return 0;
}
void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long) KOVRA_NO_TSA { raw_spin_unlock(lock); }

void spin_lock_init(spinlock_t *lock) { lock->wait_lock.val = 0; }
void spin_lock(spinlock_t *lock) KOVRA_NO_TSA { spin_wait(&lock->wait_lock.val); }
bool spin_trylock(spinlock_t *lock) KOVRA_NO_TSA { return raw_spin_trylock(&lock->wait_lock); }
void spin_unlock(spinlock_t *lock) KOVRA_NO_TSA { spin_release(&lock->wait_lock.val); }

void mutex_init(struct mutex *lock) { lock->wait_lock.val = 0; }
void mutex_lock(struct mutex *lock) KOVRA_NO_TSA { spin_wait(&lock->wait_lock.val); }
bool mutex_trylock(struct mutex *lock) KOVRA_NO_TSA { return raw_spin_trylock(&lock->wait_lock); }
void mutex_unlock(struct mutex *lock) KOVRA_NO_TSA { spin_release(&lock->wait_lock.val); }


// The host has no read-only image: every constant string is copied.
const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    const size_t len = std::strlen(s) + 1;
    char *p = static_cast<char *>(kmalloc(len, gfp));
    if (p)
        std::memcpy(p, s, len);
    return p;
}

void kfree_const(const void *p)
{
    kfree(p);
}

namespace {
std::mutex log_lock;
std::string log_text;
} // namespace

int vprintk(const char *fmt, va_list args)
{
    char text[1024];
    const int len = kovra_libc::vscnprintf(text, sizeof(text), fmt, args);
    std::lock_guard<std::mutex> g(log_lock);
    log_text.append(text, len);
    return len;
}

extern "C" int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

std::string kovra_take_log()
{
    std::lock_guard<std::mutex> g(log_lock);
    std::string s;
    s.swap(log_text);
    return s;
}

// Code pinned to its CPU stays there on the host anyway; the scheduler
// stand-in (sched_host.cpp) replaces these where tasks are modelled.
__attribute__((weak)) void migrate_disable() {}
__attribute__((weak)) void migrate_enable() {}
