// Interrupt lines as controllers see them: the per-level record of a line,
// the controller operation table and the flow handlers that sit between a
// controller and a line's handler list.
#pragma once

#include <kovra/compiler.h>
#include <kovra/cpumask.h>
#include <kovra/types.h>

struct irq_desc;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct irq_chip;

// Trigger types: four bits wherever they appear.
#define IRQ_TYPE_NONE 0x0u
#define IRQ_TYPE_EDGE_RISING 0x1u
#define IRQ_TYPE_EDGE_FALLING 0x2u
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING)
#define IRQ_TYPE_LEVEL_HIGH 0x4u
#define IRQ_TYPE_LEVEL_LOW 0x8u
#define IRQ_TYPE_LEVEL_MASK (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH)
#define IRQ_TYPE_SENSE_MASK 0xfu

// Settings of a line (irq_desc::status); bits 0-3 mirror the trigger type.
#define IRQ_LEVEL (1u << 8)
#define IRQ_PER_CPU (1u << 9)
#define IRQ_NOPROBE (1u << 10)
#define IRQ_NOREQUEST (1u << 11)
#define IRQ_NOAUTOEN (1u << 12)
#define IRQ_NO_BALANCE (1u << 13)
#define IRQ_MOVE_IN_PROCESS (1u << 14)
#define IRQ_NESTED_THREADED (1u << 15)
#define IRQ_NOTHREAD (1u << 16)
#define IRQ_PER_CPU_DEV (1u << 17)
#define IRQ_POLLED_LINE (1u << 18)
#define IRQ_UNLAZY_DISABLE (1u << 19)
#define IRQ_HIDDEN_LINE (1u << 20)
#define IRQ_SKIP_DEBUG (1u << 21)
// Bits callers may change through irq_modify_status.
#define IRQF_MODIFY_MASK (IRQ_TYPE_SENSE_MASK | 0x1fff00u)

// State of a line shared by all levels (irq_line_common::state).
#define IRQ_STATE_TRIGGER_MASK 0xfu
#define IRQ_STATE_ACTIVATED (1u << 9)
#define IRQ_STATE_NO_BALANCE (1u << 10)
#define IRQ_STATE_PER_CPU (1u << 11)
#define IRQ_STATE_AFFINITY_SET (1u << 12)
#define IRQ_STATE_LEVEL (1u << 13)
#define IRQ_STATE_WAKEUP (1u << 14)
#define IRQ_STATE_MOVE_IN_PROCESS (1u << 15)
#define IRQ_STATE_DISABLED (1u << 16)
#define IRQ_STATE_MASKED (1u << 17)
#define IRQ_STATE_IN_PROGRESS (1u << 18)
#define IRQ_STATE_WAKEUP_ARMED (1u << 19)
#define IRQ_STATE_MANAGED (1u << 21)
#define IRQ_STATE_STARTED (1u << 22)
#define IRQ_STATE_MANAGED_DOWN (1u << 23)
#define IRQ_STATE_SINGLE_TARGET (1u << 24)
#define IRQ_STATE_TRIGGER_SET (1u << 25)
#define IRQ_STATE_CAN_RESERVE (1u << 26)
#define IRQ_STATE_ENFORCE_IRQ_CONTEXT (1u << 27)
#define IRQ_STATE_AFFINITY_ON_ACTIVATE (1u << 28)
#define IRQ_STATE_ENABLED_ON_SUSPEND (1u << 29)

// One per interrupt, shared by every level of its hierarchy.
struct irq_line_common {
    u32 state;
    u32 node;
    void *flow_data;
    msi_desc *msi_desc;
    cpumask affinity;
    cpumask effective_affinity;
    u32 ipi_first_cpu;
};

// One per hierarchy level of a line; level 0 sits in the descriptor.
struct irq_data {
    u32 mask;
    u32 irq;
    unsigned long hwirq;
    irq_line_common *common;
    irq_chip *chip;
    irq_domain *domain;
    irq_data *parent;
    void *chip_data;
};

// Results of set_affinity and set_type.
#define IRQ_SET_MASK_OK 0
#define IRQ_SET_MASK_OK_NOCOPY 1
#define IRQ_SET_MASK_OK_DONE 2

// Which state get/set_irqchip_state work on.
enum irqchip_irq_state {
    IRQCHIP_STATE_PENDING = 0,
    IRQCHIP_STATE_ACTIVE = 1,
    IRQCHIP_STATE_MASKED = 2,
    IRQCHIP_STATE_LINE_LEVEL = 3,
};

// Controller flags (irq_chip::flags).
#define IRQCHIP_FLAG_SET_TYPE_MASKED (1ul << 0)
#define IRQCHIP_FLAG_EOI_IF_HANDLED (1ul << 1)
#define IRQCHIP_FLAG_MASK_ON_SUSPEND (1ul << 2)
#define IRQCHIP_FLAG_SKIP_SET_WAKE (1ul << 4)
#define IRQCHIP_FLAG_ONESHOT_SAFE (1ul << 5)
#define IRQCHIP_FLAG_EOI_THREADED (1ul << 6)
#define IRQCHIP_FLAG_LEVEL_MSI (1ul << 7)
#define IRQCHIP_FLAG_NMI (1ul << 8)
#define IRQCHIP_FLAG_WAKEUP_ON_SUSPEND (1ul << 9)
#define IRQCHIP_FLAG_AFFINITY_PRE_STARTUP (1ul << 10)

