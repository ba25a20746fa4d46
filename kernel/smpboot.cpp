// Per-CPU idle tasks: each secondary CPU runs its own from its first
// instruction in the kernel.

#include <kovra/cpu.h>
#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/percpu-defs.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>

namespace {

DEFINE_PER_CPU(task_struct *, idle_threads);

void idle_init(unsigned int cpu)
{
    if (per_cpu(idle_threads, cpu))
        return;
    task_struct *tsk = fork_idle(static_cast<int>(cpu));
    if (IS_ERR(tsk))
        pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
    else
        per_cpu(idle_threads, cpu) = tsk;
}

} // namespace

task_struct *idle_thread_get(unsigned int cpu)
{
    task_struct *tsk = per_cpu(idle_threads, cpu);
    return tsk ? tsk : static_cast<task_struct *>(ERR_PTR(-ENOMEM));
}

void idle_threads_init()
{
    const unsigned int boot_cpu = smp_processor_id();
    per_cpu(idle_threads, boot_cpu) = current;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu != boot_cpu && cpumask_test_cpu(cpu, cpu_possible_mask))
            idle_init(cpu);
}
