// Flow handlers and the primitives that talk to a line's controller: start
// and stop, enable and disable, mask and unmask, trigger type, and the
// setters that install chip, flow handler and their data on a line.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <asm/irqflags.h>

#include "internals.h"

namespace {

void noop(irq_data *) {}

unsigned int noop_ret(irq_data *)
{
    return 0;
}

DEFINE_RATELIMIT_STATE(none_chip_ratelimit, 5 * 250, 5);

// An acknowledge on a line without a controller: somebody enabled a line
// that nobody set up.
void ack_bad(irq_data *data)
{
    irq_desc *desc = irq_data_to_desc(data);
    if (___ratelimit(&none_chip_ratelimit, "ack_bad"))
        print_irq_desc(data->irq, desc);
    bad_irq_count++;
}

irqreturn_t bad_chained_irq(int irq, void *)
{
    WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
    return IRQ_NONE;
}

bool irq_may_run(irq_desc *desc)
{
    // Wake-up arming during suspend and polling of spurious lines come with
    // their own code; until then only a line in progress defers.
    return !irqd_is_set(desc, IRQ_STATE_IN_PROGRESS | IRQ_STATE_WAKEUP_ARMED);
}

void mask_ack_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    if (chip->mask_ack) {
        chip->mask_ack(&desc->irq_data);
        irq_state_set_masked(desc);
    } else {
        mask_irq(desc);
        if (chip->ack)
            chip->ack(&desc->irq_data);
    }
}

void cond_unmask_irq(irq_desc *desc)
{
    // A oneshot line stays masked until its threads have run.
    if (!irqd_irq_disabled(desc) && irqd_irq_masked(desc) && !desc->oneshot_pending)
        unmask_irq(desc);
}

void cond_unmask_eoi_irq(irq_desc *desc, irq_chip *chip)
{
    if (!(desc->core_state & IRQS_ONESHOT_MODE)) {
        chip->eoi(&desc->irq_data);
        return;
    }
    if (!irqd_irq_disabled(desc) && irqd_irq_masked(desc) && !desc->oneshot_pending) {
        chip->eoi(&desc->irq_data);
        unmask_irq(desc);
    } else if (!(chip->flags & IRQCHIP_FLAG_EOI_THREADED)) {
        chip->eoi(&desc->irq_data);
    }
}

// Common front of the flows that hold the line back when it cannot run now.
bool flow_defer(irq_desc *desc)
{
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!desc->action || irqd_irq_disabled(desc)) {
        desc->core_state |= IRQS_PENDING;
        return true;
    }
    return false;
}

void __irq_startup_line(irq_desc *desc, int *ret)
{
    irq_data *d = &desc->irq_data;
    WARN_ON_ONCE(!irqd_is_set(desc, IRQ_STATE_ACTIVATED));
    if (d->chip->startup) {
        *ret = static_cast<int>(d->chip->startup(d));
        irqd_state_clear(desc, IRQ_STATE_DISABLED | IRQ_STATE_MASKED);
    } else {
        irq_enable(desc);
    }
    irqd_state_set(desc, IRQ_STATE_STARTED);
}

// Routes a line to its requested CPUs; the user-visible affinity interface
// builds on this later.
void setup_line_affinity(irq_desc *desc)
{
    irq_data *d = &desc->irq_data;
    if (d->chip->set_affinity && !(desc->status & IRQ_PER_CPU))
        d->chip->set_affinity(d, &desc->common.affinity, false);
}

} // namespace

irq_chip none_chip = {
    .name = "none",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = ack_bad,
    .flags = IRQCHIP_FLAG_SKIP_SET_WAKE,
};

irq_chip dummy_chip = {
    .name = "dummy",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = noop,
    .mask = noop,
    .unmask = noop,
    .flags = IRQCHIP_FLAG_SKIP_SET_WAKE,
};

irq_handler_record chained_placeholder = {
    .handler = bad_chained_irq,
};

int irq_set_chip(unsigned int irq, irq_chip *chip)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip = chip ? chip : &none_chip;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    const int ret = __irq_set_trigger(desc, type);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->common.flow_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

