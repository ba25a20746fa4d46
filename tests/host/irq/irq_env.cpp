// Host stand-ins for what the interrupt core takes from the scheduler and
// the CPU: a current task, the interrupt mask, and handler threads that are
// only recorded.

#include <kovra/fwnode.h>
#include <kovra/interrupt.h>
#include <kovra/sched.h>
#include <asm/irqflags.h>

#include "irq_env.h"

namespace {
thread_local task_struct host_task;
thread_local unsigned long host_daif = 0x80;
} // namespace

int irq_env_wakeups;
int irq_env_threads_created;

task_struct *get_current() { return &host_task; }
unsigned long arch_local_save_flags() { return host_daif; }
void arch_local_irq_restore(unsigned long flags) { host_daif = flags; }
void arch_local_irq_enable() { host_daif &= ~0x80UL; }
void arch_local_irq_disable() { host_daif |= 0x80UL; }

int wake_up_process(task_struct *)
{
    irq_env_wakeups++;
    return 1;
}

// Handler threads: a request gets a task record but nothing runs.
int setup_irq_thread(irq_handler_record *record, unsigned int, bool)
{
    static task_struct threads[256];
    record->thread = &threads[irq_env_threads_created++ % 256];
    return 0;
}

const fwnode_operations of_fwnode_ops = {};
