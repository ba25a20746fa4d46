// Interrupt masking on the current CPU through DAIF (IRQ and FIQ together).
#pragma once

#include <kovra/compiler.h>

#ifdef KOVRA_HOST
// Host tests keep a per-thread mask of their own.
unsigned long arch_local_save_flags();
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_enable();
void arch_local_irq_disable();
#else
static __always_inline unsigned long arch_local_save_flags()
{
    unsigned long flags;
    __asm__ volatile("mrs %0, daif" : "=r"(flags)::"memory");
    return flags;
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ volatile("msr daif, %0" ::"r"(flags) : "memory");
}

static __always_inline void arch_local_irq_enable()
{
    __asm__ volatile("msr daifclr, #3" ::: "memory");
}

static __always_inline void arch_local_irq_disable()
{
    __asm__ volatile("msr daifset, #3" ::: "memory");
}
#endif

// IRQ masked (bit 7 of DAIF).
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags)
{
    return flags & 0x80;
}

static __always_inline unsigned long arch_local_irq_save()
{
    const unsigned long flags = arch_local_save_flags();
    if (!arch_irqs_disabled_flags(flags))
        arch_local_irq_disable();
    return flags;
}

#define local_irq_enable() arch_local_irq_enable()
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
#define irqs_disabled() arch_irqs_disabled_flags(arch_local_save_flags())

// Interrupts masked for a scope and restored to what they were after it.
class irqsave_guard {
public:
    irqsave_guard() { local_irq_save(flags_); }
    ~irqsave_guard() { local_irq_restore(flags_); }
    irqsave_guard(const irqsave_guard &) = delete;
    irqsave_guard &operator=(const irqsave_guard &) = delete;

private:
    unsigned long flags_;
};
