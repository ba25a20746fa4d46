// NUMA set-up: which boot memory belongs to which node, each node's
// descriptor, the node-distance table and the CPU-to-node map. The firmware
// parser describes the machine; without one, all memory is a single node 0.

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/numa.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/string.h>

#ifndef KOVRA_HOST
#include <asm/acpi.h>
#endif

nodemask_t numa_nodes_parsed;

namespace {

// CPU-to-node map as the firmware gave it, before the CPUs run.
cpu_node_table cpu_to_node_map{NUMA_NO_NODE};

bool numa_off;

int __init numa_parse_early_param(char *opt)
{
    if (!opt)
        return -EINVAL;
    if (!strncmp(opt, "off", 3))
        numa_off = true;
    return 0;
}
early_param("numa", numa_parse_early_param);

bool valid_node(int nid)
{
    return nid >= 0 && nid < MAX_NUMNODES;
}

int numa_alloc_distance()
{
    // The table is sized before the possible nodes are known: it must hold
    // any node id the parser may name.
    const int cnt = MAX_NUMNODES;
    const size_t size = static_cast<size_t>(cnt) * static_cast<size_t>(cnt);
    auto *table = static_cast<u8 *>(memblock_alloc(size, PAGE_SIZE));
    if (WARN_ON(!table))
        return -ENOMEM;
    for (int i = 0; i < cnt; i++)
        for (int j = 0; j < cnt; j++)
            table[i * cnt + j] = i == j ? NUMA_LOCAL_DISTANCE : NUMA_REMOTE_DISTANCE;
    numa_distance = table;
    numa_distance_cnt = cnt;
    pr_debug("NUMA: Initialized distance table, cnt=%d\n", cnt);
    return 0;
}

// Every boot memory range must have been given a node by the parser.
bool numa_memblks_valid()
{
    const memblock_region *r;
    for_each_mem_region(r) {
        if (valid_node(r->nid))
            continue;
        const phys_addr_t start = r->base;
        const phys_addr_t last = r->base + r->size - 1;
        pr_warn("NUMA: Warning: invalid memblk node %d [mem %pap-%pap]\n", r->nid, &start, &last);
        return false;
    }
    return true;
}

void setup_node_data(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
    const size_t nd_size = ALIGN_UP(sizeof(pg_data_t), SMP_CACHE_BYTES);
    if (start_pfn >= end_pfn)
        pr_info("NUMA: Initmem setup node %d [<memory-less node>]\n", nid);

    const phys_addr_t nd_pa = memblock_phys_alloc_try_nid(nd_size, SMP_CACHE_BYTES, nid);
    if (!nd_pa)
        panic("Cannot allocate %zu bytes for node %d data\n", nd_size, nid);
    pr_info("NUMA: NODE_DATA [mem %#010Lx-%#010Lx]\n", static_cast<unsigned long long>(nd_pa),
            static_cast<unsigned long long>(nd_pa + nd_size - 1));
    unsigned long s, e;
    const int tnid = memblock_search_pfn_nid(PHYS_PFN(nd_pa), &s, &e);
    if (tnid != nid)
        pr_info("NUMA: NODE_DATA(%d) on node %d\n", nid, tnid);

    auto *pgdat = static_cast<pg_data_t *>(phys_to_virt(nd_pa));
    memset(pgdat, 0, sizeof(*pgdat));
    node_data[nid] = pgdat;
    pgdat->node_id = nid;
    pgdat->node_start_pfn = start_pfn;
    pgdat->node_spanned_pages = end_pfn - start_pfn;
    node_set_online(nid);
}

void setup_node_to_cpumask_map()
{
    nr_node_ids = max(static_cast<unsigned int>(fls64(node_states[N_POSSIBLE].bits)), 1U);
    if (nr_node_ids > MAX_NUMNODES) {
        pr_err("NUMA: nr_node_ids (%u) is larger than MAX_NUMNODES (%u)\n", nr_node_ids,
               static_cast<unsigned int>(MAX_NUMNODES));
        return;
    }
    for (unsigned int node = 0; node < nr_node_ids; node++)
        cpumask_clear(&node_to_cpumask_map[node]);
    pr_debug("NUMA: Node to cpumask map for %u nodes\n", nr_node_ids);
}

} // namespace

bool numa_is_off()
{
    return numa_off;
}

int numa_add_memblk(int nid, u64 start, u64 end)
{
    const int ret = memblock_set_node(start, end - start, &memblock.memory, nid);
    if (ret < 0) {
        pr_err("NUMA: memblock [0x%llx - 0x%llx] failed to add on node %d\n",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1),
               nid);
        return ret;
    }
    node_set(nid, &numa_nodes_parsed);
    return ret;
}