irq_data *irq_get_irq_data(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return;
    // Turning auto-enable off on a running line means nothing any more.
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
    desc->status &= ~static_cast<u32>(clr & IRQF_MODIFY_MASK);
    desc->status |= static_cast<u32>(set & IRQF_MODIFY_MASK);

    u32 trigger = irqd_get_trigger_type(&desc->irq_data);
    irqd_state_clear(desc, IRQ_STATE_TRIGGER_MASK | IRQ_STATE_NO_BALANCE | IRQ_STATE_PER_CPU |
                               IRQ_STATE_LEVEL | IRQ_STATE_MOVE_IN_PROCESS);
    if (desc->status & IRQ_NO_BALANCE)
        irqd_state_set(desc, IRQ_STATE_NO_BALANCE);
    if (desc->status & IRQ_PER_CPU)
        irqd_state_set(desc, IRQ_STATE_PER_CPU);
    if (desc->status & IRQ_MOVE_IN_PROCESS)
        irqd_state_set(desc, IRQ_STATE_MOVE_IN_PROCESS);
    if (desc->status & IRQ_LEVEL)
        irqd_state_set(desc, IRQ_STATE_LEVEL);
    if (desc->status & IRQ_TYPE_SENSE_MASK)
        trigger = desc->status & IRQ_TYPE_SENSE_MASK;
    irqd_state_set(desc, trigger);
    irq_put_desc_unlock(desc, flags);
}

void mask_irq(irq_desc *desc)
{
    if (irqd_irq_masked(desc))
        return;
    if (desc->irq_data.chip->mask) {
        desc->irq_data.chip->mask(&desc->irq_data);
        irq_state_set_masked(desc);
    }
}

void unmask_irq(irq_desc *desc)
{
    if (!irqd_irq_masked(desc))
        return;
    if (desc->irq_data.chip->unmask) {
        desc->irq_data.chip->unmask(&desc->irq_data);
        irqd_state_clear(desc, IRQ_STATE_MASKED);
    }
}

void unmask_threaded_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    if (chip->flags & IRQCHIP_FLAG_EOI_THREADED)
        chip->eoi(&desc->irq_data);
    unmask_irq(desc);
}

void irq_enable(irq_desc *desc)
{
    if (!irqd_irq_disabled(desc)) {
        unmask_irq(desc);
        return;
    }
    irqd_state_clear(desc, IRQ_STATE_DISABLED);
    if (desc->irq_data.chip->enable) {
        desc->irq_data.chip->enable(&desc->irq_data);
        irqd_state_clear(desc, IRQ_STATE_MASKED);
    } else {
        unmask_irq(desc);
    }
}

void __irq_disable(irq_desc *desc, bool mask)
{
    if (irqd_irq_disabled(desc)) {
        if (mask)
            mask_irq(desc);
        return;
    }
    irq_state_set_disabled(desc);
    if (desc->irq_data.chip->disable) {
        desc->irq_data.chip->disable(&desc->irq_data);
        irq_state_set_masked(desc);
    } else if (mask) {
        mask_irq(desc);
    }
}

void irq_disable(irq_desc *desc)
{
    __irq_disable(desc, desc->status & IRQ_UNLAZY_DISABLE);
}

void irq_percpu_enable(irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->enable)
        desc->irq_data.chip->enable(&desc->irq_data);
    else
        desc->irq_data.chip->unmask(&desc->irq_data);
    cpumask_set_cpu(cpu, desc->cpu_enabled_mask);
}

void irq_percpu_disable(irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->disable)
        desc->irq_data.chip->disable(&desc->irq_data);
    else
        desc->irq_data.chip->mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->cpu_enabled_mask);
}

int irq_activate(irq_desc *desc)
{
    if (irqd_is_set(desc, IRQ_STATE_MANAGED))
        return 0;
    return irq_domain_activate_irq(&desc->irq_data, false);
}

