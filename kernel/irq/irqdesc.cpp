// Interrupt descriptors and the virq number space: allocation of numbers,
// lookup from number to descriptor, the per-CPU counters and the default
// flow handler for lines nobody set up.

#include <kovra/bitmap.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/mmzone.h>
#include <kovra/percpu.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/bug.h>

#include "internals.h"

unsigned int nr_irqs = NR_IRQS;
unsigned long bad_irq_count;
cpumask default_smp_affinity;

namespace {

RADIX_TREE(sparse_irq_tree, GFP_KERNEL);
DEFINE_MUTEX(virq_space_mutex);
unsigned long allocated_virqs[BITS_TO_LONGS(VIRQ_BITMAP_BITS)];

void desc_set_defaults(unsigned int irq, irq_desc *desc, int node, const cpumask *affinity, void *)
{
    desc->common.state = IRQ_STATE_DISABLED | IRQ_STATE_MASKED;
    desc->common.flow_data = nullptr;
    desc->common.msi_desc = nullptr;
    desc->irq_data.irq = irq;
    desc->irq_data.common = &desc->common;
    desc->irq_data.chip = &none_chip;
    desc->irq_data.chip_data = nullptr;
    desc->status &= ~IRQF_MODIFY_MASK;
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->event_count = 0;
    desc->unhandled_count = 0;
    desc->total_count = 0;
    desc->name = nullptr;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        *per_cpu_ptr(desc->cpu_counts, cpu) = 0;
    cpumask_copy(&desc->common.affinity, affinity ? affinity : &default_smp_affinity);
    desc->common.node = static_cast<u32>(node);
}

void free_desc_memory(irq_desc *desc)
{
    kfree(desc->cpu_enabled_mask);
    free_percpu(desc->cpu_counts);
    kfree(desc);
}

void delayed_free_desc(rcu_callback *rhp)
{
    free_desc_memory(container_of(rhp, &irq_desc::free_rcu));
}

void free_desc(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    radix_tree_delete(&sparse_irq_tree, irq);
    // Dispatch may still hold the descriptor it found under RCU.
    call_rcu(&desc->free_rcu, delayed_free_desc);
}

int alloc_descs(unsigned int start, unsigned int cnt, int node, const irq_affinity_entry *affinity,
                void *owner) KOVRA_REQUIRES(virq_space_mutex)
{
    (void)affinity;
    for (unsigned int i = 0; i < cnt; i++) {
        irq_desc *desc = alloc_desc(static_cast<int>(start + i), node, 0, nullptr, owner);
        if (!desc || radix_tree_insert(&sparse_irq_tree, start + i, desc)) {
            if (desc)
                free_desc_memory(desc);
            while (i--)
                free_desc(start + i);
            return -ENOMEM;
        }
    }
    bitmap_set(allocated_virqs, start, cnt);
    return static_cast<int>(start);
}

// The lower bound of dynamically allocated numbers; everything below is
// preallocated and handed out only by number.
unsigned int arch_dynirq_lower_bound(unsigned int from)
{
    return from;
}

DEFINE_RATELIMIT_STATE(bad_irq_ratelimit, 5 * 250, 5);

} // namespace

irq_desc *alloc_desc(int irq, int node, unsigned int flags, const cpumask *affinity, void *owner)
{
    auto *desc = static_cast<irq_desc *>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
    if (!desc)
        return nullptr;
    desc->cpu_counts = alloc_percpu(unsigned int);
    if (!desc->cpu_counts) {
        kfree(desc);
        return nullptr;
    }
    cpumask_clear(&desc->common.affinity);
    cpumask_clear(&desc->common.effective_affinity);
    raw_spin_lock_init(&desc->lock);
    mutex_init(&desc->request_mutex);
    desc_set_defaults(static_cast<unsigned int>(irq), desc, node, affinity, owner);
    desc->common.state |= flags;
    return desc;
}

irq_desc *irq_to_desc(unsigned int irq)
{
    return static_cast<irq_desc *>(radix_tree_lookup(&sparse_irq_tree, irq));
}

void irq_lock_sparse() KOVRA_NO_TSA
{
    mutex_lock(&virq_space_mutex);
}

void irq_unlock_sparse() KOVRA_NO_TSA
{
    mutex_unlock(&virq_space_mutex);
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, void *owner,
                      const irq_affinity_entry *affinity)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > static_cast<unsigned int>(irq))
            return -EINVAL;
        from = static_cast<unsigned int>(irq);
    } else {
        from = arch_dynirq_lower_bound(from);
    }
    if (from >= VIRQ_BITMAP_BITS || cnt > VIRQ_BITMAP_BITS - from)
        return -ENOMEM;

    mutex_guard g(&virq_space_mutex);
    const unsigned long start =
        bitmap_find_next_zero_area(allocated_virqs, VIRQ_BITMAP_BITS, from, cnt, 0);
    if (irq >= 0 && start != static_cast<unsigned long>(irq))
        return -EEXIST;
    if (start + cnt > nr_irqs) {
        if (start + cnt > VIRQ_BITMAP_BITS)
            return -ENOMEM;
        nr_irqs = static_cast<unsigned int>(start + cnt);
    }
    return alloc_descs(static_cast<unsigned int>(start), cnt, node, affinity, owner);
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= nr_irqs || cnt > nr_irqs - from)
        return;
    mutex_guard g(&virq_space_mutex);
    for (unsigned int i = 0; i < cnt; i++)
        if (test_bit(from + i, allocated_virqs))
            free_desc(from + i);
    bitmap_clear(allocated_virqs, from, cnt);
}

