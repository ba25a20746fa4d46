// The interrupt descriptor: everything the core knows about one virq, the
// number space the descriptors live in, and dispatch to them.
#pragma once

#include <kovra/atomic.h>
#include <kovra/irq.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>

struct irq_handler_record;
struct irq_affinity_notify;
struct irq_affinity_entry;
struct pt_regs;

// The static number printed at boot, and the hard ceiling of the space.
#define NR_IRQS 64
#define VIRQ_BITMAP_BITS (NR_IRQS + 8196)

// Core state of a descriptor (irq_desc::core_state).
#define IRQS_AUTODETECT (1u << 0)
#define IRQS_SPURIOUS_OFF (1u << 1)
#define IRQS_POLLING (1u << 3)
#define IRQS_ONESHOT_MODE (1u << 5)
#define IRQS_REPLAY (1u << 6)
#define IRQS_WAITING (1u << 7)
#define IRQS_PENDING (1u << 9)
#define IRQS_SUSPENDED_MODE (1u << 11)
#define IRQS_NMI_MODE (1u << 13)
#define IRQS_SYSFS_ADDED (1u << 14)

struct irq_desc {
    irq_line_common common;
    struct irq_data irq_data;
    unsigned int *cpu_counts; // per-CPU
    irq_flow_handler_t handle_irq;
    irq_handler_record *action;
    u32 status;
    u32 core_state;
    u32 depth;
    u32 wake_nesting;
    u32 total_count;
    u32 event_count;
    unsigned long last_unhandled;
    u32 unhandled_count;
    atomic_t thread_handled_count;
    int thread_handled_seen;
    raw_spinlock_t lock;
    cpumask *cpu_enabled_mask;
    const cpumask *cpu_usable_mask;
    const cpumask *affinity_hint;
    irq_affinity_notify *affinity_notifier;
    unsigned long oneshot_pending;
    atomic_t active_threads;
    u32 handler_count, no_suspend_count, cond_suspend_count, force_resume_count;
    rcu_callback free_rcu;
    struct mutex request_mutex;
    int resend_parent;
    const char *name;
};

extern unsigned int nr_irqs;
extern unsigned long bad_irq_count;
extern cpumask default_smp_affinity;

irq_desc *irq_to_desc(unsigned int irq);
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, void *owner,
                      const irq_affinity_entry *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse();
void irq_unlock_sparse();

// Descriptor lock helpers: check bit 0 asks for a check, bit 1 says the
// caller wants a per-CPU-device line.
#define IRQ_GET_DESC_CHECK_GLOBAL 1u
#define IRQ_GET_DESC_CHECK_PERCPU 3u
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
    KOVRA_NO_TSA;
void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus) KOVRA_NO_TSA;
static inline irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}
static inline irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_unlock(irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, false); }
static inline void irq_put_desc_busunlock(irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, true); }

// Counters.
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, unsigned int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);

// Dispatch.
int handle_irq_desc(irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq);

static inline irq_data *irq_desc_get_irq_data(irq_desc *desc) { return &desc->irq_data; }
static inline irq_chip *irq_desc_get_chip(irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->common.flow_data; }
static inline unsigned int irq_desc_get_irq(const irq_desc *desc) { return desc->irq_data.irq; }
static inline irq_desc *irq_data_to_desc(irq_data *d)
{
    return container_of(d->common, &irq_desc::common);
}
static inline bool irq_settings_can_request(const irq_desc *desc) { return !(desc->status & IRQ_NOREQUEST); }
static inline bool irq_is_percpu_devid(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && (desc->status & IRQ_PER_CPU_DEV);
}
