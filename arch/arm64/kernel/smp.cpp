// Inter-processor interrupts: the software-generated interrupts the GIC
// driver hands over, and the boot CPU's part of SMP set-up.

#include <kovra/cpumask.h>
#include <kovra/interrupt.h>
#include <kovra/irq.h>
#include <kovra/irqdesc.h>
#include <kovra/percpu-defs.h>
#include <kovra/printk.h>
#include <kovra/smp.h>

enum ipi_msg_type {
    IPI_RESCHEDULE,
    IPI_CALL_FUNC,
    IPI_CPU_STOP,
    IPI_CPU_CRASH_STOP,
    IPI_TIMER,
    IPI_IRQ_WORK,
    IPI_WAKEUP,
    NR_IPI,
};

namespace {

int ipi_irq_base;
int nr_ipi;
irq_desc *ipi_desc[NR_IPI];
DEFINE_PER_CPU(unsigned int, ipi_cookie);

irqreturn_t ipi_handler(int irq, void *)
{
    const unsigned int ipinr = irq - ipi_irq_base;
    switch (ipinr) {
    case IPI_RESCHEDULE:
        // The need-resched flag is already set; the return from this
        // interrupt reschedules.
        break;
    case IPI_CALL_FUNC:
        generic_smp_call_function_interrupt();
        break;
    default:
        pr_crit("CPU%u: Unknown IPI message 0x%x\n", raw_smp_processor_id(), ipinr);
        break;
    }
    return IRQ_HANDLED;
}

void smp_cross_call(const cpumask *target, unsigned int ipinr)
{
    if (ipinr >= static_cast<unsigned>(nr_ipi) || !ipi_desc[ipinr])
        return;
    irq_data *d = irq_desc_get_irq_data(ipi_desc[ipinr]);
    d->chip->ipi_send_mask(d, target);
}

void smp_cross_call_one(int cpu, unsigned int ipinr)
{
    cpumask mask = {};
    cpumask_set_cpu(cpu, &mask);
    smp_cross_call(&mask, ipinr);
}

} // namespace

void set_smp_ipi_range(int ipi_base, int n)
{
    if (n < NR_IPI)
        pr_warn("set_smp_ipi_range: only %d IPIs for %d kinds\n", n, NR_IPI);
    nr_ipi = n < NR_IPI ? n : NR_IPI;
    for (int i = 0; i < nr_ipi; i++) {
        const int err = request_percpu_irq(ipi_base + i, ipi_handler, "IPI", &ipi_cookie);
        if (err)
            pr_warn("Could not request IPI %d: %d\n", i, err);
        ipi_desc[i] = irq_to_desc(ipi_base + i);
        irq_set_status_flags(ipi_base + i, IRQ_HIDDEN_LINE);
    }
    ipi_irq_base = ipi_base;
    for (int i = 0; i < nr_ipi; i++)
        enable_percpu_irq(ipi_irq_base + i, 0);
}

void smp_send_reschedule(int cpu)
{
    smp_cross_call_one(cpu, IPI_RESCHEDULE);
}

void arch_send_call_function_single_ipi(int cpu)
{
    smp_cross_call_one(cpu, IPI_CALL_FUNC);
}
