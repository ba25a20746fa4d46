// What the files of the interrupt core share among themselves.
#pragma once

#include <kovra/interrupt.h>
#include <kovra/irqdesc.h>
#include <kovra/irqdomain.h>

// Descriptor flag helpers; all run with desc->lock held or before the
// descriptor is published.
static inline bool irqd_is_set(const irq_desc *desc, u32 bits) { return desc->common.state & bits; }
static inline void irqd_state_set(irq_desc *desc, u32 bits) { desc->common.state |= bits; }
static inline void irqd_state_clear(irq_desc *desc, u32 bits) { desc->common.state &= ~bits; }
static inline bool irqd_irq_disabled(const irq_desc *desc) { return irqd_is_set(desc, IRQ_STATE_DISABLED); }
static inline bool irqd_irq_masked(const irq_desc *desc) { return irqd_is_set(desc, IRQ_STATE_MASKED); }
static inline bool irqd_irq_inprogress(const irq_desc *desc) { return irqd_is_set(desc, IRQ_STATE_IN_PROGRESS); }

static inline void irq_state_set_disabled(irq_desc *desc) { irqd_state_set(desc, IRQ_STATE_DISABLED); }
static inline void irq_state_set_masked(irq_desc *desc) { irqd_state_set(desc, IRQ_STATE_MASKED); }

// The lock of a descriptor with interrupts saved; the guard form releases on
// every path.
class KOVRA_SCOPED_CAPABILITY desc_irqsave_guard {
public:
    explicit desc_irqsave_guard(irq_desc *desc) KOVRA_ACQUIRE(desc->lock)
        : lock_(&desc->lock), flags_(raw_spin_lock_irqsave(&desc->lock)) {}
    ~desc_irqsave_guard() KOVRA_RELEASE() { raw_spin_unlock_irqrestore(lock_, flags_); }
    desc_irqsave_guard(const desc_irqsave_guard &) = delete;
    desc_irqsave_guard &operator=(const desc_irqsave_guard &) = delete;

private:
    raw_spinlock_t *lock_;
    unsigned long flags_;
};

// irqdesc.cpp
irq_desc *alloc_desc(int irq, int node, unsigned int flags, const cpumask *affinity, void *owner);
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                           const irq_affinity_entry *affinity);
void print_irq_desc(unsigned int irq, irq_desc *desc);
bool irq_hard_context();

// handle.cpp
irqreturn_t handle_irq_event(irq_desc *desc) KOVRA_REQUIRES(desc->lock);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(irq_desc *desc);
void __irq_wake_thread(irq_desc *desc, irq_handler_record *record);
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);

// chip.cpp
int irq_startup(irq_desc *desc, bool resend, bool force);
int irq_activate(irq_desc *desc);
int irq_activate_and_startup(irq_desc *desc, bool resend);
void irq_shutdown(irq_desc *desc);
void irq_shutdown_and_deactivate(irq_desc *desc);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void __irq_disable(irq_desc *desc, bool mask);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
void unmask_threaded_irq(irq_desc *desc);
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name);
extern unsigned long bad_irq_count;

static inline void chip_bus_lock(irq_desc *desc)
{
    if (desc->irq_data.chip->bus_lock)
        desc->irq_data.chip->bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(irq_desc *desc)
{
    if (desc->irq_data.chip->bus_sync_unlock)
        desc->irq_data.chip->bus_sync_unlock(&desc->irq_data);
}

// manage.cpp
irqreturn_t irq_forced_secondary_handler(int irq, void *cookie);
void cpu_relax_irq();

// irq_thread.cpp
void wake_up_and_wait_for_irq_thread_ready(irq_desc *desc, irq_handler_record *record);
void irq_stop_thread(irq_handler_record *record);

// irqdomain.cpp
void irq_domain_set_mapping(irq_domain *domain, unsigned long hwirq, irq_data *irq_data);

// Scheduler services used by the thread side of the core.
struct task_struct;
int wake_up_process(task_struct *p);
#ifndef PF_EXITING
#define PF_EXITING 0x00000004u
#endif
