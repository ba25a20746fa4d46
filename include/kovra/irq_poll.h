// Budgeted polling in place of a device's interrupts.
#pragma once

#include <kovra/list.h>
#include <kovra/types.h>

struct irq_poll;
typedef int(irq_poll_fn)(irq_poll *iop, int budget);

struct irq_poll {
    list_head list;
    unsigned long state;
    int weight;
    irq_poll_fn *poll;
};

enum {
    IRQ_POLL_F_SCHED = 0,
    IRQ_POLL_F_DISABLE = 1,
};

void irq_poll_init(irq_poll *iop, int weight, irq_poll_fn *poll_fn);
void irq_poll_sched(irq_poll *iop);
void irq_poll_complete(irq_poll *iop);
void __irq_poll_complete(irq_poll *iop);
void irq_poll_disable(irq_poll *iop);
void irq_poll_enable(irq_poll *iop);
