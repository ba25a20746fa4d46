// How a secondary CPU is started and stopped: its enable method.
#pragma once

#include <kovra/types.h>

struct cpu_operations {
    const char *name;
    int (*cpu_init)(unsigned int cpu);
    int (*cpu_prepare)(unsigned int cpu);
    int (*cpu_boot)(unsigned int cpu);
    void (*cpu_postboot)();
    bool (*cpu_can_disable)(unsigned int cpu);
    int (*cpu_disable)(unsigned int cpu);
    void (*cpu_die)(unsigned int cpu);
    int (*cpu_kill)(unsigned int cpu);
};

int init_cpu_ops(int cpu);
const cpu_operations *get_cpu_ops(int cpu);

extern const cpu_operations cpu_psci_ops;

// Physical address of the secondary entry point in head.S.
phys_addr_t secondary_entry_phys();
