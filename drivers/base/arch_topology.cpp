// CPU topology from the device tree's "cpu-map" (or the architecture's ACPI
// reading), the sibling masks built from it as CPUs come up, and the CPU
// capacity and frequency-scale values the scheduler reads.

#include <kovra/arch_topology.h>
#include <kovra/bug.h>
#include <kovra/cacheinfo.h>
#include <kovra/errno.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/slab.h>
#include <kovra/smp.h>
#include <kovra/topology.h>
#include <kovra/vsprintf.h>
#include <asm/setup.h>

struct cpu_topology cpu_topology[NR_CPUMASK_BITS];
unsigned long cpu_scale[NR_CPUMASK_BITS];
unsigned long arch_freq_scale[NR_CPUMASK_BITS];

namespace {

// ---- Device-tree lookups of CPU nodes ----

bool cpu_node_matches(device_node *np, unsigned int cpu)
{
    return of_get_cpu_hwid(np, 0) == __cpu_logical_map[cpu];
}

} // namespace

device_node *of_get_cpu_node(unsigned int cpu)
{
    for (device_node *np = of_get_next_cpu_node(nullptr); np; np = of_get_next_cpu_node(np))
        if (cpu_node_matches(np, cpu))
            return np;
    return nullptr;
}

int of_cpu_node_to_id(const device_node *np)
{
    int cpu;
    for_each_possible_cpu(cpu)
        if (cpu_node_matches(const_cast<device_node *>(np), static_cast<unsigned int>(cpu)))
            return cpu;
    return -ENODEV;
}

// ---- Capacity and frequency scale ----

namespace {

u32 *raw_capacity;
u32 freq_factor[NR_CPUMASK_BITS];
bool cap_parsing_failed;
cpumask scale_freq_counters_mask;
bool scale_freq_invariant;
const scale_freq_data *sft_data[NR_CPUMASK_BITS];

// Every CPU counts as the biggest at its highest frequency until told
// otherwise.
void init_scale_defaults()
{
    for (unsigned int cpu = 0; cpu < NR_CPUMASK_BITS; cpu++) {
        cpu_scale[cpu] = SCHED_CAPACITY_SCALE;
        arch_freq_scale[cpu] = SCHED_CAPACITY_SCALE;
        freq_factor[cpu] = 1;
    }
}

void free_raw_capacity()
{
    kfree(raw_capacity);
    raw_capacity = nullptr;
}

bool supports_scale_freq_counters(const cpumask *cpus)
{
    return cpumask_subset(cpus, &scale_freq_counters_mask);
}

// The scheduler has no frequency-invariance switch of its own yet: the flag
// only records what was last reported.
void update_scale_freq_invariant(bool status)
{
    if (scale_freq_invariant == status)
        return;
    if (topology_scale_freq_invariant() == status)
        scale_freq_invariant = status;
}

} // namespace

void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity)
{
    cpu_scale[cpu] = capacity;
}

bool topology_parse_cpu_capacity(const device_node *cpu_node, unsigned int cpu)
{
    if (cap_parsing_failed)
        return false;
    u32 cpu_capacity;
    if (of_property_read_u32(cpu_node, "capacity-dmips-mhz", &cpu_capacity) == 0) {
        if (!raw_capacity) {
            raw_capacity = static_cast<u32 *>(kcalloc(NR_CPUMASK_BITS, sizeof(u32), GFP_KERNEL));
            if (!raw_capacity) {
                cap_parsing_failed = true;
                return false;
            }
        }
        raw_capacity[cpu] = cpu_capacity;
        // Without a clock framework the factor stays 1 until a frequency
        // policy says otherwise.
        return true;
    }
    if (raw_capacity) {
        pr_err("cpu_capacity: missing %pOF raw capacity\n", cpu_node);
        pr_err("cpu_capacity: partial information: fallback to 1024 for all CPUs\n");
    }
    cap_parsing_failed = true;
    free_raw_capacity();
    return false;
}

