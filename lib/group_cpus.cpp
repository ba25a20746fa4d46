// Groups of CPUs that share a memory node, and within a node a core, sized
// as evenly as the node boundaries allow.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/group_cpus.h>
#include <kovra/kernel.h>
#include <kovra/slab.h>
#include <kovra/sort.h>

namespace {

// Per node: its CPU count while the groups are being shared out, then the
// number of groups it received. UINT_MAX marks a node without CPUs in the
// set, which sorts last.
struct node_groups {
    unsigned int id;
    union {
        unsigned int ngroups;
        unsigned int ncpus;
    };
};

constexpr unsigned int NO_CPUS = ~0u;

// Takes up to cpus_per_grp CPUs from nmsk into grp, keeping each CPU's
// hardware-thread siblings together so a group does not split a core.
void grp_spread_init_one(cpumask *grp, cpumask *nmsk, unsigned int cpus_per_grp)
{
    while (cpus_per_grp > 0) {
        const unsigned int cpu = cpumask_first(nmsk);
        if (cpu >= nr_cpu_ids)
            return;
        cpumask_clear_cpu(cpu, nmsk);
        cpumask_set_cpu(cpu, grp);
        cpus_per_grp--;

        const cpumask *siblings = topology_sibling_cpumask(cpu);
        for (int sibl = -1; cpus_per_grp > 0;) {
            sibl = static_cast<int>(cpumask_next(sibl, siblings));
            if (static_cast<unsigned int>(sibl) >= nr_cpu_ids)
                break;
            if (!cpumask_test_and_clear_cpu(sibl, nmsk))
                continue;
            cpumask_set_cpu(static_cast<unsigned int>(sibl), grp);
            cpus_per_grp--;
        }
    }
}

// Marks the nodes with CPUs in cpu_mask in nodemsk and counts them.
unsigned int get_nodes_in_cpumask(const cpumask *node_to_cpumask, const cpumask *cpu_mask,
                                  bool *nodemsk)
{
    unsigned int nodes = 0;
    for (unsigned int n = 0; n < nr_node_ids; n++) {
        nodemsk[n] = cpumask_intersects(cpu_mask, &node_to_cpumask[n]);
        nodes += nodemsk[n];
    }
    return nodes;
}

int ncpus_cmp_func(const void *l, const void *r)
{
    const unsigned int a = static_cast<const node_groups *>(l)->ncpus;
    const unsigned int b = static_cast<const node_groups *>(r)->ncpus;
    return a < b ? -1 : a > b;
}

// Shares numgrps groups among the nodes in proportion to their CPUs in
// cpu_mask. Smaller nodes are served first: each gets at least one group,
// and what rounding takes from them the larger nodes make up, so no node
// ends up with more groups than CPUs.
void alloc_nodes_groups(unsigned int numgrps, const cpumask *node_to_cpumask,
                        const cpumask *cpu_mask, const bool *nodemsk, cpumask *nmsk,
                        node_groups *groups)
{
    unsigned int remaining_ncpus = 0;
    for (unsigned int n = 0; n < nr_node_ids; n++) {
        groups[n].id = n;
        groups[n].ncpus = NO_CPUS;
    }
    for (unsigned int n = 0; n < nr_node_ids; n++) {
        if (!nodemsk[n])
            continue;
        cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
        const unsigned int ncpus = cpumask_weight(nmsk);
        if (!ncpus)
            continue;
        remaining_ncpus += ncpus;
        groups[n].ncpus = ncpus;
    }

    numgrps = min(remaining_ncpus, numgrps);
    sort(groups, nr_node_ids, sizeof(groups[0]), ncpus_cmp_func, nullptr);

    for (unsigned int n = 0; n < nr_node_ids; n++) {
        if (groups[n].ncpus == NO_CPUS)
            continue;
        WARN_ON_ONCE(numgrps == 0);
        const unsigned int ncpus = groups[n].ncpus;
        const unsigned int ngroups = max(1u, numgrps * ncpus / remaining_ncpus);
        WARN_ON_ONCE(ngroups > ncpus);
        groups[n].ngroups = ngroups;
        remaining_ncpus -= ncpus;
        numgrps -= ngroups;
    }
}

// Spreads cpu_mask over the groups from startgrp on, wrapping at numgrps.
// Returns how many groups were filled, or -ENOMEM.
int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps,
                        const cpumask *node_to_cpumask, const cpumask *cpu_mask, cpumask *nmsk,
                        cpumask *masks)
{
    unsigned int curgrp = startgrp;
    if (cpumask_empty(cpu_mask))
        return 0;

    bool nodemsk[MAX_NUMNODES];
    const unsigned int nodes = get_nodes_in_cpumask(node_to_cpumask, cpu_mask, nodemsk);

    // Fewer groups than nodes: a group takes whole nodes.
    if (numgrps <= nodes) {
        for (unsigned int n = 0; n < nr_node_ids; n++) {
            if (!nodemsk[n])
                continue;
            cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
            cpumask_or(&masks[curgrp], &masks[curgrp], nmsk);
            if (++curgrp == numgrps)
                curgrp = 0;
        }
        return static_cast<int>(numgrps);
    }

    auto *groups = static_cast<node_groups *>(kcalloc(nr_node_ids, sizeof(node_groups), GFP_KERNEL));
    if (!groups)
        return -ENOMEM;
    alloc_nodes_groups(numgrps, node_to_cpumask, cpu_mask, nodemsk, nmsk, groups);

    unsigned int done = 0;
    for (unsigned int i = 0; i < nr_node_ids; i++) {
        const node_groups *nv = &groups[i];
        if (nv->ngroups == NO_CPUS)
            continue;
        cpumask_and(nmsk, cpu_mask, &node_to_cpumask[nv->id]);
        const unsigned int ncpus = cpumask_weight(nmsk);
        if (!ncpus)
            continue;
        WARN_ON_ONCE(nv->ngroups > ncpus);

        // The first ncpus % ngroups groups take one CPU more.
        unsigned int extra_grps = ncpus % nv->ngroups;
        for (unsigned int v = 0; v < nv->ngroups; v++, curgrp++) {
            unsigned int cpus_per_grp = ncpus / nv->ngroups;
            if (extra_grps) {
                cpus_per_grp++;
                extra_grps--;
            }
            // The second pass starts part-way, so wrap here too.
            if (curgrp >= numgrps)
                curgrp = 0;
            grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
        }
        done += nv->ngroups;
    }
    kfree(groups);
    return static_cast<int>(done);
}

} // namespace

