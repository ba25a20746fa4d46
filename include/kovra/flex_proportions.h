// Each event type's share of recent events, where older events weigh less:
// every new period halves the weight of all earlier ones. Local counters are
// aged lazily, when next used, by comparing their period with the global one.
#pragma once

#include <kovra/gfp.h>
#include <kovra/percpu_counter.h>
#include <kovra/spinlock.h>

// Fractions are reported against a base of 1 << FPROP_FRAC_SHIFT.
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
    // Decayed total of all events; starts at 1 so no denominator is 0.
    percpu_counter events;
    unsigned int period;
    // Odd while a period change is being published; readers of the
    // (period, events) pair retry when it moved under them.
    unsigned int sequence;
};

int fprop_global_init(fprop_global *p, gfp_t gfp);
void fprop_global_destroy(fprop_global *p);
bool fprop_new_period(fprop_global *p, unsigned int periods);

// For rare events: a plain counter.
struct fprop_local_single {
    unsigned long events;
    unsigned int period;
    raw_spinlock_t lock; // serialises aging
};

int fprop_local_init_single(fprop_local_single *pl);
void fprop_local_destroy_single(fprop_local_single *pl);
void __fprop_inc_single(fprop_global *p, fprop_local_single *pl);
void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator);

// For frequent events: a per-CPU counter.
struct fprop_local_percpu {
    percpu_counter events;
    unsigned int period;
    raw_spinlock_t lock; // serialises aging
};

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu *pl);
void __fprop_add_percpu(fprop_global *p, fprop_local_percpu *pl, long nr);
void __fprop_add_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac, long nr);
void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);
