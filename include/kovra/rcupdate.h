// Read-copy update: readers run without locks; writers publish new versions
// with rcu_assign_pointer and free old ones after a grace period.
#pragma once

#include <kovra/atomic.h>
#include <kovra/compiler.h>

// Two-word record embedded in an object queued for freeing after a grace
// period.
struct rcu_callback {
    rcu_callback *next;
    void (*func)(rcu_callback *head);
};

void __rcu_read_lock();
void __rcu_read_unlock();
static inline void rcu_read_lock() { __rcu_read_lock(); }
static inline void rcu_read_unlock() { __rcu_read_unlock(); }
void call_rcu(rcu_callback *head, void (*func)(rcu_callback *head));
void synchronize_rcu();
void rcu_barrier();
bool rcu_read_lock_held();

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

class rcu_read_guard {
public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard &) = delete;
    rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};