void topology_normalize_cpu_scale()
{
    if (!raw_capacity)
        return;
    u64 capacity_scale = 1;
    int cpu;
    for_each_possible_cpu(cpu) {
        const u64 capacity = static_cast<u64>(raw_capacity[cpu]) * freq_factor[cpu];
        if (capacity > capacity_scale)
            capacity_scale = capacity;
    }
    for_each_possible_cpu(cpu) {
        const u64 capacity = static_cast<u64>(raw_capacity[cpu]) * freq_factor[cpu];
        topology_set_cpu_scale(static_cast<unsigned int>(cpu),
                               static_cast<unsigned long>((capacity << SCHED_CAPACITY_SHIFT) / capacity_scale));
    }
}

void topology_set_freq_scale(const cpumask *cpus, unsigned long cur_freq, unsigned long max_freq)
{
    if (!cur_freq || !max_freq) {
        WARN_ONCE(true, "Invalid cur_freq or max_freq\n");
        return;
    }
    // Counters, where a CPU has them, are the better source.
    if (supports_scale_freq_counters(cpus))
        return;
    const unsigned long scale = (cur_freq << SCHED_CAPACITY_SHIFT) / max_freq;
    int cpu;
    for_each_cpu(cpu, cpus)
        arch_freq_scale[cpu] = scale;
}

bool topology_scale_freq_invariant()
{
    // No frequency-scaling core is present to provide invariance itself.
    return cpumask_subset(cpu_online_mask, &scale_freq_counters_mask);
}

void topology_set_scale_freq_source(const scale_freq_data *data, const cpumask *cpus)
{
    if (cpumask_empty(&scale_freq_counters_mask))
        scale_freq_invariant = topology_scale_freq_invariant();
    {
        rcu_read_guard g;
        int cpu;
        for_each_cpu(cpu, cpus) {
            const scale_freq_data *sfd = __atomic_load_n(&sft_data[cpu], __ATOMIC_ACQUIRE);
            // Architectural counters win over any other source.
            if (!sfd || sfd->source != SCALE_FREQ_SOURCE_ARCH) {
                rcu_assign_pointer(sft_data[cpu], data);
                cpumask_set_cpu(static_cast<unsigned int>(cpu), &scale_freq_counters_mask);
            }
        }
    }
    update_scale_freq_invariant(true);
}

void topology_clear_scale_freq_source(enum scale_freq_source source, const cpumask *cpus)
{
    {
        rcu_read_guard g;
        int cpu;
        for_each_cpu(cpu, cpus) {
            const scale_freq_data *sfd = __atomic_load_n(&sft_data[cpu], __ATOMIC_ACQUIRE);
            if (sfd && sfd->source == source) {
                rcu_assign_pointer(sft_data[cpu], nullptr);
                cpumask_clear_cpu(static_cast<unsigned int>(cpu), &scale_freq_counters_mask);
            }
        }
    }
    // No tick may still be inside the callback of the record just cleared.
    synchronize_rcu();
    update_scale_freq_invariant(false);
}

void topology_scale_freq_tick()
{
    const scale_freq_data *sfd = __atomic_load_n(&sft_data[smp_processor_id()], __ATOMIC_ACQUIRE);
    if (sfd)
        sfd->set_freq_scale();
}

// ---- Topology from the device tree ----

