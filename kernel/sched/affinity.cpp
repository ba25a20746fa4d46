// Where a task may run: the allowed and effective CPU masks, moving a task's
// CPU, and migrate-disabled sections.

#include "sched.h"

bool is_cpu_allowed(task_struct *p, int cpu)
{
    if (!cpumask_test_cpu(cpu, p->effective_cpus))
        return false;
    if (p->migrate_disable_depth || (p->flags & PF_KTHREAD))
        return cpumask_test_cpu(cpu, cpu_online_mask);
    return cpumask_test_cpu(cpu, cpu_active_mask) && cpumask_test_cpu(cpu, cpu_possible_mask);
}

int select_fallback_rq(int cpu, task_struct *p)
{
    for (unsigned int c = cpumask_first(p->effective_cpus); c < nr_cpu_ids; c = cpumask_next(c, p->effective_cpus)) {
        if (is_cpu_allowed(p, c))
            return c;
    }
    // Nothing left of the task's own mask: widen it to every possible CPU.
    set_cpus_allowed_common(p, cpu_possible_mask, 0);
    for (unsigned int c = cpumask_first(p->effective_cpus); c < nr_cpu_ids; c = cpumask_next(c, p->effective_cpus)) {
        if (is_cpu_allowed(p, c)) {
            if (p->mm)
                pr_info("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
            return c;
        }
    }
    BUG();
}

void set_cpus_allowed_common(task_struct *p, const cpumask *mask, u32)
{
    cpumask_copy(&p->allowed_cpus, mask);
    p->effective_cpus = &p->allowed_cpus;
    p->allowed_count = cpumask_weight(mask);
}

// Point the task at its CPU's queues without the class's migration hook.
void __set_task_cpu(task_struct *p, unsigned int cpu)
{
    p->fair.queue = &cpu_rq(cpu)->fair_queue;
    p->fair.parent = nullptr;
    p->fair.depth = 0;
    smp_wmb();
    WRITE_ONCE(p->thread_info.cpu, cpu);
    p->wake_target_cpu = cpu;
}

void set_task_cpu(task_struct *p, unsigned int cpu)
{
    WARN_ON_ONCE(p->__state != TASK_RUNNING && p->__state != TASK_WAKING && !p->rq_state);
    WARN_ON_ONCE(!cpumask_test_cpu(cpu, cpu_online_mask));
    WARN_ON_ONCE(p->migrate_disable_depth);
    if (task_cpu(p) != cpu) {
        if (p->sched_class->migrate_task_rq)
            p->sched_class->migrate_task_rq(p, cpu);
        p->fair.nr_migrations++;
    }
    __set_task_cpu(p, cpu);
}

void migrate_disable()
{
    task_struct *p = current;
    if (p->migrate_disable_depth) {
        p->migrate_disable_depth++;
        return;
    }
    preempt_disable();
    this_rq()->pinned_count++;
    p->migrate_disable_depth = 1;
    current_thread_info()->lazy_disable_count++;
    preempt_enable();
}

void migrate_enable()
{
    task_struct *p = current;
    if (p->migrate_disable_depth > 1) {
        p->migrate_disable_depth--;
        return;
    }
    if (WARN_ON_ONCE(!p->migrate_disable_depth))
        return;
    preempt_disable();
    // The switch-out narrowed the mask to this CPU; give the task its own
    // mask back before it may move again.
    if (p->effective_cpus != &p->allowed_cpus) {
        rq_lock_cookie rf;
        rq *rq = task_rq_lock(p, &rf);
        p->effective_cpus = &p->allowed_cpus;
        task_rq_unlock(rq, p, &rf);
    }
    barrier();
    p->migrate_disable_depth = 0;
    this_rq()->pinned_count--;
    current_thread_info()->lazy_disable_count--;
    preempt_enable();
}

// ---- The CPU number of the caller ----

DECLARE_PER_CPU(int, cpu_number);

unsigned int raw_smp_processor_id()
{
    return static_cast<unsigned int>(this_cpu_read(cpu_number));
}

unsigned int get_cpu()
{
    preempt_disable();
    return smp_processor_id();
}

void put_cpu()
{
    preempt_enable();
}
