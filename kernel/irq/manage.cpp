// Installing and removing handlers on interrupt lines: the sharing rules,
// forced threading, the start of a line at its first handler and its shut
// down at the last, and the per-CPU-device variant.

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/percpu.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <asm/irqflags.h>

#include "internals.h"

irqreturn_t irq_forced_secondary_handler(int irq, void *)
{
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_NONE;
}

void cpu_relax_irq()
{
#ifndef KOVRA_HOST
    __asm__ volatile("yield" ::: "memory");
#endif
}

namespace {

irqreturn_t irq_nested_primary_handler(int irq, void *)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

// Waits until no CPU runs the hard handlers of the line.
void __synchronize_hardirq(irq_desc *desc) KOVRA_NO_TSA
{
    for (;;) {
        while (irqd_irq_inprogress(desc))
            cpu_relax_irq();
        const unsigned long flags = raw_spin_lock_irqsave(&desc->lock);
        const bool inprogress = irqd_irq_inprogress(desc);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        if (!inprogress)
            return;
    }
}

// Converts a hard handler into a threaded one: the hard part only wakes the
// thread, and the line stays masked until the thread has run.
int irq_setup_forced_threading(irq_handler_record *record)
{
    if (record->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
        return 0;
    if (record->handler == irq_default_primary_handler)
        return 0;
    record->flags |= IRQ_REQ_ONESHOT;
    if (record->handler && record->thread_handler) {
        auto *secondary = static_cast<irq_handler_record *>(kzalloc(sizeof(irq_handler_record), GFP_KERNEL));
        if (!secondary)
            return -ENOMEM;
        secondary->handler = irq_forced_secondary_handler;
        secondary->thread_handler = record->thread_handler;
        secondary->cookie = record->cookie;
        secondary->irq = record->irq;
        secondary->name = record->name;
        record->secondary = secondary;
    }
    set_bit(IRQ_THREAD_FORCED, &record->thread_bits);
    record->thread_handler = record->handler;
    record->handler = irq_default_primary_handler;
    return 0;
}

bool flags_compatible(const irq_handler_record *old, const irq_handler_record *n, u32 oldtype)
{
    return (old->flags & n->flags & IRQ_REQ_SHARED) && (n->flags & IRQ_REQ_TRIGGER_MASK) == oldtype &&
           !((old->flags ^ n->flags) & (IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT));
}

void release_threads(irq_handler_record *record)
{
    irq_stop_thread(record);
    if (record->secondary)
        irq_stop_thread(record->secondary);
}

// Part of __setup_irq run under the descriptor lock: sharing checks, the
// oneshot bit, and the start of a line at its first handler.
int setup_irq_locked(irq_desc *desc, irq_handler_record *n) KOVRA_REQUIRES(desc->lock)
{
    const unsigned int irq = desc->irq_data.irq;
    irq_handler_record **link = &desc->action;
    irq_handler_record *old = *link;
    unsigned long thread_mask = 0;
    const bool shared = old != nullptr;

    if (old) {
        if (desc->core_state & IRQS_NMI_MODE) {
            pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", n->name, irq,
                   desc->irq_data.chip->name);
            return -EINVAL;
        }
        u32 oldtype;
        if (irqd_is_set(desc, IRQ_STATE_TRIGGER_SET)) {
            oldtype = irqd_get_trigger_type(&desc->irq_data);
        } else {
            oldtype = n->flags & IRQ_REQ_TRIGGER_MASK;
            irqd_set_trigger_type(&desc->irq_data, oldtype);
        }
        if (!flags_compatible(old, n, oldtype)) {
            if (!(n->flags & IRQ_REQ_PROBE_SHARED))
                pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, n->flags, n->name,
                       old->flags, old->name);
            return -EBUSY;
        }
        do {
            thread_mask |= old->oneshot_bit;
            link = &old->next;
            old = *link;
        } while (old);
    }

    if (n->flags & IRQ_REQ_ONESHOT) {
        if (thread_mask == ~0UL)
            return -EBUSY;
        n->oneshot_bit = 1UL << ffz(thread_mask);
    } else if (n->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & IRQCHIP_FLAG_ONESHOT_SAFE)) {
        pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", n->name, irq);
        return -EINVAL;
    }

    if (!shared) {
        if (n->flags & IRQ_REQ_TRIGGER_MASK) {
            const int ret = __irq_set_trigger(desc, n->flags & IRQ_REQ_TRIGGER_MASK);
            if (ret)
                return ret;
        }
        const int ret = irq_activate(desc);
        if (ret)
            return ret;
        desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_MODE | IRQS_WAITING);
        irqd_state_clear(desc, IRQ_STATE_IN_PROGRESS);
        if (n->flags & IRQ_REQ_PERCPU) {
            irqd_state_set(desc, IRQ_STATE_PER_CPU);
            desc->status |= IRQ_PER_CPU;
            if (n->flags & IRQ_REQ_NO_DEBUG)
                desc->status |= IRQ_SKIP_DEBUG;
        }
        if (n->flags & IRQ_REQ_ONESHOT)
            desc->core_state |= IRQS_ONESHOT_MODE;
        if (n->flags & IRQ_REQ_NO_BALANCE) {
            desc->status |= IRQ_NO_BALANCE;
            irqd_state_set(desc, IRQ_STATE_NO_BALANCE);
        }
        if (!(n->flags & IRQ_REQ_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN)) {
            irq_startup(desc, true, false);
        } else {
            WARN_ON_ONCE(n->flags & IRQ_REQ_SHARED);
            desc->depth = 1;
        }
    } else if (n->flags & IRQ_REQ_TRIGGER_MASK) {
        const u32 nmsk = n->flags & IRQ_REQ_TRIGGER_MASK;
        const u32 omsk = irqd_get_trigger_type(&desc->irq_data);
        if (nmsk != omsk)
            pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
    }

    *link = n;
    desc->handler_count++;
    desc->event_count = 0;
    desc->unhandled_count = 0;
    if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
        desc->core_state &= ~IRQS_SPURIOUS_OFF;
        if (desc->depth && !--desc->depth)
            irq_startup(desc, true, false);
    }
    return 0;
}

