// Per-CPU hot-plug threads: one kernel thread per CPU for a subsystem, alive
// while the CPU is usable and parked while it is not.
#pragma once

#include <kovra/list.h>

struct task_struct;

struct percpu_thread_desc {
    // Per-CPU variable holding each CPU's thread (the address of the
    // variable, not of one CPU's copy).
    task_struct **slot;
    list_head list;
    // Non-zero when the thread has work; evaluated with preemption off.
    int (*should_run_fn)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    // Called by the creator once the new thread has parked.
    void (*on_create)(unsigned int cpu);
    // Called in the thread: on its first run, when it stops, around parking.
    void (*on_setup)(unsigned int cpu);
    void (*on_cleanup)(unsigned int cpu, bool online);
    void (*on_park)(unsigned int cpu);
    void (*on_unpark)(unsigned int cpu);
    // The owner parks and unparks the thread; the generic code never does.
    bool self_parking;
    const char *name_fmt;
};

int smpboot_register_percpu_thread(percpu_thread_desc *plug_thread);

// Hot-plug steps for a CPU coming up: create the missing threads before it
// starts, unpark them once it runs.
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
