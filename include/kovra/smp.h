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
struct cpumask;
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu(smp_call_func_t func, void *info, bool wait);
// Every other online CPU through an interrupt and back, waited for.
void kick_all_cpus_sync();
int smpcfd_prepare_cpu(unsigned int cpu);
extern unsigned int setup_max_cpus;
void smp_init();
void smp_send_stop();
[[noreturn]] void panic_smp_self_stop();
void arch_send_call_function_ipi_mask(const cpumask *mask);
