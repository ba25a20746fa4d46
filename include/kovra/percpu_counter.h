// Approximate 64-bit counters: each CPU accumulates a small delta and folds
// it into the shared count only when it reaches the batch size.
#pragma once

#include <kovra/gfp.h>
#include <kovra/list.h>
#include <kovra/percpu.h>
#include <kovra/spinlock.h>

struct percpu_counter {
    raw_spinlock_t lock;
    s64 count;
    list_head list; // in the list of all counters, for CPU hot-plug
    s32 *counters;  // per-CPU deltas
};

extern int counter_batch_size;

int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp);
void percpu_counter_destroy(percpu_counter *fbc);
void percpu_counter_set(percpu_counter *fbc, s64 amount);
void percpu_counter_sync(percpu_counter *fbc);
void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter *fbc);
int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch);

// CPU hot-plug steps "lib/percpu_cnt:online" and "lib/percpu_cnt:dead", and
// the start-up step that registers them and computes the first batch.
int percpu_counter_cpu_online(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
int percpu_counter_startup();

static inline int percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp)
{
    return __percpu_counter_init(fbc, amount, gfp);
}

static inline void percpu_counter_add(percpu_counter *fbc, s64 amount)
{
    percpu_counter_add_batch(fbc, amount, counter_batch_size);
}

static inline void percpu_counter_inc(percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

static inline s64 percpu_counter_read(percpu_counter *fbc)
{
    return __atomic_load_n(&fbc->count, __ATOMIC_RELAXED);
}

static inline s64 percpu_counter_sum(percpu_counter *fbc)
{
    return __percpu_counter_sum(fbc);
}

static inline int percpu_counter_compare(percpu_counter *fbc, s64 rhs)
{
    return __percpu_counter_compare(fbc, rhs, counter_batch_size);
}
