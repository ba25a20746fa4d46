// Cross-CPU function calls: records pushed onto the target CPU's lock-free
// queue, run from the call-function IPI.

#include <kovra/atomic.h>
#include <kovra/cpu.h>
#include <kovra/cpumask.h>
#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/errno.h>
#include <kovra/llist.h>
#include <kovra/mmzone.h>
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

// One record per target CPU for this CPU's multi-CPU calls.
struct call_function_data {
    csd *csd_array;
    cpumask cpumask_;
    cpumask cpumask_ipi;
};
DEFINE_PER_CPU(call_function_data, cfd_data);

// The owner of a locked record waits in the wait-for-event state; the
// unlocking side sends the event.
void wait_for_event()
{
#if defined(__aarch64__)
    __asm__ volatile("wfe" ::: "memory");
#endif
}

void send_event()
{
#if defined(__aarch64__)
    __asm__ volatile("sev" ::: "memory");
#endif
}

void csd_lock_wait(csd *c)
{
    while (__atomic_load_n(&c->csd_flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
        wait_for_event();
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
    send_event();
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

bool offline_ipi_reported;

void report_offline_queue(llist_node *entry)
{
    if (offline_ipi_reported || !entry || cpumask_test_cpu(smp_processor_id(), cpu_online_mask))
        return;
    offline_ipi_reported = true;
    pr_warn("IPI on offline CPU %d\n", smp_processor_id());
    for (llist_node *n = entry; n; n = n->next) {
        const csd *c = container_of(n, &csd::link);
        const u32 type = c->csd_flags & CSD_TYPE_MASK;
        if (type == CSD_TYPE_ASYNC || type == CSD_TYPE_SYNC)
            pr_warn("smp: IPI callback %pS sent to offline CPU\n", reinterpret_cast<void *>(c->func));
        else
            pr_warn("smp: IPI callback, unknown type %d, sent to offline CPU\n", static_cast<int>(type));
    }
}

// Drains this CPU's queue. Synchronous records go first, each unlocked only
// after its function returned (the caller waits for that); asynchronous ones
// are unlocked before their function runs, which may reuse the record.
void flush_queue(bool warn_cpu_offline)
{
    llist_node *entry = reverse(llist_del_all(&this_cpu_var(call_single_queue)));
    if (warn_cpu_offline)
        report_offline_queue(entry);
    llist_node **link = &entry;
    while (*link) {
        csd *c = container_of(*link, &csd::link);
        if ((c->csd_flags & CSD_TYPE_MASK) != CSD_TYPE_SYNC) {
            link = &(*link)->next;
            continue;
        }
        *link = (*link)->next;
        c->func(c->info);
        csd_unlock(c);
    }
    for (llist_node *n = entry; n;) {
        llist_node *next = n->next;
        csd *c = container_of(n, &csd::link);
        const smp_call_func_t func = c->func;
        void *info = c->info;
        csd_unlock(c);
        func(info);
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
    flush_queue(true);
}

void call_function_init()
{
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        per_cpu(call_single_queue, cpu).first = nullptr;
    smpcfd_prepare_cpu(smp_processor_id());
}

int smpcfd_prepare_cpu(unsigned int cpu)
{
    call_function_data *cfd = &per_cpu(cfd_data, cpu);
    cfd->cpumask_ = {};
    cfd->cpumask_ipi = {};
    if (!cfd->csd_array)
        cfd->csd_array = static_cast<csd *>(__alloc_percpu(sizeof(csd), alignof(csd)));
    return cfd->csd_array ? 0 : -ENOMEM;
}

void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    const unsigned int this_cpu = smp_processor_id();
    call_function_data *cfd = &this_cpu_var(cfd_data);
    if (!cfd->csd_array)
        return;
    cpumask_and(&cfd->cpumask_, mask, cpu_online_mask);
    cpumask_clear_cpu(this_cpu, &cfd->cpumask_);
    if (cpumask_empty(&cfd->cpumask_))
        return;
    cfd->cpumask_ipi = {};
    for (unsigned int cpu = cpumask_first(&cfd->cpumask_); cpu < nr_cpu_ids; cpu = cpumask_next(cpu, &cfd->cpumask_)) {
        csd *c = per_cpu_ptr(cfd->csd_array, cpu);
        csd_lock(c);
        c->csd_flags = CSD_FLAG_LOCK | (wait ? CSD_TYPE_SYNC : CSD_TYPE_ASYNC);
        c->func = func;
        c->info = info;
        if (llist_add(&c->link, &per_cpu(call_single_queue, cpu)))
            cpumask_set_cpu(cpu, &cfd->cpumask_ipi);
    }
    // One interrupt per target whose queue was empty; the others drain the
    // new record with the pending one.
    const unsigned int nr_ipi = cpumask_weight(&cfd->cpumask_ipi);
    if (nr_ipi == 1)
        arch_send_call_function_single_ipi(static_cast<int>(cpumask_first(&cfd->cpumask_ipi)));
    else if (nr_ipi > 1)
        arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
    if (wait)
        for (unsigned int cpu = cpumask_first(&cfd->cpumask_); cpu < nr_cpu_ids;
             cpu = cpumask_next(cpu, &cfd->cpumask_))
            csd_lock_wait(per_cpu_ptr(cfd->csd_array, cpu));
}

void on_each_cpu(smp_call_func_t func, void *info, bool wait)
{
    preempt_disable();
    smp_call_function_many(cpu_online_mask, func, info, wait);
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    preempt_enable();
}

namespace {

void do_nothing(void *) {}

} // namespace

// Taking an interrupt and returning from it ends whatever the other CPUs
// fetched or speculated before this call.
void kick_all_cpus_sync()
{
    smp_mb();
    preempt_guard g;
    smp_call_function_many(cpu_online_mask, do_nothing, nullptr, true);
}

// ---- Start-up of the secondary CPUs ----

unsigned int setup_max_cpus = NR_CPUMASK_BITS;

namespace {

int nosmp(char *)
{
    setup_max_cpus = 0;
    return 0;
}
early_param("nosmp", nosmp);

int maxcpus(char *str)
{
    unsigned int n;
    if (str && !kstrtouint(str, 0, &n))
        setup_max_cpus = n;
    return 0;
}
early_param("maxcpus", maxcpus);

int nrcpus(char *str)
{
    unsigned int n;
    if (str && !kstrtouint(str, 0, &n) && n > 0 && n < nr_cpu_ids)
        nr_cpu_ids = n;
    return 0;
}
early_param("nr_cpus", nrcpus);

} // namespace

void smp_init()
{
    idle_threads_init();
    pr_info("smp: Bringing up secondary CPUs ...\n");
    bringup_nonboot_cpus(setup_max_cpus);
    const unsigned int ncpus = num_online_cpus();
    const unsigned int nnodes = nr_online_nodes;
    pr_info("smp: Brought up %d node%s, %d CPU%s\n", nnodes, nnodes > 1 ? "s" : "", ncpus,
            ncpus > 1 ? "s" : "");
    smp_cpus_done(setup_max_cpus);
}
