// CPU-mask helpers that spread or distribute work over CPUs, and the global
// masks they consult.

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/sched.h>

unsigned int nr_cpu_ids = NR_CPUMASK_BITS;
cpumask __cpu_possible_mask;
cpumask __cpu_online_mask;
cpumask __cpu_present_mask;
cpumask __cpu_active_mask;
atomic_t __num_online_cpus;
cpumask node_to_cpumask_map[MAX_NUMNODES];
unsigned int nr_node_ids = 1;
cpumask cpu_sibling_map[NR_CPUMASK_BITS];

namespace {

// Previous pick of the distribute helpers, one per CPU. Accessed without a
// lock: callers run with preemption off or accept a stale value.
unsigned int distribute_cpu_mask_prev[NR_CPUMASK_BITS];

unsigned int this_cpu()
{
#ifdef KOVRA_HOST
    return 0;
#else
    return current->thread_info.cpu;
#endif
}

} // namespace

unsigned int cpumask_next_wrap(int n, const cpumask *mask, int start, bool wrap)
{
    for (;;) {
        const unsigned int next = cpumask_next(n, mask);
        if (wrap && n < start && static_cast<unsigned int>(start) <= next)
            return nr_cpumask_bits;
        if (next >= nr_cpumask_bits) {
            // Come round once from the beginning; the test above ends the
            // second lap at start.
            wrap = true;
            n = -1;
            continue;
        }
        return next;
    }
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
    unsigned int cpu;
    const unsigned int online = num_online_cpus();
    // Wrap: the caller may ask for more CPUs than are online.
    i = online ? i % online : 0;

    if (node == -1) {
        cpu = cpumask_nth(i, cpu_online_mask);
        if (cpu < nr_cpu_ids)
            return cpu;
    } else {
        const cpumask *node_mask = cpumask_of_node(node);
        cpu = i < nr_cpu_ids ? cpumask_nth_and(i, cpu_online_mask, node_mask) : nr_cpu_ids;
        if (cpu < nr_cpu_ids)
            return cpu;
        i -= cpumask_weight_and(cpu_online_mask, node_mask);
        cpu = cpumask_nth_andnot(i, cpu_online_mask, node_mask);
        if (cpu < nr_cpu_ids)
            return cpu;
    }
    BUG();
}

unsigned int cpumask_any_and_distribute(const cpumask *src1p, const cpumask *src2p)
{
    unsigned int &prev_slot = distribute_cpu_mask_prev[this_cpu()];
    const unsigned int prev = READ_ONCE(prev_slot);
    unsigned int next = cpumask_next_and(static_cast<int>(prev), src1p, src2p);
    if (next >= nr_cpu_ids)
        next = cpumask_first_and(src1p, src2p);
    if (next < nr_cpu_ids)
        WRITE_ONCE(prev_slot, next);
    return next;
}

unsigned int cpumask_any_distribute(const cpumask *srcp)
{
    unsigned int &prev_slot = distribute_cpu_mask_prev[this_cpu()];
    const unsigned int prev = READ_ONCE(prev_slot);
    unsigned int next = cpumask_next(static_cast<int>(prev), srcp);
    if (next >= nr_cpu_ids)
        next = cpumask_first(srcp);
    if (next < nr_cpu_ids)
        WRITE_ONCE(prev_slot, next);
    return next;
}
