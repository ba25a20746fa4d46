// Boot-time check of the node set-up, run when the command line holds
// "kovra_numa_test": every online node hands out its own pages, every CPU's
// node agrees with the firmware's map and the node's CPU mask, and the
// distances are printed for the boot test to compare with the machine.

#include <kovra/init.h>
#include <kovra/numa.h>
#include <kovra/printk.h>

namespace {

bool numa_test_wanted;

int numa_test_setup(char *)
{
    numa_test_wanted = true;
    return 1;
}

// A page from the node's own memory, with and without the no-fallback list;
// a node without memory falls back to the nearest node that has some.
bool node_allocates_locally(int nid)
{
    if (!node_state(nid, N_MEMORY)) {
        struct page *page = alloc_pages_node(nid, GFP_KERNEL, 0);
        if (!page)
            return false;
        const int from = page_to_nid(page);
        __free_pages(page, 0);
        pr_info("numa test: node %d allocates from node %d\n", nid, from);
        return node_state(from, N_MEMORY);
    }
    bool ok = true;
    const gfp_t flags[] = {GFP_KERNEL | __GFP_THISNODE, GFP_KERNEL};
    for (const gfp_t gfp : flags) {
        struct page *page = alloc_pages_node(nid, gfp, 2);
        if (!page) {
            pr_err("numa test: node %d: no pages (gfp %#x)\n", nid, gfp);
            ok = false;
            continue;
        }
        if (page_to_nid(page) != nid) {
            pr_err("numa test: node %d: page from node %d\n", nid, page_to_nid(page));
            ok = false;
        }
        __free_pages(page, 2);
    }
    return ok;
}

bool node_zones_consistent(int nid)
{
    bool ok = true;
    const pg_data_t *pgdat = NODE_DATA(nid);
    unsigned long present = 0;
    for (const struct zone &z : pgdat->node_zones) {
        present += z.present_pages;
        if (z.present_pages && zone_to_nid(&z) != nid) {
            pr_err("numa test: node %d: zone %s claims node %d\n", nid, z.name, zone_to_nid(&z));
            ok = false;
        }
    }
    pr_info("numa test: node %d present %lu pages\n", nid, present);
    return ok && present == pgdat->node_present_pages && pgdat->node_id == nid;
}

bool cpu_nodes_consistent()
{
    bool ok = true;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        const int nid = cpu_to_node(cpu);
        pr_info("numa test: cpu%u node %d\n", cpu, nid);
        if (nid != early_cpu_to_node(static_cast<int>(cpu)) || nid < 0 || !node_online(nid) ||
            !cpumask_test_cpu(static_cast<int>(cpu), cpumask_of_node(nid))) {
            pr_err("numa test: cpu%u: node %d, early map %d\n", cpu, nid,
                   early_cpu_to_node(static_cast<int>(cpu)));
            ok = false;
        }
    }
    return ok;
}

} // namespace

extern "C" int numa_selftest()
{
    if (!numa_test_wanted)
        return 0;
    bool ok = cpu_nodes_consistent();
    for_each_online_node(from) {
        ok = node_allocates_locally(from) && ok;
        ok = node_zones_consistent(from) && ok;
        for_each_online_node(to)
            pr_info("numa test: distance %d -> %d = %d\n", from, to, node_distance(from, to));
        if (node_distance(from, from) != NUMA_LOCAL_DISTANCE)
            ok = false;
    }
    pr_info("numa test: %u nodes online, %u node ids\n", nr_online_nodes, nr_node_ids);
    pr_info("numa test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}

__setup("kovra_numa_test", numa_test_setup);
late_initcall(numa_selftest);
