// CPU topology records (thread, core, cluster, package and the sibling masks
// built from them), CPU capacity and the frequency scale the scheduler reads.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/types.h>

struct device_node;

struct cpu_topology {
    int thread_id;
    int core_id;
    int cluster_id;
    int package_id;
    cpumask thread_sibling;
    cpumask core_sibling;
    cpumask cluster_sibling;
    cpumask llc_sibling;
};

extern struct cpu_topology cpu_topology[NR_CPUMASK_BITS];

static inline int topology_physical_package_id(unsigned int cpu) { return cpu_topology[cpu].package_id; }
static inline int topology_cluster_id(unsigned int cpu) { return cpu_topology[cpu].cluster_id; }
static inline int topology_core_id(unsigned int cpu) { return cpu_topology[cpu].core_id; }
static inline int topology_thread_id(unsigned int cpu) { return cpu_topology[cpu].thread_id; }
static inline const cpumask *topology_thread_cpumask(unsigned int cpu) { return &cpu_topology[cpu].thread_sibling; }
static inline const cpumask *topology_package_cpumask(unsigned int cpu) { return &cpu_topology[cpu].core_sibling; }
static inline const cpumask *topology_cluster_cpumask(unsigned int cpu) { return &cpu_topology[cpu].cluster_sibling; }
static inline const cpumask *topology_llc_cpumask(unsigned int cpu) { return &cpu_topology[cpu].llc_sibling; }

void init_cpu_topology();
void store_cpu_topology(unsigned int cpu);
void update_siblings_masks(unsigned int cpu);
void remove_cpu_topology(unsigned int cpu);
void reset_cpu_topology();
const cpumask *cpu_coregroup_mask(unsigned int cpu);
const cpumask *cpu_clustergroup_mask(unsigned int cpu);
// The architecture's reading of the firmware's ACPI tables: 0 when there are
// none to read.
int parse_acpi_topology();

// The device-tree node of a logical CPU, and the logical CPU of a node
// (-ENODEV for a CPU this system cannot have).
device_node *of_get_cpu_node(unsigned int cpu);
int of_cpu_node_to_id(const device_node *np);

// ---- Capacity and frequency scale ----

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

extern unsigned long cpu_scale[NR_CPUMASK_BITS];
extern unsigned long arch_freq_scale[NR_CPUMASK_BITS];

static inline unsigned long topology_get_cpu_scale(unsigned int cpu) { return cpu_scale[cpu]; }
static inline unsigned long topology_get_freq_scale(unsigned int cpu) { return arch_freq_scale[cpu]; }

enum scale_freq_source {
    SCALE_FREQ_SOURCE_CPUFREQ = 0,
    SCALE_FREQ_SOURCE_ARCH = 1,
    SCALE_FREQ_SOURCE_CPPC = 2,
};

struct scale_freq_data {
    enum scale_freq_source source;
    void (*set_freq_scale)();
};

bool topology_parse_cpu_capacity(const device_node *cpu_node, unsigned int cpu);
void topology_normalize_cpu_scale();
void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity);
void topology_set_freq_scale(const cpumask *cpus, unsigned long cur_freq, unsigned long max_freq);
void topology_set_scale_freq_source(const scale_freq_data *data, const cpumask *cpus);
void topology_clear_scale_freq_source(enum scale_freq_source source, const cpumask *cpus);
void topology_scale_freq_tick();
bool topology_scale_freq_invariant();
