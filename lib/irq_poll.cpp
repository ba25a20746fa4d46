// Interrupt polling: a device's interrupt schedules its poll instance, and a
// soft interrupt calls the poll functions round-robin within a budget of
// work and one tick, so a busy device cannot keep a CPU to itself.

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/init.h>
#include <kovra/irq_poll.h>
#include <kovra/jiffies.h>
#include <kovra/percpu-defs.h>
#include <kovra/softirq.h>
#include <kovra/string.h>
#include <kovra/timer.h>
#include <asm/irqflags.h>

static constexpr int irq_poll_budget = 256;

static DEFINE_PER_CPU(list_head, blk_cpu_iopoll);

namespace {

void irq_poll_softirq(softirq_action *)
{
    list_head *list = &this_cpu_var(blk_cpu_iopoll);
    int rearm = 0, budget = irq_poll_budget;
    const unsigned long start_time = jiffies;

    local_irq_disable();
    while (!list_empty(list)) {
        // Out of budget or a tick gone: leave the rest for the next run.
        if (budget <= 0 || time_after(jiffies, start_time)) {
            rearm = 1;
            break;
        }
        local_irq_enable();

        // Only this path removes entries while interrupts are on; handlers
        // append, so the head stays valid.
        irq_poll *iop = list_entry(list->next, irq_poll, list);
        const int weight = iop->weight;
        int work = 0;
        if (test_bit(IRQ_POLL_F_SCHED, &iop->state))
            work = iop->poll(iop, weight);
        budget -= work;

        local_irq_disable();
        // A poll that used its whole weight has more to do: to the tail,
        // unless it is being disabled.
        if (work >= weight) {
            if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
                __irq_poll_complete(iop);
            else
                list_move_tail(&iop->list, list);
        }
    }
    if (rearm)
        __raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
    local_irq_enable();
}

} // namespace

void irq_poll_sched(irq_poll *iop)
{
    if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
        return;
    if (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
        return;
    irqsave_guard g;
    list_add_tail(&iop->list, &this_cpu_var(blk_cpu_iopoll));
    raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
}

void __irq_poll_complete(irq_poll *iop)
{
    list_del(&iop->list);
    clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

void irq_poll_complete(irq_poll *iop)
{
    irqsave_guard g;
    __irq_poll_complete(iop);
}

void irq_poll_disable(irq_poll *iop)
{
    set_bit(IRQ_POLL_F_DISABLE, &iop->state);
    // Owning the scheduled bit means the poll path is done with it.
    while (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
        msleep(1);
    clear_bit(IRQ_POLL_F_DISABLE, &iop->state);
}

void irq_poll_enable(irq_poll *iop)
{
    BUG_ON(!test_bit(IRQ_POLL_F_SCHED, &iop->state));
    clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

void irq_poll_init(irq_poll *iop, int weight, irq_poll_fn *poll_fn)
{
    memset(iop, 0, sizeof(*iop));
    INIT_LIST_HEAD(&iop->list);
    iop->weight = weight;
    iop->poll = poll_fn;
}

extern "C" int __init irq_poll_setup()
{
    unsigned int i;
    for_each_possible_cpu(i)
        INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, i));
    open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
    return 0;
}
subsys_initcall(irq_poll_setup);
