// Stand-ins for what the time code calls outside itself: the current task,
// interrupt masking, bottom halves and the softirq vectors. Raised vectors
// are only recorded; tests run them when they choose.
#include "time_env.h"

#include <kovra/sched.h>
#include <kovra/softirq.h>

#include <asm/irqflags.h>

namespace {
thread_local task_struct host_task{};
thread_local unsigned long host_daif;
softirq_action vectors[NR_SOFTIRQS];
unsigned int raised;
} // namespace

task_struct *get_current() { return &host_task; }
unsigned long arch_local_save_flags() { return host_daif; }
void arch_local_irq_restore(unsigned long flags) { host_daif = flags; }
void arch_local_irq_enable() { host_daif &= ~0x80UL; }
void arch_local_irq_disable() { host_daif |= 0x80UL; }

void open_softirq(int nr, void (*action)(softirq_action *)) { vectors[nr].action = action; }
void raise_timer_softirq() { raised |= 1U << TIMER_SOFTIRQ; }
void raise_hrtimer_softirq() { raised |= 1U << HRTIMER_SOFTIRQ; }
void __local_bh_disable_ip(unsigned long, unsigned int) {}
void __local_bh_enable_ip(unsigned long, unsigned int) {}
// The tick's RCU work has nothing to do without RCU.
void rcu_sched_clock_irq(int) {}
// Nor the scheduler's, without run queues.
void scheduler_tick() {}

int wake_up_process(task_struct *p)
{
    p->__state = TASK_RUNNING;
    return 1;
}

unsigned int time_env_run_softirqs()
{
    const unsigned int ran = raised;
    raised = 0;
    for (int nr = 0; nr < NR_SOFTIRQS; nr++)
        if ((ran & (1U << nr)) && vectors[nr].action)
            vectors[nr].action(&vectors[nr]);
    return ran;
}