namespace {

constexpr size_t CHILD_NAME_LEN = 20;

device_node *child_by_index(const device_node *parent, const char *fmt, int i)
{
    char name[CHILD_NAME_LEN];
    snprintf(name, sizeof(name), fmt, i);
    return of_get_child_by_name(parent, name);
}

int get_cpu_for_node(const device_node *node)
{
    device_node *cpu_node = of_parse_phandle(node, "cpu", 0);
    if (!cpu_node)
        return -1;
    const int cpu = of_cpu_node_to_id(cpu_node);
    if (cpu >= 0)
        topology_parse_cpu_capacity(cpu_node, static_cast<unsigned int>(cpu));
    else
        pr_info("CPU node for %pOF exist but the possible cpu range is :%*pbl\n", cpu_node,
                static_cast<int>(nr_cpu_ids), cpumask_bits(cpu_possible_mask));
    of_node_put(cpu_node);
    return cpu;
}

void place_cpu(int cpu, int package_id, int cluster_id, int core_id, int thread_id)
{
    struct cpu_topology &t = cpu_topology[cpu];
    t.package_id = package_id;
    t.cluster_id = cluster_id;
    t.core_id = core_id;
    t.thread_id = thread_id;
}

int parse_core(const device_node *core, int package_id, int cluster_id, int core_id)
{
    bool leaf = true;
    for (int i = 0;; i++) {
        device_node *t = child_by_index(core, "thread%d", i);
        if (!t)
            break;
        leaf = false;
        const int cpu = get_cpu_for_node(t);
        if (cpu >= 0) {
            place_cpu(cpu, package_id, cluster_id, core_id, i);
        } else if (cpu != -ENODEV) {
            pr_err("%pOF: Can't get CPU for thread\n", t);
            of_node_put(t);
            return -EINVAL;
        }
        of_node_put(t);
    }
    const int cpu = get_cpu_for_node(core);
    if (cpu >= 0) {
        if (!leaf) {
            pr_err("%pOF: Core has both threads and CPU\n", core);
            return -EINVAL;
        }
        place_cpu(cpu, package_id, cluster_id, core_id, -1);
    } else if (leaf && cpu != -ENODEV) {
        pr_err("%pOF: Can't get CPU for leaf core\n", core);
        return -EINVAL;
    }
    return 0;
}

int parse_cluster(const device_node *cluster, int package_id, int cluster_id, int depth)
{
    bool leaf = true;
    for (int i = 0;; i++) {
        device_node *c = child_by_index(cluster, "cluster%d", i);
        if (!c)
            break;
        leaf = false;
        const int ret = parse_cluster(c, package_id, i, depth + 1);
        if (depth > 0)
            pr_warn("Topology for clusters of clusters not yet supported\n");
        of_node_put(c);
        if (ret)
            return ret;
    }

    bool has_cores = false;
    int core_id = 0;
    for (int i = 0;; i++) {
        device_node *c = child_by_index(cluster, "core%d", i);
        if (!c)
            break;
        has_cores = true;
        if (depth == 0) {
            pr_err("%pOF: cpu-map children should be clusters\n", c);
            of_node_put(c);
            return -EINVAL;
        }
        if (!leaf) {
            pr_err("%pOF: Non-leaf cluster with core %s\n", cluster, c->name);
            of_node_put(c);
            return -EINVAL;
        }
        const int ret = parse_core(c, package_id, cluster_id, core_id++);
        of_node_put(c);
        if (ret)
            return ret;
    }
    if (leaf && !has_cores)
        pr_warn("%pOF: empty cluster\n", cluster);
    return 0;
}

int parse_socket(const device_node *socket)
{
    bool has_socket = false;
    for (int package_id = 0;; package_id++) {
        device_node *c = child_by_index(socket, "socket%d", package_id);
        if (!c)
            break;
        has_socket = true;
        const int ret = parse_cluster(c, package_id, -1, 0);
        of_node_put(c);
        if (ret)
            return ret;
    }
    if (!has_socket)
        return parse_cluster(socket, 0, -1, 0);
    return 0;
}

int parse_dt_topology()
{
    device_node *cn = of_find_node_by_path("/cpus");
    if (!cn) {
        pr_err("No CPU information found in DT\n");
        return 0;
    }
    device_node *map = of_get_child_by_name(cn, "cpu-map");
    if (!map)
        return 0;
    int ret = parse_socket(map);
    if (ret == 0) {
        topology_normalize_cpu_scale();
        // A description that leaves a CPU out is not trusted at all.
        int cpu;
        for_each_possible_cpu(cpu)
            if (cpu_topology[cpu].package_id < 0) {
                ret = -EINVAL;
                break;
            }
    }
    of_node_put(map);
    of_node_put(cn);
    return ret;
}

constexpr cpumask cpu_topology::*sibling_masks[] = {
    &cpu_topology::llc_sibling,
    &cpu_topology::cluster_sibling,
    &cpu_topology::core_sibling,
    &cpu_topology::thread_sibling,
};

void clear_cpu_topology(unsigned int cpu)
{
    struct cpu_topology &t = cpu_topology[cpu];
    for (cpumask cpu_topology::*mask : sibling_masks) {
        cpumask_clear(&(t.*mask));
        cpumask_set_cpu(cpu, &(t.*mask));
    }
}

// The older sibling tables that library code reads follow the records.
void mirror_sibling_maps(unsigned int cpu)
{
    cpumask_copy(&cpu_sibling_map[cpu], &cpu_topology[cpu].thread_sibling);
    cpumask_copy(&cpu_core_map[cpu], &cpu_topology[cpu].core_sibling);
}

} // namespace