int irq_startup(irq_desc *desc, bool resend, bool force)
{
    int ret = 0;
    desc->depth = 0;
    if (irqd_is_set(desc, IRQ_STATE_STARTED)) {
        irq_enable(desc);
    } else if (irqd_is_set(desc, IRQ_STATE_MANAGED)) {
        irqd_state_clear(desc, IRQ_STATE_MANAGED_DOWN);
        if (!cpumask_intersects(&desc->common.affinity, cpu_online_mask) ||
            WARN_ON_ONCE(irq_domain_activate_irq(&desc->irq_data, false))) {
            WARN_ON_ONCE(force && !cpumask_intersects(&desc->common.affinity, cpu_online_mask));
            irqd_state_set(desc, IRQ_STATE_MANAGED_DOWN);
            return 0;
        }
        setup_line_affinity(desc);
        __irq_startup_line(desc, &ret);
    } else {
        const bool pre = desc->irq_data.chip->flags & IRQCHIP_FLAG_AFFINITY_PRE_STARTUP;
        if (pre)
            setup_line_affinity(desc);
        __irq_startup_line(desc, &ret);
        if (!pre)
            setup_line_affinity(desc);
    }
    // Replaying an interrupt that arrived while the line was off comes
    // with the resend code.
    (void)resend;
    return ret;
}

int irq_activate_and_startup(irq_desc *desc, bool resend)
{
    if (WARN_ON(irq_activate(desc)))
        return 0;
    return irq_startup(desc, resend, false);
}

void irq_shutdown(irq_desc *desc)
{
    if (!irqd_is_set(desc, IRQ_STATE_STARTED))
        return;
    desc->depth = 1;
    if (desc->irq_data.chip->shutdown) {
        desc->irq_data.chip->shutdown(&desc->irq_data);
        irqd_state_set(desc, IRQ_STATE_DISABLED | IRQ_STATE_MASKED);
    } else {
        __irq_disable(desc, true);
    }
    irqd_state_clear(desc, IRQ_STATE_STARTED);
}

void irq_shutdown_and_deactivate(irq_desc *desc)
{
    irq_shutdown(desc);
    irq_domain_deactivate_irq(&desc->irq_data);
}

int __irq_set_trigger(irq_desc *desc, unsigned long flags)
{
    irq_chip *chip = desc->irq_data.chip;
    if (!chip || !chip->set_type) {
        pr_debug("No set_type function for IRQ %d (%s)\n", desc->irq_data.irq,
                 chip ? (chip->name ? chip->name : "unknown") : "unknown");
        return 0;
    }
    bool unmask = false;
    if (chip->flags & IRQCHIP_FLAG_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(desc))
            mask_irq(desc);
        if (!irqd_irq_disabled(desc))
            unmask = true;
    }
    const unsigned int type = static_cast<unsigned int>(flags) & IRQ_TYPE_SENSE_MASK;
    int ret = chip->set_type(&desc->irq_data, type);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        irqd_set_trigger_type(&desc->irq_data, type);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        desc->status = (desc->status & ~IRQ_TYPE_SENSE_MASK) | irqd_get_trigger_type(&desc->irq_data);
        desc->status &= ~IRQ_LEVEL;
        irqd_state_clear(desc, IRQ_STATE_LEVEL);
        if (type & IRQ_TYPE_LEVEL_MASK) {
            desc->status |= IRQ_LEVEL;
            irqd_state_set(desc, IRQ_STATE_LEVEL);
        }
        ret = 0;
        break;
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags & IRQ_TYPE_SENSE_MASK,
               desc->irq_data.irq, reinterpret_cast<void *>(chip->set_type));
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}

void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
    if (!handle) {
        handle = handle_bad_irq;
    } else {
        // A handler installed on a stacked line needs a controller at some
        // level between the line and the root.
        irq_data *d = &desc->irq_data;
        while (d && d->chip == &none_chip) {
            d = d->parent;
            if (WARN_ON_ONCE(is_chained && d && d->chip == &none_chip))
                return;
        }
        if (WARN_ON(!d || d->chip == &none_chip))
            return;
    }

    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &none_chip)
            mask_ack_irq(desc);
        irq_state_set_disabled(desc);
        if (is_chained)
            desc->action = nullptr;
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;

    if (handle != handle_bad_irq && is_chained) {
        const unsigned int type = irqd_get_trigger_type(&desc->irq_data);
        if (type != IRQ_TYPE_NONE) {
            __irq_set_trigger(desc, type);
            desc->handle_irq = handle;
        }
        desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        desc->action = &chained_placeholder;
        WARN_ON(irq_chip_pm_get(&desc->irq_data));
        irq_activate_and_startup(desc, true);
    }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    __irq_do_set_handler(desc, handle, is_chained, name);
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    desc->common.flow_data = data;
    __irq_do_set_handler(desc, handle, 1, nullptr);
    irq_put_desc_busunlock(desc, flags);
}

