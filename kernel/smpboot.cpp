// Per-CPU idle tasks: each secondary CPU runs its own from its first
// instruction in the kernel. Per-CPU hot-plug threads: created before their
// CPU starts, parked until it runs, then looping over their subsystem's
// should-run and thread functions.

#include <kovra/cpu.h>
#include <kovra/cpumask.h>
#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/kthread.h>
#include <kovra/percpu.h>
#include <kovra/slab.h>
#include <kovra/smpboot.h>
#include <kovra/spinlock.h>
#include <kovra/topology.h>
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

// ---- Per-CPU hot-plug threads ----

namespace {

enum { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct smpboot_thread_data {
    unsigned int cpu;
    unsigned int status;
    percpu_thread_desc *ht;
};

// Guards the descriptor list and the creation, parking and unparking of the
// threads; nests inside the CPU hot-plug lock.
DEFINE_MUTEX(smpboot_threads_lock);
LIST_HEAD(hotplug_threads);

task_struct **thread_slot(const percpu_thread_desc *ht, unsigned int cpu)
{
    return per_cpu_ptr(ht->slot, cpu);
}

// The thread's state is set before the checks, with preemption off, so a
// wake-up for new work or a park request between the check and schedule()
// is not lost.
int smpboot_thread_fn(void *data)
{
    auto *td = static_cast<smpboot_thread_data *>(data);
    percpu_thread_desc *ht = td->ht;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        preempt_disable();
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->on_cleanup && td->status != HP_THREAD_NONE)
                ht->on_cleanup(td->cpu, cpumask_test_cpu(td->cpu, cpu_online_mask));
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->on_park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != smp_processor_id());
                ht->on_park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }
        BUG_ON(td->cpu != smp_processor_id());

        if (td->status == HP_THREAD_NONE || td->status == HP_THREAD_PARKED) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            void (*hook)(unsigned int) = td->status == HP_THREAD_NONE ? ht->on_setup : ht->on_unpark;
            if (hook)
                hook(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }

        if (!ht->should_run_fn(td->cpu)) {
            preempt_enable_no_resched();
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            ht->thread_fn(td->cpu);
        }
    }
}

// The thread starts parked: it may only run on its CPU, which need not be up
// yet; unparking binds it there.
int __smpboot_create_thread(percpu_thread_desc *ht, unsigned int cpu)
{
    if (*thread_slot(ht, cpu))
        return 0;
    auto *td = static_cast<smpboot_thread_data *>(kmalloc_node(sizeof(smpboot_thread_data), GFP_KERNEL,
                                                               cpu_to_node(cpu)));
    if (!td)
        return -ENOMEM;
    *td = {cpu, HP_THREAD_NONE, ht};

    task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->name_fmt);
    if (IS_ERR(tsk)) {
        kfree(td);
        return static_cast<int>(PTR_ERR(tsk));
    }
    kthread_set_per_cpu(tsk, static_cast<int>(cpu));
    kthread_park(tsk);
    get_task_struct(tsk);
    *thread_slot(ht, cpu) = tsk;
    if (ht->on_create) {
        // The hook may change the scheduling class: the thread must be
        // off every run queue.
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->on_create(cpu);
    }
    return 0;
}

void smpboot_destroy_threads(percpu_thread_desc *ht)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        task_struct **slot = thread_slot(ht, static_cast<unsigned int>(cpu));
        if (task_struct *tsk = *slot) {
            kthread_stop(tsk);
            put_task_struct(tsk);
            *slot = nullptr;
        }
    }
}

} // namespace

int smpboot_create_threads(unsigned int cpu)
{
    mutex_guard g(&smpboot_threads_lock);
    for (percpu_thread_desc &ht : list_entries(&hotplug_threads, &percpu_thread_desc::list)) {
        const int ret = __smpboot_create_thread(&ht, cpu);
        if (ret)
            return ret;
    }
    return 0;
}

int smpboot_unpark_threads(unsigned int cpu)
{
    mutex_guard g(&smpboot_threads_lock);
    for (percpu_thread_desc &ht : list_entries(&hotplug_threads, &percpu_thread_desc::list))
        if (!ht.self_parking)
            kthread_unpark(*thread_slot(&ht, cpu));
    return 0;
}

int smpboot_register_percpu_thread(percpu_thread_desc *plug_thread)
{
    cpus_read_lock();
    int ret = 0;
    {
        mutex_guard g(&smpboot_threads_lock);
        int cpu;
        for_each_online_cpu(cpu) {
            ret = __smpboot_create_thread(plug_thread, static_cast<unsigned int>(cpu));
            if (ret) {
                smpboot_destroy_threads(plug_thread);
                break;
            }
            if (!plug_thread->self_parking)
                kthread_unpark(*thread_slot(plug_thread, static_cast<unsigned int>(cpu)));
        }
        if (!ret)
            list_add(&plug_thread->list, &hotplug_threads);
    }
    cpus_read_unlock();
    return ret;
}