void reset_cpu_topology()
{
    int cpu;
    for_each_possible_cpu(cpu) {
        place_cpu(cpu, -1, -1, -1, -1);
        clear_cpu_topology(static_cast<unsigned int>(cpu));
        mirror_sibling_maps(static_cast<unsigned int>(cpu));
    }
}

void init_cpu_topology()
{
    init_scale_defaults();
    reset_cpu_topology();
    if (parse_acpi_topology()) {
        reset_cpu_topology();
        return;
    }
    if (of_have_populated_dt() && parse_dt_topology()) {
        reset_cpu_topology();
        return;
    }
    int cpu;
    for_each_possible_cpu(cpu) {
        const int ret = fetch_cache_info(static_cast<unsigned int>(cpu));
        if (ret) {
            pr_err("Early cacheinfo failed, ret = %d\n", ret);
            break;
        }
    }
}

void update_siblings_masks(unsigned int cpuid)
{
    const int ret = detect_cache_attributes(cpuid);
    if (ret && ret != -ENOENT)
        pr_info("Early cacheinfo allocation failed, ret = %d\n", ret);

    struct cpu_topology &me = cpu_topology[cpuid];
    int c;
    for_each_online_cpu(c) {
        const unsigned int cpu = static_cast<unsigned int>(c);
        struct cpu_topology &other = cpu_topology[cpu];
        if (last_level_cache_is_shared(cpu, cpuid)) {
            cpumask_set_cpu(cpu, &me.llc_sibling);
            cpumask_set_cpu(cpuid, &other.llc_sibling);
        }
        if (me.package_id != other.package_id)
            continue;
        cpumask_set_cpu(cpuid, &other.core_sibling);
        cpumask_set_cpu(cpu, &me.core_sibling);
        if (me.cluster_id != other.cluster_id)
            continue;
        if (me.cluster_id >= 0) {
            cpumask_set_cpu(cpu, &me.cluster_sibling);
            cpumask_set_cpu(cpuid, &other.cluster_sibling);
        }
        if (me.core_id != other.core_id)
            continue;
        cpumask_set_cpu(cpuid, &other.thread_sibling);
        cpumask_set_cpu(cpu, &me.thread_sibling);
    }
    for_each_online_cpu(c)
        mirror_sibling_maps(static_cast<unsigned int>(c));
    mirror_sibling_maps(cpuid);
}

void store_cpu_topology(unsigned int cpuid)
{
    struct cpu_topology &t = cpu_topology[cpuid];
    if (t.package_id == -1) {
        t.thread_id = -1;
        t.core_id = static_cast<int>(cpuid);
        t.package_id = cpu_to_node(cpuid);
        pr_debug("CPU%u: package %d core %d thread %d\n", cpuid, t.package_id, t.core_id, t.thread_id);
    }
    update_siblings_masks(cpuid);
}

void remove_cpu_topology(unsigned int cpu)
{
    struct cpu_topology &t = cpu_topology[cpu];
    int sibling;
    for (cpumask cpu_topology::*mask : sibling_masks)
        for_each_cpu(sibling, &(t.*mask))
            cpumask_clear_cpu(cpu, &(cpu_topology[sibling].*mask));
    for_each_possible_cpu(sibling)
        mirror_sibling_maps(static_cast<unsigned int>(sibling));
    clear_cpu_topology(cpu);
    mirror_sibling_maps(cpu);
}

const cpumask *cpu_coregroup_mask(unsigned int cpu)
{
    const cpumask *core_mask = cpumask_of_node(cpu_to_node(cpu));
    // The scheduler's multi-core level never spans more than the node.
    if (cpumask_subset(&cpu_topology[cpu].core_sibling, core_mask))
        core_mask = &cpu_topology[cpu].core_sibling;
    if (last_level_cache_is_valid(cpu) && cpumask_subset(&cpu_topology[cpu].llc_sibling, core_mask))
        core_mask = &cpu_topology[cpu].llc_sibling;
    return core_mask;
}

const cpumask *cpu_clustergroup_mask(unsigned int cpu)
{
    // The cluster level must stay below the core group.
    if (cpumask_subset(cpu_coregroup_mask(cpu), &cpu_topology[cpu].cluster_sibling))
        return &cpu_topology[cpu].thread_sibling;
    return &cpu_topology[cpu].cluster_sibling;
}
