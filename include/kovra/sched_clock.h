// Nanoseconds since boot from a fast counter, callable from any context.
#pragma once

#include <kovra/types.h>

u64 sched_clock();
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
void generic_sched_clock_init();
int sched_clock_suspend();
void sched_clock_resume();

struct clock_read_data {
    u64 epoch_ns;
    u64 epoch_cyc;
    u64 counter_mask;
    u64 (*read_counter)();
    u32 mult;
    u32 shift;
};
clock_read_data *sched_clock_read_begin(unsigned int *seq);
bool sched_clock_read_retry(unsigned int seq);

// The time stamp of log records and per-CPU time accounting.
static inline u64 local_clock() { return sched_clock(); }
