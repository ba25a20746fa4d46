// Interrupt affinity notification: a driver learns where an interrupt's
// handler now runs.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/refcount.h>

struct irq_affinity_notify {
    unsigned int irq;
    kref kref;
    void (*notify)(irq_affinity_notify *notify, const cpumask *mask);
    // Called when the interrupt core drops its last reference.
    void (*release)(struct kref *ref);
};

// Registers notify for irq, or with none unregisters the current notifier.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify);

// Handler results, combinable with OR.
typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#define IRQ_WAKE_THREAD 2
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

typedef irqreturn_t (*irq_handler_t)(int irq, void *cookie);

// Request flags; bits 0-3 carry the trigger type.
#define IRQ_REQ_TRIGGER_MASK 0xfu
#define IRQ_REQ_SHARED (1u << 7)
#define IRQ_REQ_PROBE_SHARED (1u << 8)
#define IRQ_REQ_TIMER (1u << 9)
#define IRQ_REQ_PERCPU (1u << 10)
#define IRQ_REQ_NO_BALANCE (1u << 11)
#define IRQ_REQ_POLL (1u << 12)
#define IRQ_REQ_ONESHOT (1u << 13)
#define IRQ_REQ_NO_SUSPEND (1u << 14)
#define IRQ_REQ_FORCE_RESUME (1u << 15)
#define IRQ_REQ_NO_THREAD (1u << 16)
#define IRQ_REQ_EARLY_RESUME (1u << 17)
#define IRQ_REQ_COND_SUSPEND (1u << 18)
#define IRQ_REQ_NO_AUTOEN (1u << 19)
#define IRQ_REQ_NO_DEBUG (1u << 20)
#define IRQ_REQ_TIMER_REQUEST (IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD)
static_assert(IRQ_REQ_TIMER_REQUEST == 0x14200);

// The virq value of a line that is not there.
#define IRQ_LINE_ABSENT 0x80000000u

// Atomic bits of irq_handler_record::thread_bits.
#define IRQ_THREAD_RUN 0
#define IRQ_THREAD_WARNED 1
#define IRQ_THREAD_AFFINITY 2
#define IRQ_THREAD_FORCED 3
#define IRQ_THREAD_READY 4

struct task_struct;

// One installed handler on a line.
struct irq_handler_record {
    irq_handler_t handler;
    void *cookie;
    void *percpu_cookie; // per-CPU
    irq_handler_record *next;
    irq_handler_t thread_handler;
    task_struct *thread;
    irq_handler_record *secondary;
    u32 irq;
    u32 flags;
    unsigned long thread_bits;
    unsigned long oneshot_bit;
    const char *name;
    void *proc_dir;
};

extern irq_handler_record chained_placeholder;

irqreturn_t irq_default_primary_handler(int irq, void *cookie);
irqreturn_t no_action(int irq, void *cookie);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *cookie);
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                              const char *name, void *cookie)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char *name, void *cookie);
const void *free_irq(unsigned int irq, void *cookie);
int can_request_irq(unsigned int irq, unsigned long flags);

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                         const char *name, void *percpu_cookie);
static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *name,
                                     void *percpu_cookie)
{
    return __request_percpu_irq(irq, handler, 0, name, percpu_cookie);
}
int setup_percpu_irq(unsigned int irq, irq_handler_record *record);
void remove_percpu_irq(unsigned int irq, irq_handler_record *record);
void free_percpu_irq(unsigned int irq, void *percpu_cookie);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

int setup_irq_thread(irq_handler_record *record, unsigned int irq, bool secondary);