cpumask *group_cpus_evenly(unsigned int numgrps)
{
    // No group to put anything in: spreading would write past the array.
    if (numgrps == 0)
        return nullptr;

    auto *node_to_cpumask = static_cast<cpumask *>(kcalloc(nr_node_ids, sizeof(cpumask), GFP_KERNEL));
    if (!node_to_cpumask)
        return nullptr;
    auto *masks = static_cast<cpumask *>(kcalloc(numgrps, sizeof(cpumask), GFP_KERNEL));
    if (!masks) {
        kfree(node_to_cpumask);
        return nullptr;
    }
    for (unsigned int n = 0; n < nr_node_ids; n++)
        cpumask_and(&node_to_cpumask[n], cpumask_of_node(static_cast<int>(n)), cpu_possible_mask);

    // Both passes must see one present mask, whatever CPU hot-plug does
    // meanwhile; a CPU that changes state lands in one pass or the other,
    // and either is correct.
    cpumask nmsk, npresmsk;
    cpumask_clear(&nmsk);
    cpumask_copy(&npresmsk, cpu_present_mask);

    int ret = __group_cpus_evenly(0, numgrps, node_to_cpumask, &npresmsk, &nmsk, masks);
    if (ret >= 0) {
        const unsigned int nr_present = static_cast<unsigned int>(ret);
        // Possible-but-absent CPUs continue after the present ones, or from
        // the first group again when those used every group.
        const unsigned int curgrp = nr_present >= numgrps ? 0 : nr_present;
        cpumask_andnot(&npresmsk, cpu_possible_mask, &npresmsk);
        ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, &npresmsk, &nmsk, masks);
        if (ret >= 0)
            WARN_ON(nr_present + static_cast<unsigned int>(ret) < numgrps);
    }

    kfree(node_to_cpumask);
    if (ret < 0) {
        kfree(masks);
        return nullptr;
    }
    return masks;
}
