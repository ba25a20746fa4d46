// Host stand-ins for what pids and workqueues take from the scheduler and
// the CPU: one current task, an interrupt mask, wake-ups that are counted.

#include <kovra/completion.h>
#include <kovra/kthread.h>
#include <kovra/sched_task.h>
#include <kovra/wait.h>
#include <asm/irqflags.h>

#include "tasks_env.h"

task_struct init_task;
int tasks_env_wakeups;

namespace {
thread_local unsigned long host_daif = 0;
} // namespace

task_struct *get_current()
{
    return &init_task;
}
unsigned long arch_local_save_flags() { return host_daif; }
void arch_local_irq_restore(unsigned long flags) { host_daif = flags; }
void arch_local_irq_enable() { host_daif &= ~0x80UL; }
void arch_local_irq_disable() { host_daif |= 0x80UL; }

int wake_up_process(task_struct *)
{
    tasks_env_wakeups++;
    return 1;
}

task_struct *get_task_struct(task_struct *t)
{
    return t;
}

void __init_waitqueue_head(waitqueue_head *wq_head, const char *, void *)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

// Workers never start here: tests drive the pools with a fake worker.
task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char[], ...)
{
    return ERR_PTR<task_struct>(-ENOMEM);
}
void kthread_bind_mask(task_struct *, const cpumask *) {}
void kthread_set_per_cpu(task_struct *, int) {}
void set_user_nice(task_struct *, long) {}
void complete(completion *x)
{
    x->done++;
}
void wait_for_completion(completion *) {}
long schedule_timeout(long timeout)
{
    return timeout;
}
extern "C" void schedule() {}

// Interrupt-disabling raw lock forms: the host lock is enough.
void _raw_spin_lock_irq(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    raw_spin_lock(lock);
}
void _raw_spin_unlock_irq(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    raw_spin_unlock(lock);
}
extern "C" void preempt_schedule() {}
void __init_swait_queue_head(swait_queue_head *, const char *, void *) {}
