// Scheduler start-up: run queues, the root group and the boot CPU's idle
// task before interrupts are enabled; the statistics switch and the
// scheduler's own boot options.

#include "sched.h"

#include <kovra/init.h>
#include <kovra/mm_types.h>
#include <kovra/kstrtox.h>
#include <kovra/slab.h>
#include <kovra/vsprintf.h>

int scheduler_up;
bool smp_setup_done;
unsigned long load_sample_due;
int sysctl_resched_latency_warn_ms = 100;

// The root of the CPU controller's group tree: every task belongs to it
// until groups exist.
struct task_group {
    runnable_entity **se;
    cfs_rq **cfs_rq;
    unsigned long shares;
    task_group *parent;
    list_head list;
    list_head siblings;
    list_head children;
};
task_group root_task_group;
static LIST_HEAD(task_groups);

static void init_rq(rq *rq, int cpu)
{
    raw_spin_lock_init(&rq->lock);
    rq->nr_running = 0;
    init_cfs_rq(&rq->fair_queue);
    rq->fair_queue.rq = rq;
    rq->fair_queue.owner_group = &root_task_group;
    init_rt_rq(&rq->rt_queue);
    init_dl_rq(&rq->dl_queue);
    INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
    rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
    root_task_group.cfs_rq[cpu] = &rq->fair_queue;
    root_task_group.se[cpu] = nullptr;
    rq->rt_queue.rt_runtime = global_rt_runtime();
    rq->cpu_capacity = rq->cpu_capacity_full = SCHED_CAPACITY_SCALE;
    // A CPU takes ordinary tasks only once it has been activated.
    rq->balance_callback = &balance_push_callback;
    rq->next_balance = jiffies;
    rq->cpu = cpu;
    rq->online = 0;
    rq->idle_since = 0;
    rq->avg_idle = 2 * sysctl_sched_migration_cost;
    rq->last_wake_jiffies = jiffies;
    rq->wake_idle_estimate = rq->avg_idle;
    rq->max_idle_balance_cost = sysctl_sched_migration_cost;
    INIT_LIST_HEAD(&rq->fair_tasks);
    atomic_set(&rq->tickless_kick_flags, 0);
    atomic_set(&rq->iowait_count, 0);
}

void sched_init()
{
    // Every "above" test relies on this order.
    BUG_ON(sched_class_order[STOP_CLASS] != &stop_sched_class || sched_class_order[DL_CLASS] != &dl_sched_class ||
           sched_class_order[RT_CLASS] != &rt_sched_class || sched_class_order[FAIR_CLASS] != &fair_sched_class ||
           sched_class_order[IDLE_CLASS] != &idle_sched_class);

    void **ptr = static_cast<void **>(kzalloc(2 * nr_cpu_ids * sizeof(void *), GFP_NOWAIT));
    BUG_ON(!ptr);
    root_task_group.se = reinterpret_cast<runnable_entity **>(ptr);
    root_task_group.cfs_rq = reinterpret_cast<cfs_rq **>(ptr + nr_cpu_ids);
    root_task_group.shares = NICE_0_LOAD;
    INIT_LIST_HEAD(&root_task_group.children);
    INIT_LIST_HEAD(&root_task_group.siblings);
    list_add(&root_task_group.list, &task_groups);

    for (unsigned int cpu = cpumask_first(cpu_possible_mask); cpu < nr_cpu_ids;
         cpu = cpumask_next(cpu, cpu_possible_mask))
        init_rq(cpu_rq(cpu), cpu);

    task_struct *boot = current;
    boot->policy = SCHED_NORMAL;
    boot->nice_prio = boot->base_prio = boot->prio = DEFAULT_PRIO;
    boot->sched_class = &fair_sched_class;
    boot->group = &root_task_group;
    set_load_weight(boot, false);
    boot->flags |= PF_KTHREAD;
    // The boot task runs on the kernel's address space as a borrower: the
    // first switch to a user task gives that borrowed reference back.
    mmgrab(&init_mm);
    init_idle(boot, smp_processor_id());

    load_sample_due = jiffies + 1251;
    // The boot CPU is active from the start.
    this_rq()->balance_callback = nullptr;
    scheduler_up = 1;
}

void init_idle(task_struct *idle, int cpu) KOVRA_NO_TSA
{
    rq *rq = cpu_rq(cpu);
    __sched_fork(idle);

    const unsigned long flags = raw_spin_lock_irqsave(&idle->priority_lock);
    raw_spin_rq_lock(rq);
    idle->__state = TASK_RUNNING;
    idle->fair.exec_start = sched_clock();
    idle->flags |= PF_NO_SETAFFINITY | PF_KTHREAD;
    set_cpus_allowed_common(idle, sched_cpumask_of(cpu), 0);
    __set_task_cpu(idle, cpu);
    rq->idle = idle;
    smp_store_release(&rq->curr, idle);
    idle->rq_state = TASK_ON_RQ_QUEUED;
    idle->on_cpu = 1;
    raw_spin_rq_unlock(rq);
    raw_spin_unlock_irqrestore(&idle->priority_lock, flags);

    idle->thread_info.preempt_count = 1 | PREEMPT_ENABLED;
    idle->thread_info.lazy_disable_count = 0;
    idle->sched_class = &idle_sched_class;
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void sched_init_smp()
{
    // The boot task and its children were kept on the boot CPU until the
    // others were up.
    set_cpus_allowed_common(current, cpu_possible_mask, 0);
    current->flags &= ~PF_NO_SETAFFINITY;
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
    smp_setup_done = true;
}

static int __init setup_schedstats(char *str)
{
    if (str && !strcmp(str, "enable")) {
        sched_schedstats = true;
        return 1;
    }
    if (str && !strcmp(str, "disable")) {
        sched_schedstats = false;
        return 1;
    }
    pr_warn("Unable to parse schedstats=\n");
    return 0;
}
__setup("schedstats=", setup_schedstats);

static int __init setup_resched_latency_warn_ms(char *str)
{
    long val;
    if (kstrtol(str, 0, &val))
        pr_warn("Unable to set resched_latency_warn_ms\n");
    else
        sysctl_resched_latency_warn_ms = static_cast<int>(val);
    return 1;
}
__setup("resched_latency_warn_ms=", setup_resched_latency_warn_ms);

void force_schedstat_enabled()
{
    if (!sched_schedstats) {
        pr_info("kernel profiling enabled schedstats, disable via kernel.sched_schedstats.\n");
        sched_schedstats = true;
    }
}
