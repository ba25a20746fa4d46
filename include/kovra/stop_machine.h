// CPU stopper threads: each CPU's "migration/N" runs short, non-sleeping
// functions ahead of every other task on its CPU, alone or while every
// online CPU is held in a spin with interrupts masked (stop-machine).
#pragma once

#include <kovra/cpumask.h>
#include <kovra/list.h>

struct task_struct;
struct cpu_stop_done;

typedef int (*cpu_stop_fn_t)(void *arg);

// One queued call; owned by the caller, who keeps it alive until it ran.
struct cpu_stop_request {
    list_head list;
    cpu_stop_fn_t fn;
    unsigned long caller;
    void *arg;
    cpu_stop_done *done;
};

// Runs fn(arg) on `cpu`'s stopper and waits: its result, or -ENOENT when the
// CPU's stopper does not take work (CPU down or going down).
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
// Queues fn(arg) in the caller's buffer without waiting; false if the
// stopper does not take work.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_request *work_buf);
// Runs fn(arg) on cpu1 while cpu2 spins with interrupts masked.
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
// Stop-machine over the SMT siblings of `cpu`, each running fn; the caller
// holds the hot-plug lock.
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data);

// Runs fn(data) on every CPU of `cpus` (on the first online CPU when none is
// given) while all online CPUs spin with interrupts masked; returns the
// function's result, the last non-zero one when several CPUs run it.
int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
// The same with the hot-plug lock already held by the caller.
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
// The same from a CPU that is coming up and is not active yet.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus);

// Hot-plug: the stopper stops or starts taking work and parks or unparks.
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);

// Logs the function a stopper thread is running, when `task` is one.
void print_stop_info(const char *log_lvl, task_struct *task);

extern "C" int cpu_stop_init();
