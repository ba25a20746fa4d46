// Cross-CPU function calls and inter-processor interrupts.
#pragma once

#include <kovra/percpu.h>

typedef void (*smp_call_func_t)(void *info);

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
void generic_smp_call_function_interrupt();
void smp_send_reschedule(int cpu);
void arch_send_call_function_single_ipi(int cpu);
void set_smp_ipi_range(int ipi_base, int n);
void call_function_init();
