// Reference counts kept per CPU while the object lives and folded into one
// atomic count (under a large bias, after an RCU grace period) once its
// owner starts tearing it down.
#pragma once

#include <kovra/atomic.h>
#include <kovra/gfp.h>
#include <kovra/percpu.h>
#include <kovra/rcupdate.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(percpu_ref *);

// Low bits of the count pointer word.
enum {
    __PERCPU_REF_ATOMIC = 1u << 0,
    __PERCPU_REF_DEAD = 1u << 1,
    __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
    __PERCPU_REF_FLAG_BITS = 2,
};

// Initialisation flags.
enum {
    PERCPU_REF_INIT_ATOMIC = 1u << 0,
    PERCPU_REF_INIT_DEAD = 1u << 1,
    PERCPU_REF_ALLOW_REINIT = 1u << 2,
};

#define PERCPU_COUNT_BIAS (1ul << 63)

struct percpu_ref_state {
    atomic_long_t count;
    percpu_ref_func_t *release;
    percpu_ref_func_t *confirm_switch; // set exactly while going atomic
    bool force_atomic : 1;
    bool allow_reinit : 1;
    rcu_callback rcu;
    percpu_ref *ref;
};

struct percpu_ref {
    // Per-CPU counters' address, or the folded count << 2 after exit; the
    // low two bits are the mode flags above.
    unsigned long percpu_count_ptr;
    percpu_ref_state *data;
};

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill);
bool percpu_ref_is_zero(percpu_ref *ref);
void percpu_ref_resurrect(percpu_ref *ref);
void percpu_ref_reinit(percpu_ref *ref);

static inline void percpu_ref_kill(percpu_ref *ref)
{
    percpu_ref_kill_and_confirm(ref, nullptr);
}

static inline bool percpu_ref_is_dying(percpu_ref *ref)
{
    return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD;
}

// The per-CPU counters when the ref is in per-CPU mode. The caller is in an
// RCU read section, which keeps the switch to atomic mode from completing.
static inline bool __ref_is_percpu(percpu_ref *ref, unsigned long **percpu_countp)
{
    const unsigned long p = READ_ONCE(ref->percpu_count_ptr);
    if (unlikely(p & __PERCPU_REF_ATOMIC_DEAD))
        return false;
    *percpu_countp = reinterpret_cast<unsigned long *>(p);
    return true;
}

// The local counter is touched only by its own CPU, but the relaxed atomic
// keeps an interrupted update whole at no cost worth noting.
static inline void __percpu_ref_local_add(unsigned long *percpu_count, unsigned long nr)
{
    get_cpu();
    __atomic_fetch_add(this_cpu_ptr(percpu_count), nr, __ATOMIC_RELAXED);
    put_cpu();
}

static inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;
    rcu_read_guard g;
    if (__ref_is_percpu(ref, &percpu_count))
        __percpu_ref_local_add(percpu_count, nr);
    else
        atomic_long_add(static_cast<long>(nr), &ref->data->count);
}

static inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

static inline bool percpu_ref_tryget_many(percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;
    rcu_read_guard g;
    if (__ref_is_percpu(ref, &percpu_count)) {
        __percpu_ref_local_add(percpu_count, nr);
        return true;
    }
    long c = atomic_long_read(&ref->data->count);
    while (c && !atomic_long_try_cmpxchg(&ref->data->count, &c, c + static_cast<long>(nr)))
        ;
    return c != 0;
}

static inline bool percpu_ref_tryget(percpu_ref *ref) { return percpu_ref_tryget_many(ref, 1); }

static inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
    unsigned long *percpu_count;
    rcu_read_guard g;
    if (__ref_is_percpu(ref, &percpu_count)) {
        __percpu_ref_local_add(percpu_count, 1);
        return true;
    }
    if (READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)
        return false;
    long c = atomic_long_read(&ref->data->count);
    while (c && !atomic_long_try_cmpxchg(&ref->data->count, &c, c + 1))
        ;
    return c != 0;
}

static inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;
    rcu_read_guard g;
    if (__ref_is_percpu(ref, &percpu_count))
        __percpu_ref_local_add(percpu_count, -nr);
    else if (unlikely(atomic_long_sub_return(static_cast<long>(nr), &ref->data->count) == 0))
        ref->data->release(ref);
}

static inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }
