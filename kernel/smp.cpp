// Cross-CPU function calls: records pushed onto the target CPU's lock-free
// queue, run from the call-function IPI.

#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/llist.h>
#include <kovra/percpu-defs.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/smp.h>
#include <asm/irqflags.h>

namespace {

constexpr u32 CSD_FLAG_LOCK = 0x01;
constexpr u32 CSD_TYPE_ASYNC = 0x00;
constexpr u32 CSD_TYPE_SYNC = 0x10;
constexpr u32 CSD_TYPE_MASK = 0xf0;

struct csd {
    llist_node link;
    u32 csd_flags;
    u16 src, dst;
    smp_call_func_t func;
    void *info;
};

DEFINE_PER_CPU(llist_head, call_single_queue);
DEFINE_PER_CPU(csd, csd_data);

void csd_lock_wait(csd *c)
{
    while (__atomic_load_n(&c->csd_flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
        __asm__ volatile("wfe");
}

void csd_lock(csd *c)
{
    csd_lock_wait(c);
    c->csd_flags |= CSD_FLAG_LOCK;
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void csd_unlock(csd *c)
{
    if (!(c->csd_flags & CSD_FLAG_LOCK))
        pr_warn("WARNING: unlocking a cross-CPU call record that is not locked\n");
    __atomic_store_n(&c->csd_flags, 0, __ATOMIC_RELEASE);
    __asm__ volatile("sev");
}

void run_locally(csd *c)
{
    const smp_call_func_t func = c->func;
    void *info = c->info;
    csd_unlock(c);
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
}

int generic_exec_single(int cpu, csd *c)
{
    if (static_cast<unsigned>(cpu) == raw_smp_processor_id()) {
        run_locally(c);
        return 0;
    }
    if (static_cast<unsigned>(cpu) >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_online_mask)) {
        csd_unlock(c);
        return -ENXIO;
    }
    if (llist_add(&c->link, &per_cpu(call_single_queue, cpu)))
        arch_send_call_function_single_ipi(cpu);
    return 0;
}

// Reverses the taken list back into queueing order.
llist_node *reverse(llist_node *n)
{
    llist_node *out = nullptr;
    while (n) {
        llist_node *next = n->next;
        n->next = out;
        out = n;
        n = next;
    }
    return out;
}

void flush_queue()
{
    llist_node *entry = reverse(llist_del_all(&this_cpu_var(call_single_queue)));
    // Synchronous callers wait for the function: unlock after running.
    // Asynchronous records may be reused from inside it: unlock first.
    for (llist_node *n = entry; n;) {
        llist_node *next = n->next;
        csd *c = container_of(n, &csd::link);
        const smp_call_func_t func = c->func;
        void *info = c->info;
        if ((c->csd_flags & CSD_TYPE_MASK) == CSD_TYPE_SYNC) {
            func(info);
            csd_unlock(c);
        } else {
            csd_unlock(c);
            func(info);
        }
        n = next;
    }
}

} // namespace

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    csd stack_csd{};
    csd *c = &stack_csd;
    if (wait) {
        c->csd_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
    } else {
        c = &this_cpu_var(csd_data);
        csd_lock(c);
        c->csd_flags = CSD_FLAG_LOCK | CSD_TYPE_ASYNC;
    }
    c->func = func;
    c->info = info;
    const int err = generic_exec_single(cpu, c);
    if (wait)
        csd_lock_wait(c);
    preempt_enable();
    return err;
}

void generic_smp_call_function_interrupt()
{
    flush_queue();
}

void call_function_init()
{
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        per_cpu(call_single_queue, cpu).first = nullptr;
}