int irq_chip_pm_get(irq_data *)
{
    // Controllers behind runtime power management arrive with the driver core.
    return 0;
}

int irq_chip_pm_put(irq_data *)
{
    return 0;
}

// Flow handlers. Each runs with local interrupts already disabled.

void handle_simple_irq(irq_desc *desc) KOVRA_NO_TSA
{
    raw_spin_lock(&desc->lock);
    if (irq_may_run(desc) && !flow_defer(desc)) {
        kstat_incr_irq_this_cpu(desc->irq_data.irq);
        handle_irq_event(desc);
    }
    raw_spin_unlock(&desc->lock);
}

void handle_untracked_irq(irq_desc *desc) KOVRA_NO_TSA
{
    raw_spin_lock(&desc->lock);
    if (irq_may_run(desc) && !flow_defer(desc)) {
        desc->core_state &= ~IRQS_PENDING;
        irqd_state_set(desc, IRQ_STATE_IN_PROGRESS);
        raw_spin_unlock(&desc->lock);
        __handle_irq_event_percpu(desc);
        raw_spin_lock(&desc->lock);
        irqd_state_clear(desc, IRQ_STATE_IN_PROGRESS);
    }
    raw_spin_unlock(&desc->lock);
}

void handle_level_irq(irq_desc *desc) KOVRA_NO_TSA
{
    raw_spin_lock(&desc->lock);
    mask_ack_irq(desc);
    if (irq_may_run(desc) && !flow_defer(desc)) {
        kstat_incr_irq_this_cpu(desc->irq_data.irq);
        handle_irq_event(desc);
        cond_unmask_irq(desc);
    }
    raw_spin_unlock(&desc->lock);
}

namespace {

enum class fasteoi_front { none, ack, mask };

void fasteoi_flow(irq_desc *desc, fasteoi_front front) KOVRA_NO_TSA
{
    irq_chip *chip = desc->irq_data.chip;
    raw_spin_lock(&desc->lock);
    if (front == fasteoi_front::mask)
        mask_ack_irq(desc);
    if (!irq_may_run(desc))
        goto out;
    if (flow_defer(desc)) {
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irq_this_cpu(desc->irq_data.irq);
    if (desc->core_state & IRQS_ONESHOT_MODE)
        mask_irq(desc);
    if (front == fasteoi_front::ack && chip->ack)
        chip->ack(&desc->irq_data);
    handle_irq_event(desc);
    if (front == fasteoi_front::mask && !(desc->core_state & IRQS_ONESHOT_MODE))
        chip->eoi(&desc->irq_data);
    else
        cond_unmask_eoi_irq(desc, chip);
    raw_spin_unlock(&desc->lock);
    return;
out:
    if (!(chip->flags & IRQCHIP_FLAG_EOI_IF_HANDLED))
        chip->eoi(&desc->irq_data);
    raw_spin_unlock(&desc->lock);
}

} // namespace

void handle_fasteoi_irq(irq_desc *desc)
{
    fasteoi_flow(desc, fasteoi_front::none);
}

void handle_fasteoi_ack_irq(irq_desc *desc)
{
    fasteoi_flow(desc, fasteoi_front::ack);
}

void handle_fasteoi_mask_irq(irq_desc *desc)
{
    fasteoi_flow(desc, fasteoi_front::mask);
}

void handle_edge_irq(irq_desc *desc) KOVRA_NO_TSA
{
    raw_spin_lock(&desc->lock);
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!irq_may_run(desc) || irqd_irq_disabled(desc) || !desc->action) {
        desc->core_state |= IRQS_PENDING;
        mask_ack_irq(desc);
        raw_spin_unlock(&desc->lock);
        return;
    }
    kstat_incr_irq_this_cpu(desc->irq_data.irq);
    if (desc->irq_data.chip->ack)
        desc->irq_data.chip->ack(&desc->irq_data);
    do {
        if (!desc->action) {
            mask_irq(desc);
            break;
        }
        // Another CPU saw an edge while we ran and masked the line.
        if ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(desc) && irqd_irq_masked(desc))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(desc));
    raw_spin_unlock(&desc->lock);
}