void numa_free_distance()
{
    if (!numa_distance)
        return;
    memblock_free(numa_distance, static_cast<size_t>(numa_distance_cnt) *
                                     static_cast<size_t>(numa_distance_cnt));
    numa_distance_cnt = 0;
    numa_distance = nullptr;
}

void numa_set_distance(int from, int to, int distance)
{
    if (!numa_distance) {
        pr_warn_once("NUMA: Warning: distance table not allocated yet\n");
        return;
    }
    if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0) {
        pr_warn_once("NUMA: Warning: node ids are out of bound, from=%d to=%d distance=%d\n",
                     from, to, distance);
        return;
    }
    if (static_cast<unsigned int>(distance) > NUMA_DISTANCE_MAX ||
        (from == to && distance != NUMA_LOCAL_DISTANCE)) {
        pr_warn_once("NUMA: Warning: invalid distance parameter, from=%d to=%d distance=%d\n",
                     from, to, distance);
        return;
    }
    numa_distance[from * numa_distance_cnt + to] = static_cast<u8>(distance);
}

int numa_init(int (*init_func)())
{
    numa_nodes_parsed.bits = 0;
    node_states[N_POSSIBLE].bits = 0;
    node_states[N_ONLINE].bits = 0;

    int ret = numa_alloc_distance();
    if (ret < 0)
        return ret;

    ret = init_func();
    if (ret < 0)
        goto out_free_distance;

    if (!numa_nodes_parsed.bits) {
        pr_info("NUMA: No NUMA configuration found\n");
        ret = -EINVAL;
        goto out_free_distance;
    }
    if (!numa_memblks_valid()) {
        ret = -EINVAL;
        goto out_free_distance;
    }

    for (int nid = 0; nid < MAX_NUMNODES; nid++) {
        if (!node_isset(nid, &numa_nodes_parsed))
            continue;
        unsigned long start_pfn, end_pfn;
        get_pfn_range_for_nid(static_cast<unsigned int>(nid), &start_pfn, &end_pfn);
        setup_node_data(nid, start_pfn, end_pfn);
    }
    node_states[N_POSSIBLE] = numa_nodes_parsed;
    setup_node_to_cpumask_map();
    return 0;

out_free_distance:
    numa_free_distance();
    return ret;
}

int dummy_numa_init()
{
    const phys_addr_t start = memblock_start_of_DRAM();
    const phys_addr_t end = memblock_end_of_DRAM() - 1;
    if (numa_off)
        pr_info("NUMA: NUMA disabled\n");
    pr_info("NUMA: Faking a node at [mem %pap-%pap]\n", &start, &end);
    const int ret = numa_add_memblk(0, start, end + 1);
    if (ret) {
        pr_err("NUMA: NUMA init failed\n");
        return ret;
    }
    numa_off = true;
    return 0;
}

#ifndef KOVRA_HOST
void arch_numa_init()
{
    // There is no parser for the ACPI resource-affinity table: an ACPI
    // machine runs on the fake node.
    if (!numa_off && acpi_disabled && !numa_init(of_numa_init))
        return;
    numa_init(dummy_numa_init);
}
#endif

void early_map_cpu_to_node(unsigned int cpu, int nid)
{
    if (!valid_node(nid) || numa_off)
        nid = 0;
    cpu_to_node_map.node[cpu] = nid;
    // The boot CPU is already running: its node is needed from now on.
    if (!cpu)
        set_cpu_numa_node(cpu, nid);
}

int early_cpu_to_node(int cpu)
{
    return cpu_to_node_map.node[cpu];
}

void numa_store_cpu_info(unsigned int cpu)
{
    set_cpu_numa_node(cpu, cpu_to_node_map.node[cpu]);
}

void numa_add_cpu(unsigned int cpu)
{
    const int nid = cpu_to_node(cpu);
    if (nid == NUMA_NO_NODE)
        return;
    cpumask_set_cpu(cpu, &node_to_cpumask_map[nid]);
}

void numa_remove_cpu(unsigned int cpu)
{
    const int nid = cpu_to_node(cpu);
    if (nid == NUMA_NO_NODE)
        return;
    cpumask_clear_cpu(cpu, &node_to_cpumask_map[nid]);
}

void numa_clear_node(unsigned int cpu)
{
    numa_remove_cpu(cpu);
    set_cpu_numa_node(cpu, NUMA_NO_NODE);
}

#ifdef KOVRA_HOST
// Back to the state before any set-up ran; the boot memory the table and
// the node records came from is the caller's to release.
void numa_host_reset()
{
    numa_off = false;
    cpu_to_node_map = cpu_node_table(NUMA_NO_NODE);
    numa_nodes_parsed.bits = 0;
    numa_distance = nullptr;
    numa_distance_cnt = 0;
}
#endif
