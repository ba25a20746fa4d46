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

// The memory node of each CPU, stored by the NUMA set-up once the CPU's node
// is known. Until then the node masks answer, which is all a machine without
// a NUMA description (and code that only fills the masks) has.
constexpr int CPU_NODE_UNSET = -2;
struct cpu_node_table {
    int node[NR_CPUMASK_BITS];
    constexpr explicit cpu_node_table(int fill) : node{}
    {
        for (int &n : node)
            n = fill;
    }
};
inline cpu_node_table cpu_numa_node{CPU_NODE_UNSET};

static inline void set_cpu_numa_node(unsigned int cpu, int node)
{
    __atomic_store_n(&cpu_numa_node.node[cpu], node, __ATOMIC_RELAXED);
}

static inline int cpu_to_node(unsigned int cpu)
{
    const int stored = __atomic_load_n(&cpu_numa_node.node[cpu], __ATOMIC_RELAXED);
    if (stored != CPU_NODE_UNSET)
        return stored;
    for (unsigned int node = 0; node < nr_node_ids; node++)
        if (cpumask_test_cpu(static_cast<int>(cpu), cpumask_of_node(static_cast<int>(node))))
            return static_cast<int>(node);
    return 0;
}

unsigned int raw_smp_processor_id();

// The node of the CPU the caller runs on; stable only while preemption is off.
static inline int numa_node_id()
{
    return cpu_to_node(raw_smp_processor_id());
}

// The firmware's distance from one node to another: 10 for a node to itself,
// larger for remote nodes.
int __node_distance(int from, int to);
#define node_distance(from, to) __node_distance(from, to)