int __setup_irq(unsigned int irq, irq_desc *desc, irq_handler_record *n) KOVRA_NO_TSA
{
    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &none_chip)
        return -ENOSYS;

    n->irq = irq;
    if (!(n->flags & IRQ_REQ_TRIGGER_MASK))
        n->flags |= irqd_get_trigger_type(&desc->irq_data);

    const bool nested = desc->status & IRQ_NESTED_THREADED;
    if (nested) {
        if (!n->thread_handler)
            return -EINVAL;
        n->handler = irq_nested_primary_handler;
    } else if (!(desc->status & IRQ_NOTHREAD)) {
        const int ret = irq_setup_forced_threading(n);
        if (ret)
            return ret;
    }

    int ret = 0;
    if (n->thread_handler && !nested) {
        ret = setup_irq_thread(n, irq, false);
        if (!ret && n->secondary)
            ret = setup_irq_thread(n->secondary, irq, true);
        if (ret) {
            release_threads(n);
            return ret;
        }
    }

    if (desc->irq_data.chip->flags & IRQCHIP_FLAG_ONESHOT_SAFE)
        n->flags &= ~IRQ_REQ_ONESHOT;

    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    if (!desc->action && desc->irq_data.chip->request_resources) {
        ret = desc->irq_data.chip->request_resources(&desc->irq_data);
        if (ret) {
            pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", n->name, irq,
                   desc->irq_data.chip->name);
            chip_bus_sync_unlock(desc);
            mutex_unlock(&desc->request_mutex);
            release_threads(n);
            return ret;
        }
    }

    const unsigned long flags = raw_spin_lock_irqsave(&desc->lock);
    ret = setup_irq_locked(desc, n);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (ret && !desc->action && desc->irq_data.chip->release_resources)
        desc->irq_data.chip->release_resources(&desc->irq_data);
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
    if (ret) {
        release_threads(n);
        return ret;
    }
    wake_up_and_wait_for_irq_thread_ready(desc, n);
    wake_up_and_wait_for_irq_thread_ready(desc, n->secondary);
    return 0;
}

irq_handler_record *remove_record(irq_desc *desc, void *cookie) KOVRA_REQUIRES(desc->lock)
{
    for (irq_handler_record **link = &desc->action; *link; link = &(*link)->next) {
        irq_handler_record *record = *link;
        if (record->cookie != cookie)
            continue;
        *link = record->next;
        desc->handler_count--;
        if (!desc->action) {
            desc->status &= ~IRQ_UNLAZY_DISABLE;
            irq_shutdown(desc);
        }
        return record;
    }
    return nullptr;
}

irq_handler_record *__free_irq(irq_desc *desc, void *cookie) KOVRA_NO_TSA
{
    const unsigned int irq = desc->irq_data.irq;
    WARN(in_hardirq(), "Trying to free IRQ %d from IRQ context!\n", irq);

    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    unsigned long flags = raw_spin_lock_irqsave(&desc->lock);
    irq_handler_record *record = remove_record(desc, cookie);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    chip_bus_sync_unlock(desc);
    if (!record) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        mutex_unlock(&desc->request_mutex);
        return nullptr;
    }
    __synchronize_hardirq(desc);
    release_threads(record);

    if (!desc->action) {
        chip_bus_lock(desc);
        flags = raw_spin_lock_irqsave(&desc->lock);
        irq_domain_deactivate_irq(&desc->irq_data);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        if (desc->irq_data.chip->release_resources)
            desc->irq_data.chip->release_resources(&desc->irq_data);
        chip_bus_sync_unlock(desc);
    }
    mutex_unlock(&desc->request_mutex);
    irq_chip_pm_put(&desc->irq_data);
    kfree(record->secondary);
    return record;
}

} // namespace

// The handler threads live in irq_thread.cpp. Where that file is not part of
// the build, a request that must be threaded is refused rather than run in
// hard interrupt context.
__weak int setup_irq_thread(irq_handler_record *, unsigned int, bool)
{
    return -ENOSYS;
}

__weak void wake_up_and_wait_for_irq_thread_ready(irq_desc *, irq_handler_record *) {}