struct seq_file;

// A controller's operations; an empty slot means "not supported".
struct irq_chip {
    const char *name;
    unsigned int (*startup)(irq_data *data);
    void (*shutdown)(irq_data *data);
    void (*enable)(irq_data *data);
    void (*disable)(irq_data *data);
    void (*ack)(irq_data *data);
    void (*mask)(irq_data *data);
    void (*mask_ack)(irq_data *data);
    void (*unmask)(irq_data *data);
    void (*eoi)(irq_data *data);
    int (*set_affinity)(irq_data *data, const cpumask *dest, bool force);
    int (*retrigger)(irq_data *data);
    int (*set_type)(irq_data *data, unsigned int flow_type);
    int (*set_wake)(irq_data *data, unsigned int on);
    void (*bus_lock)(irq_data *data);
    void (*bus_sync_unlock)(irq_data *data);
    void (*suspend)(irq_data *data);
    void (*resume)(irq_data *data);
    void (*pm_shutdown)(irq_data *data);
    void (*calc_mask)(irq_data *data);
    void (*print_chip)(irq_data *data, seq_file *p);
    int (*request_resources)(irq_data *data);
    void (*release_resources)(irq_data *data);
    void (*compose_msi_msg)(irq_data *data, msi_msg *msg);
    void (*write_msi_msg)(irq_data *data, msi_msg *msg);
    int (*get_irqchip_state)(irq_data *data, irqchip_irq_state which, bool *state);
    int (*set_irqchip_state)(irq_data *data, irqchip_irq_state which, bool state);
    int (*set_vcpu_affinity)(irq_data *data, void *vcpu_info);
    void (*ipi_send_single)(irq_data *data, unsigned int cpu);
    void (*ipi_send_mask)(irq_data *data, const cpumask *dest);
    int (*nmi_setup)(irq_data *data);
    void (*nmi_teardown)(irq_data *data);
    unsigned long flags;
};

extern irq_chip none_chip;
extern irq_chip dummy_chip;

typedef void (*irq_flow_handler_t)(irq_desc *desc);

// State word accessors of a level's line.
static inline u32 irqd_get(const irq_data *d) { return d->common->state; }
static inline bool irqd_test(const irq_data *d, u32 bits) { return d->common->state & bits; }
static inline void irqd_set(irq_data *d, u32 bits) { d->common->state |= bits; }
static inline void irqd_clear(irq_data *d, u32 bits) { d->common->state &= ~bits; }
static inline u32 irqd_get_trigger_type(const irq_data *d) { return d->common->state & IRQ_STATE_TRIGGER_MASK; }
static inline void irqd_set_trigger_type(irq_data *d, u32 type)
{
    d->common->state = (d->common->state & ~IRQ_STATE_TRIGGER_MASK) | (type & IRQ_STATE_TRIGGER_MASK);
    d->common->state |= IRQ_STATE_TRIGGER_SET;
}
static inline unsigned long irqd_to_hwirq(const irq_data *d) { return d->hwirq; }
static inline void *irq_data_get_irq_chip_data(const irq_data *d) { return d->chip_data; }
static inline const cpumask *irq_data_get_effective_affinity_mask(const irq_data *d)
{
    return &d->common->effective_affinity;
}
static inline void irq_data_update_effective_affinity(irq_data *d, const cpumask *m)
{
    cpumask_copy(&d->common->effective_affinity, m);
}

// Setters of a line (-EINVAL when the line does not exist).
int irq_set_chip(unsigned int irq, irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
irq_data *irq_get_irq_data(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 0, nullptr);
}
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle, const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
int irq_set_percpu_devid(unsigned int irq);
int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity);
int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity);
int irq_chip_pm_get(irq_data *data);
int irq_chip_pm_put(irq_data *data);

// Flow handlers.
void handle_level_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_percpu_devid_irq(irq_desc *desc);
void handle_fasteoi_ack_irq(irq_desc *desc);
void handle_fasteoi_mask_irq(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);

// Forwarding to the parent level of a hierarchy.
void irq_chip_enable_parent(irq_data *data);
void irq_chip_disable_parent(irq_data *data);
void irq_chip_ack_parent(irq_data *data);
void irq_chip_mask_parent(irq_data *data);
void irq_chip_mask_ack_parent(irq_data *data);
void irq_chip_unmask_parent(irq_data *data);
void irq_chip_eoi_parent(irq_data *data);
int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force);
int irq_chip_set_type_parent(irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(irq_data *data, unsigned int on);
int irq_chip_retrigger_hierarchy(irq_data *data);
int irq_chip_request_resources_parent(irq_data *data);
void irq_chip_release_resources_parent(irq_data *data);
int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val);
int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state);

// The architecture's side of the interrupt core.
void init_IRQ();
int arch_probe_nr_irqs();
int arch_early_irq_init();
void early_irq_init();
