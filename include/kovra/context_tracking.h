// Context tracking: the transitions between kernel, idle, user and guest
// context that RCU needs to see from other CPUs. All of them run with
// interrupts disabled, except the wrappers that disable them themselves.
#pragma once

#include <kovra/context_tracking_state.h>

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
