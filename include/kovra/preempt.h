// The preemption count: preemption, softirq, hard-IRQ and NMI nesting in one
// word of thread_info.
#pragma once

#define PREEMPT_OFFSET 0x1UL
#define SOFTIRQ_OFFSET 0x100UL
#define HARDIRQ_OFFSET 0x10000UL
#define NMI_OFFSET 0x100000UL
#define PREEMPT_MASK 0xffUL
#define SOFTIRQ_MASK 0xff00UL
#define HARDIRQ_MASK 0xf0000UL
#define NMI_MASK 0xf00000UL
