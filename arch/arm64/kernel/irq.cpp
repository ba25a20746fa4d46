// Interrupt set-up of the architecture: a separate stack per CPU for
// interrupt handling, then the interrupt controllers.

#include <kovra/bug.h>
#include <kovra/irq.h>
#include <kovra/mm.h>
#include <kovra/percpu.h>
#include <kovra/percpu-defs.h>
#include <asm/asm-offsets.h>

DECLARE_PER_CPU(unsigned long *, irq_stack_ptr);

void irqchip_init();

namespace {

void init_irq_stacks()
{
    static_assert(IRQ_STACK_SIZE == 4 * PAGE_SIZE);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        const unsigned long stack = __get_free_pages(GFP_KERNEL, 2);
        BUG_ON(!stack);
        per_cpu(irq_stack_ptr, cpu) = reinterpret_cast<unsigned long *>(stack);
    }
}

} // namespace

void init_IRQ()
{
    init_irq_stacks();
    irqchip_init();
}

// Until secondary CPUs are brought up there is nobody to send IPIs to; the
// SMP code takes the range when it is built.
__weak void set_smp_ipi_range(int, int) {}
