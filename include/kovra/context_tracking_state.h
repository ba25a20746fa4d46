// Per-CPU context and the RCU watching counter: the low two bits of the
// state word name the context, the rest count every entry into and exit
// from an extended quiescent state (bit 2 set: RCU watches this CPU).
#pragma once

#include <kovra/atomic.h>
#include <kovra/percpu-defs.h>
#include <kovra/percpu.h>
#include <kovra/static_key.h>

enum ctx_state {
    CT_STATE_DISABLED = -1,
    CT_STATE_KERNEL = 0,
    CT_STATE_IDLE = 1,
    CT_STATE_USER = 2,
    CT_STATE_GUEST = 3,
    CT_STATE_MAX = 4,
};

#define CT_STATE_MASK (CT_STATE_MAX - 1)
#define CT_RCU_WATCHING 0x4
#define CT_RCU_WATCHING_MASK (~CT_STATE_MASK)

// The interrupt nesting while the CPU runs process-level kernel code.
#define CT_NESTING_IRQ_NONIDLE ((0x7fffffffffffffffL / 2) + 1)

struct context_tracking {
    bool active;
    int recursion;
    atomic_t state;
    long nesting;
    long nmi_nesting;
};

DECLARE_PER_CPU(struct context_tracking, context_tracking);
DECLARE_STATIC_KEY_FALSE(context_tracking_key);

static inline int ct_state_cpu(int cpu)
{
    return atomic_read(&per_cpu_ptr(&context_tracking, cpu)->state) & CT_STATE_MASK;
}

// The watching counter as other CPUs sample it.
static inline int ct_rcu_watching_cpu_acquire(int cpu)
{
    return atomic_read_acquire(&per_cpu_ptr(&context_tracking, cpu)->state) & CT_RCU_WATCHING_MASK;
}

// Interrupts or preemption already off.
static inline bool rcu_is_watching_curr_cpu()
{
    return atomic_read(&this_cpu_ptr(&context_tracking)->state) & CT_RCU_WATCHING;
}
