// CPU states and start-up.
#pragma once

#include <kovra/cpuhotplug.h>

struct task_struct;

void set_cpu_online(unsigned int cpu, bool online);
void boot_cpu_init();
void setup_nr_cpu_ids();

// Bring-up of the non-boot CPUs, in hot-plug state order.
int cpu_up(unsigned int cpu);
void bringup_nonboot_cpus(unsigned int setup_max_cpus);
// On the starting CPU: the per-CPU "starting" callbacks.
void notify_cpu_starting(unsigned int cpu);

// The CPU hot-plug lock: readers keep the set of online CPUs as it is;
// bring-up holds it for writing.
void cpus_read_lock();
void cpus_read_unlock();
void cpus_write_lock();
void cpus_write_unlock();
void lockdep_assert_cpus_held();

// True with "mitigations=off": speculation mitigations stay off.
bool cpu_mitigations_off();

// Architecture side.
void smp_init_cpus();
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
int __cpu_up(unsigned int cpu, task_struct *idle);
bool cpus_are_stuck_in_kernel();

// Per-CPU idle tasks (kernel/smpboot.cpp).
void idle_threads_init();
task_struct *idle_thread_get(unsigned int cpu);

// Per-CPU start-up hooks of the subsystems bring-up walks.
int gic_starting_cpu(unsigned int cpu);
int arch_timer_starting_cpu(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int smpcfd_prepare_cpu(unsigned int cpu);
