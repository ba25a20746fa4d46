// From the root controller to the handlers: resolve the number, run the
// line's flow handler, and run the handler list on its behalf.

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <asm/irqflags.h>

#include "internals.h"

irqreturn_t irq_default_primary_handler(int, void *)
{
    return IRQ_WAKE_THREAD;
}

irqreturn_t no_action(int, void *)
{
    return IRQ_NONE;
}

namespace {

void warn_no_thread(unsigned int irq, irq_handler_record *record)
{
    if (test_and_set_bit(IRQ_THREAD_WARNED, &record->thread_bits))
        return;
    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
           irq, record->name);
}

// A thread that is on its way out must not be woken: the primary handler
// already quieted the device, so the interrupt counts as handled.
bool thread_is_exiting(const irq_handler_record *record)
{
    return record->thread && (record->thread->flags & PF_EXITING);
}

} // namespace

void __irq_wake_thread(irq_desc *desc, irq_handler_record *record)
{
    if (thread_is_exiting(record))
        return;
    if (test_and_set_bit(IRQ_THREAD_RUN, &record->thread_bits))
        return;
    desc->oneshot_pending |= record->oneshot_bit;
    atomic_inc(&desc->active_threads);
    wake_up_process(record->thread);
}

irqreturn_t __handle_irq_event_percpu(irq_desc *desc)
{
    irqreturn_t retval = IRQ_NONE;
    const unsigned int irq = desc->irq_data.irq;

    for (irq_handler_record *record = desc->action; record; record = record->next) {
        const irqreturn_t res = record->handler(static_cast<int>(irq), record->cookie);
        if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
                      reinterpret_cast<void *>(record->handler)))
            local_irq_disable();
        if (res == IRQ_WAKE_THREAD) {
            if (!record->thread_handler)
                warn_no_thread(irq, record);
            else
                __irq_wake_thread(desc, record);
        }
        retval |= res;
    }
    return retval;
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc)
{
    const irqreturn_t retval = __handle_irq_event_percpu(desc);
    // The random pool and spurious detection hook in here when they exist.
    return retval;
}

irqreturn_t handle_irq_event(irq_desc *desc) KOVRA_NO_TSA
{
    desc->core_state &= ~IRQS_PENDING;
    irqd_state_set(desc, IRQ_STATE_IN_PROGRESS);
    raw_spin_unlock(&desc->lock);
    const irqreturn_t ret = handle_irq_event_percpu(desc);
    raw_spin_lock(&desc->lock);
    irqd_state_clear(desc, IRQ_STATE_IN_PROGRESS);
    return ret;
}

int handle_irq_desc(irq_desc *desc)
{
    if (!desc)
        return -EINVAL;
    if (WARN_ON_ONCE(irqd_is_set(desc, IRQ_STATE_ENFORCE_IRQ_CONTEXT) && !irq_hard_context()))
        return -EPERM;
    desc->handle_irq(desc);
    return 0;
}

int generic_handle_irq(unsigned int irq)
{
    return handle_irq_desc(irq_to_desc(irq));
}

int generic_handle_irq_safe(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    const int ret = generic_handle_irq(irq);
    local_irq_restore(flags);
    return ret;
}

int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq)
{
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq)
{
    unsigned long flags;
    local_irq_save(flags);
    const int ret = generic_handle_domain_irq(domain, hwirq);
    local_irq_restore(flags);
    return ret;
}

int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq)
{
    WARN_ON_ONCE(!in_nmi());
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}
