// Shared between the files of the time subsystem only.
#pragma once

#include <kovra/clockchips.h>
#include <kovra/clocksource.h>
#include <kovra/percpu.h>
#include <kovra/seqlock.h>
#include <kovra/spinlock.h>
#include <kovra/tick.h>

// Per-CPU records of the time code. The host tests run the same files with
// plain arrays, one slot per emulated CPU.
#ifdef KOVRA_HOST
#define TIME_HOST_CPUS 32
#define TIME_PER_CPU(type, name) type name[TIME_HOST_CPUS]
#define time_cpu(name, cpu) (name[cpu])
#else
#include <kovra/percpu-defs.h>
#define TIME_PER_CPU(type, name) DEFINE_PER_CPU(type, name)
#define time_cpu(name, cpu) per_cpu(name, cpu)
#endif
#define time_this_cpu(name) time_cpu(name, raw_smp_processor_id())

#define TICK_DO_TIMER_NONE TICK_TIMEKEEPING_NONE

// Counters and devices come from built-in drivers until modules exist, so a
// reference on their owner always succeeds.
struct module;
static inline bool time_module_get(module *) { return true; }
static inline void time_module_put(module *) {}

extern raw_spinlock_t jiffies_update_lock;
extern seqcount_t jiffies_update_seq;
extern raw_spinlock_t clockevent_list_lock;

clocksource *clocksource_jiffies_ptr();
// The mask holding exactly one CPU.
const cpumask *time_cpumask_of(unsigned int cpu);
void tick_install_broadcast_device(clockevent *dev, int cpu);
int tick_device_uses_broadcast(clockevent *dev, int cpu);
int tick_is_broadcast_device(clockevent *dev);
int tick_broadcast_update_freq(clockevent *dev, u32 freq);
void tick_broadcast_init();
void tick_oneshot_notify();
void tick_nohz_init();
ktime_t tick_next_period_read();
