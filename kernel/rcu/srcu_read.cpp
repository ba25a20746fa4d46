// SRCU readers: two counters per CPU and index, and the sums an updater
// reads to learn whether any reader of an index remains.

#include <kovra/percpu.h>
#include <kovra/srcu.h>

// The increments are atomic read-modify-writes, so a reader moved to another
// CPU between finding its counter and bumping it still counts exactly once:
// only the sums over all CPUs matter, and no preemption control is needed.

int __srcu_read_lock(srcu_struct *ssp)
{
    const int idx = READ_ONCE(ssp->srcu_idx) & 0x1;
    atomic_long_inc(&this_cpu_ptr(ssp->sda)->srcu_lock_count[idx]);
    // The increment is seen before anything the section reads.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return idx;
}

void __srcu_read_unlock(srcu_struct *ssp, int idx)
{
    // Everything the section did is seen before the increment.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    atomic_long_inc(&this_cpu_ptr(ssp->sda)->srcu_unlock_count[idx]);
}

unsigned long srcu_readers_lock_idx(srcu_struct *ssp, int idx)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += atomic_long_read(&per_cpu_ptr(ssp->sda, cpu)->srcu_lock_count[idx]);
    return sum;
}

unsigned long srcu_readers_unlock_idx(srcu_struct *ssp, int idx)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += atomic_long_read(&per_cpu_ptr(ssp->sda, cpu)->srcu_unlock_count[idx]);
    return sum;
}

bool srcu_readers_active(srcu_struct *ssp)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        for (int i = 0; i < 2; i++)
            sum += atomic_long_read(&sdp->srcu_lock_count[i]) - atomic_long_read(&sdp->srcu_unlock_count[i]);
    }
    return sum;
}
