// Context tracking: the transitions between kernel, idle, user and guest
// context that RCU needs to see from other CPUs. All of them run with
// interrupts disabled, except the wrappers that disable them themselves.
#pragma once

#include <kovra/context_tracking_state.h>
#include <kovra/tracepoint.h>

void ct_idle_enter();
void ct_idle_exit();

void __ct_user_enter(enum ctx_state state);
void __ct_user_exit(enum ctx_state state);
void ct_user_enter(enum ctx_state state);
void ct_user_exit(enum ctx_state state);
void user_enter_callable();
void user_exit_callable();

void ct_nmi_enter();
void ct_nmi_exit();
void ct_irq_enter();
void ct_irq_exit();
void ct_irq_enter_irqson();
void ct_irq_exit_irqson();

void ct_cpu_track_user(int cpu);

// Trace events of the user transitions on tracked CPUs (probe argument: 0).
DECLARE_TRACEPOINT(user_enter);
DECLARE_TRACEPOINT(user_exit);

// The entry code's forms: interrupts are already off.
static inline void user_exit_irqoff()
{
    if (static_branch_unlikely(&context_tracking_key))
        __ct_user_exit(CT_STATE_USER);
}

static inline void user_enter_irqoff()
{
    if (static_branch_unlikely(&context_tracking_key))
        __ct_user_enter(CT_STATE_USER);
}
