// CPU topology as the scheduler and drivers see it: hardware-thread siblings
// (cpumask.h), package (core) siblings and the memory node of each CPU.
#pragma once

#include <kovra/cpumask.h>

// The CPUs sharing a package with each CPU, kept by the topology code.
inline cpumask cpu_core_map[NR_CPUMASK_BITS];

static inline const cpumask *topology_core_cpumask(unsigned int cpu)
{
    return &cpu_core_map[cpu];
}

static inline int cpu_to_node(unsigned int cpu)
{
    for (unsigned int node = 0; node < nr_node_ids; node++)
        if (cpumask_test_cpu(static_cast<int>(cpu), cpumask_of_node(static_cast<int>(node))))
            return static_cast<int>(node);
    return 0;
}