unsigned int irq_get_next_irq(unsigned int offset)
{
    return static_cast<unsigned int>(find_next_bit(allocated_virqs, nr_irqs, offset));
}

irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
        const bool want_percpu = check & 2u;
        if (want_percpu != static_cast<bool>(desc->status & IRQ_PER_CPU_DEV))
            return nullptr;
    }
    if (bus)
        chip_bus_lock(desc);
    *flags = raw_spin_lock_irqsave(&desc->lock);
    return desc;
}

void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus)
{
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (bus)
        chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->cpu_enabled_mask)
        return -EINVAL;
    desc->cpu_enabled_mask = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
    if (!desc->cpu_enabled_mask)
        return -ENOMEM;
    desc->cpu_usable_mask = affinity ? affinity : cpu_possible_mask;
    irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEV);
    return 0;
}

int irq_set_percpu_devid(unsigned int irq)
{
    return irq_set_percpu_devid_partition(irq, nullptr);
}

int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->cpu_enabled_mask)
        return -EINVAL;
    if (affinity)
        cpumask_copy(affinity, desc->cpu_usable_mask);
    return 0;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    (*this_cpu_ptr(desc->cpu_counts))++;
    desc->total_count++;
}

unsigned int kstat_irqs_cpu(unsigned int irq, unsigned int cpu)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && desc->cpu_counts ? *per_cpu_ptr(desc->cpu_counts, cpu) : 0;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
    rcu_read_guard g;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return 0;
    if (!(desc->status & (IRQ_PER_CPU | IRQ_PER_CPU_DEV)) && !(desc->core_state & IRQS_NMI_MODE))
        return desc->total_count;
    unsigned int sum = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpumask_test_cpu(static_cast<int>(cpu), cpu_possible_mask))
            sum += *per_cpu_ptr(desc->cpu_counts, cpu);
    return sum;
}

void print_irq_desc(unsigned int irq, irq_desc *desc)
{
    if (!___ratelimit(&bad_irq_ratelimit, "print_irq_desc"))
        return;
    printk(KERN_INFO "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq,
           static_cast<void *>(desc), desc->depth, desc->total_count, desc->unhandled_count);
    printk(KERN_INFO "->handle_irq():  %p, %pS\n", reinterpret_cast<void *>(desc->handle_irq),
           reinterpret_cast<void *>(desc->handle_irq));
    printk(KERN_INFO "->irq_data.chip(): %p, %pS\n", static_cast<void *>(desc->irq_data.chip),
           static_cast<void *>(desc->irq_data.chip));
    printk(KERN_INFO "->action(): %p\n", static_cast<void *>(desc->action));
    if (desc->action)
        printk(KERN_INFO "->action->handler(): %p, %pS\n", reinterpret_cast<void *>(desc->action->handler),
               reinterpret_cast<void *>(desc->action->handler));
    struct flag_name {
        u32 bit;
        bool core;
        const char *name;
    };
    static constexpr flag_name flags[] = {
        {IRQ_LEVEL, false, "IRQ_LEVEL"},        {IRQ_PER_CPU, false, "IRQ_PER_CPU"},
        {IRQ_NOPROBE, false, "IRQ_NOPROBE"},    {IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
        {IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},  {IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
        {IRQS_AUTODETECT, true, "IRQS_AUTODETECT"}, {IRQS_REPLAY, true, "IRQS_REPLAY"},
        {IRQS_WAITING, true, "IRQS_WAITING"},   {IRQS_PENDING, true, "IRQS_PENDING"},
    };
    for (const flag_name &f : flags)
        if ((f.core ? desc->core_state : desc->status) & f.bit)
            printk(KERN_INFO "%14s set\n", f.name);
}

void handle_bad_irq(irq_desc *desc)
{
    const unsigned int irq = irq_desc_get_irq(desc);
    print_irq_desc(irq, desc);
    kstat_incr_irq_this_cpu(irq);
    bad_irq_count++;
}

bool irq_hard_context()
{
    return in_hardirq();
}

__weak int arch_probe_nr_irqs()
{
    return NR_IRQS;
}

__weak int arch_early_irq_init()
{
    return 0;
}

void early_irq_init()
{
    if (cpumask_empty(&default_smp_affinity))
        cpumask_setall(&default_smp_affinity);

    int initcnt = arch_probe_nr_irqs();
    printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
    if (WARN_ON(nr_irqs > VIRQ_BITMAP_BITS))
        nr_irqs = VIRQ_BITMAP_BITS;
    if (WARN_ON(initcnt > VIRQ_BITMAP_BITS))
        initcnt = VIRQ_BITMAP_BITS;
    if (static_cast<unsigned int>(initcnt) > nr_irqs)
        nr_irqs = static_cast<unsigned int>(initcnt);

    {
        mutex_guard g(&virq_space_mutex);
        for (int i = 0; i < initcnt; i++) {
            irq_desc *desc = alloc_desc(i, 0, 0, nullptr, nullptr);
            if (!desc || radix_tree_insert(&sparse_irq_tree, static_cast<unsigned long>(i), desc)) {
                WARN_ON(1);
                break;
            }
            set_bit(static_cast<unsigned long>(i), allocated_virqs);
        }
    }
    arch_early_irq_init();
}
