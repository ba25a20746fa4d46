// Coarse timers on the per-CPU timer wheel, expiring at a jiffies value.
#pragma once

#include <kovra/list.h>
#include <kovra/jiffies.h>
#include <kovra/types.h>

struct wheel_timer {
    hlist_node link;
    unsigned long expires;
    void (*function)(wheel_timer *);
    u32 flags;
};

#define TIMER_CPUMASK 0x0003FFFFU
#define TIMER_F_MIGRATING 0x00040000U
#define TIMER_F_DEFERRABLE 0x00080000U
#define TIMER_F_PINNED 0x00100000U
#define TIMER_F_IRQSAFE 0x00200000U
#define TIMER_INIT_FLAGS (TIMER_F_DEFERRABLE | TIMER_F_PINNED | TIMER_F_IRQSAFE)
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xFFC00000U

// Wheel geometry: 9 levels of 64 buckets, level n with granularity 8^n.
#define LVL_CLK_SHIFT 3
#define LVL_CLK_DIV (1UL << LVL_CLK_SHIFT)
#define LVL_CLK_MASK (LVL_CLK_DIV - 1)
#define LVL_BITS 6
#define LVL_SIZE (1UL << LVL_BITS)
#define LVL_MASK (LVL_SIZE - 1)
#define LVL_DEPTH 9
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)
#define LVL_SHIFT(n) ((n) * LVL_CLK_SHIFT)
#define LVL_GRAN(n) (1UL << LVL_SHIFT(n))
#define LVL_START(n) ((LVL_SIZE - 1) << (((n) - 1) * LVL_CLK_SHIFT))
#define WHEEL_TIMEOUT_CUTOFF (LVL_START(LVL_DEPTH))
#define WHEEL_TIMEOUT_MAX (WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1))
#define NEXT_TIMER_MAX_DELTA ((1UL << 30) - 1)

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), unsigned int flags,
                    const char *name, void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), #timer, nullptr)

static inline bool timer_pending(const wheel_timer *timer)
{
    return __atomic_load_n(&timer->link.pprev, __ATOMIC_RELAXED) != nullptr;
}

void add_timer(wheel_timer *timer);
int mod_timer(wheel_timer *timer, unsigned long expires);
int mod_timer_pending(wheel_timer *timer, unsigned long expires);
int timer_reduce(wheel_timer *timer, unsigned long expires);
void add_timer_on(wheel_timer *timer, int cpu);
int timer_delete(wheel_timer *timer);
int try_to_del_timer_sync(wheel_timer *timer);
int timer_delete_sync(wheel_timer *timer);
int timer_shutdown_sync(wheel_timer *timer);
int timer_shutdown(wheel_timer *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

void update_process_times(int user_tick);
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
void timer_clear_idle();
int timers_prepare_cpu(unsigned int cpu);
void init_timers();
void timers_update_nohz();

// Sleeps uninterruptibly for at least msecs milliseconds.
void msleep(unsigned int msecs);