__weak void irq_stop_thread(irq_handler_record *record)
{
    record->thread = nullptr;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *cookie)
{
    if (irq == IRQ_LINE_ABSENT)
        return -ENOTCONN;
    if (((flags & IRQ_REQ_SHARED) && !cookie) ||
        ((flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_NO_AUTOEN)) ||
        (!(flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_COND_SUSPEND)) ||
        ((flags & IRQ_REQ_NO_SUSPEND) && (flags & IRQ_REQ_COND_SUSPEND)))
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_can_request(desc))
        return -EINVAL;
    if (WARN_ON(desc->status & IRQ_PER_CPU_DEV))
        return -EINVAL;
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }
    auto *record = static_cast<irq_handler_record *>(kzalloc(sizeof(irq_handler_record), GFP_KERNEL));
    if (!record)
        return -ENOMEM;
    record->handler = handler;
    record->thread_handler = thread_fn;
    record->flags = static_cast<u32>(flags);
    record->name = name;
    record->cookie = cookie;

    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0) {
        kfree(record);
        return ret;
    }
    ret = __setup_irq(irq, desc, record);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(record->secondary);
        kfree(record);
    }
    return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *cookie)
{
    if (irq == IRQ_LINE_ABSENT)
        return -ENOTCONN;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (desc->status & IRQ_NESTED_THREADED) {
        const int ret = request_threaded_irq(irq, nullptr, handler, flags, name, cookie);
        return ret ? ret : 1;
    }
    return request_irq(irq, handler, flags, name, cookie);
}

const void *free_irq(unsigned int irq, void *cookie)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->status & IRQ_PER_CPU_DEV))
        return nullptr;
    irq_handler_record *record = __free_irq(desc, cookie);
    if (!record)
        return nullptr;
    const char *name = record->name;
    kfree(record);
    return name;
}

int can_request_irq(unsigned int irq, unsigned long flags)
{
    unsigned long lflags;
    irq_desc *desc = irq_get_desc_lock(irq, &lflags, 0);
    if (!desc)
        return 0;
    int can = 0;
    if (irq_settings_can_request(desc))
        can = !desc->action || (desc->action->flags & flags & IRQ_REQ_SHARED);
    irq_put_desc_unlock(desc, lflags);
    return can;
}

int setup_percpu_irq(unsigned int irq, irq_handler_record *record)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !(desc->status & IRQ_PER_CPU_DEV))
        return -EINVAL;
    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0)
        return ret;
    ret = __setup_irq(irq, desc, record);
    if (ret)
        irq_chip_pm_put(&desc->irq_data);
    return ret;
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                         void *percpu_cookie)
{
    if (!percpu_cookie)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_can_request(desc) || !(desc->status & IRQ_PER_CPU_DEV))
        return -EINVAL;
    if (flags && flags != IRQ_REQ_TIMER_REQUEST)
        return -EINVAL;
    auto *record = static_cast<irq_handler_record *>(kzalloc(sizeof(irq_handler_record), GFP_KERNEL));
    if (!record)
        return -ENOMEM;
    record->handler = handler;
    record->flags = static_cast<u32>(flags) | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
    record->name = name;
    record->percpu_cookie = percpu_cookie;

    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0) {
        kfree(record);
        return ret;
    }
    ret = __setup_irq(irq, desc, record);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(record);
    }
    return ret;
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    const unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    type &= IRQ_TYPE_SENSE_MASK;
    if (type == IRQ_TYPE_NONE)
        type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc, type)) {
        WARN(1, "failed to set type for IRQ%d\n", irq);
        irq_put_desc_unlock(desc, flags);
        return;
    }
    irq_percpu_enable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
    const unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
    const unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return false;
    const bool enabled = cpumask_test_cpu(static_cast<int>(cpu), desc->cpu_enabled_mask);
    irq_put_desc_unlock(desc, flags);
    return enabled;
}

namespace {

irq_handler_record *__free_percpu_irq(unsigned int irq, void *percpu_cookie) KOVRA_NO_TSA
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !(desc->status & IRQ_PER_CPU_DEV))
        return nullptr;
    chip_bus_lock(desc);
    const unsigned long flags = raw_spin_lock_irqsave(&desc->lock);
    irq_handler_record *record = desc->action;
    if (!record || record->percpu_cookie != percpu_cookie) {
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        chip_bus_sync_unlock(desc);
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        return nullptr;
    }
    if (!cpumask_empty(desc->cpu_enabled_mask)) {
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        chip_bus_sync_unlock(desc);
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->cpu_enabled_mask));
        return nullptr;
    }
    desc->action = nullptr;
    desc->handler_count--;
    desc->core_state &= ~IRQS_NMI_MODE;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    chip_bus_sync_unlock(desc);
    irq_chip_pm_put(&desc->irq_data);
    return record;
}

} // namespace

void remove_percpu_irq(unsigned int irq, irq_handler_record *record)
{
    __free_percpu_irq(irq, record->percpu_cookie);
}

void free_percpu_irq(unsigned int irq, void *percpu_cookie)
{
    kfree(__free_percpu_irq(irq, percpu_cookie));
}