void handle_percpu_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    (*this_cpu_ptr(desc->cpu_counts))++;
    if (chip->ack)
        chip->ack(&desc->irq_data);
    handle_irq_event_percpu(desc);
    if (chip->eoi)
        chip->eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    irq_handler_record *record = desc->action;
    const unsigned int irq = desc->irq_data.irq;

    (*this_cpu_ptr(desc->cpu_counts))++;
    if (chip->ack)
        chip->ack(&desc->irq_data);
    if (record) {
        record->handler(static_cast<int>(irq), this_cpu_ptr(static_cast<char *>(record->percpu_cookie)));
    } else {
        const unsigned int cpu = smp_processor_id();
        const bool enabled = desc->cpu_enabled_mask && cpumask_test_cpu(static_cast<int>(cpu), desc->cpu_enabled_mask);
        if (enabled)
            irq_percpu_disable(desc, cpu);
        static bool warned;
        if (!warned) {
            warned = true;
            pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
        }
    }
    if (chip->eoi)
        chip->eoi(&desc->irq_data);
}

// Forwarding to the parent level.

void irq_chip_enable_parent(irq_data *data)
{
    data = data->parent;
    if (data->chip->enable)
        data->chip->enable(data);
    else
        data->chip->unmask(data);
}

void irq_chip_disable_parent(irq_data *data)
{
    data = data->parent;
    if (data->chip->disable)
        data->chip->disable(data);
    else
        data->chip->mask(data);
}

void irq_chip_ack_parent(irq_data *data) { data->parent->chip->ack(data->parent); }
void irq_chip_mask_parent(irq_data *data) { data->parent->chip->mask(data->parent); }
void irq_chip_mask_ack_parent(irq_data *data) { data->parent->chip->mask_ack(data->parent); }
void irq_chip_unmask_parent(irq_data *data) { data->parent->chip->unmask(data->parent); }
void irq_chip_eoi_parent(irq_data *data) { data->parent->chip->eoi(data->parent); }

int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force)
{
    data = data->parent;
    return data->chip->set_affinity ? data->chip->set_affinity(data, dest, force) : -ENOSYS;
}

int irq_chip_set_type_parent(irq_data *data, unsigned int type)
{
    data = data->parent;
    return data->chip->set_type ? data->chip->set_type(data, type) : -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info)
{
    data = data->parent;
    return data->chip->set_vcpu_affinity ? data->chip->set_vcpu_affinity(data, vcpu_info) : -ENOSYS;
}

int irq_chip_set_wake_parent(irq_data *data, unsigned int on)
{
    data = data->parent;
    if (data->chip->flags & IRQCHIP_FLAG_SKIP_SET_WAKE)
        return 0;
    return data->chip->set_wake ? data->chip->set_wake(data, on) : -ENOSYS;
}

int irq_chip_retrigger_hierarchy(irq_data *data)
{
    for (data = data->parent; data; data = data->parent)
        if (data->chip && data->chip->retrigger)
            return data->chip->retrigger(data);
    return 0;
}

int irq_chip_request_resources_parent(irq_data *data)
{
    data = data->parent;
    return data->chip->request_resources ? data->chip->request_resources(data) : 0;
}

void irq_chip_release_resources_parent(irq_data *data)
{
    data = data->parent;
    if (data->chip->release_resources)
        data->chip->release_resources(data);
}

int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val)
{
    data = data->parent;
    if (!data || !data->chip->set_irqchip_state)
        return 0;
    return data->chip->set_irqchip_state(data, which, val);
}

int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state)
{
    data = data->parent;
    if (!data || !data->chip->get_irqchip_state)
        return 0;
    return data->chip->get_irqchip_state(data, which, state);
}
