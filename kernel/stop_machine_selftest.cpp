// Boot-time check of the stopper threads, when the command line holds
// "stop_machine_selftest": a stop on each CPU (the caller's own included),
// queued stops without waiting, two-CPU stops in both orders, machine-wide
// stops with and without a CPU mask, interrupts masked on every CPU held in
// the spin, a parked stopper refusing work, and a leaked preemption count
// reported once and repaired.

#include <kovra/atomic.h>
#include <kovra/cpu.h>
#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/smp.h>
#include <kovra/stop_machine.h>
#include <kovra/string.h>
#include <kovra/timekeeping.h>
#include <kovra/vsprintf.h>
#include <asm/irqflags.h>

namespace {

bool stop_test_wanted;

int stop_test_setup(char *)
{
    stop_test_wanted = true;
    return 1;
}

bool check(bool ok, const char *what)
{
    if (!ok)
        pr_err("stop_machine selftest: %s failed\n", what);
    return ok;
}

// Spins until `*v` reaches `want` or a second has passed.
bool wait_for_count(const atomic_t *v, int want)
{
    const u64 deadline = ktime_get_ns() + 1000000000ULL;
    while (atomic_read(v) < want && ktime_get_ns() < deadline)
        __asm__ volatile("yield" ::: "memory");
    return atomic_read(v) >= want;
}

// What a stop function saw of its context.
struct probe {
    atomic_t runs;
    unsigned int cpu;
    int preempt;      // preemption count inside
    bool irqs_off;
    bool own_stopper; // current is this CPU's "migration/N"
    int ret;          // what the function returns
    bool print_info;
};

int probe_fn(void *arg)
{
    auto *p = static_cast<probe *>(arg);
    char name[TASK_COMM_LEN];
    p->cpu = smp_processor_id();
    p->preempt = preempt_count();
    p->irqs_off = irqs_disabled();
    snprintf(name, sizeof(name), "migration/%u", p->cpu);
    p->own_stopper = strcmp(current->comm, name) == 0;
    if (p->print_info)
        print_stop_info(KERN_INFO, current);
    atomic_inc(&p->runs);
    return p->ret;
}

bool ran_once_on(probe *p, unsigned int cpu)
{
    return atomic_read(&p->runs) == 1 && p->cpu == cpu && p->preempt == 1 && p->own_stopper;
}

bool check_one_cpu()
{
    bool ok = true;
    int cpu;
    for_each_online_cpu(cpu) {
        probe p = {};
        p.ret = 100 + cpu;
        p.print_info = cpu == 0;
        const int ret = stop_one_cpu(static_cast<unsigned int>(cpu), probe_fn, &p);
        ok &= check(ret == 100 + cpu && ran_once_on(&p, static_cast<unsigned int>(cpu)) && !p.irqs_off,
                    "stop_one_cpu");
    }
    // On the caller's CPU the stopper preempts the caller, which then
    // finds the work done.
    migrate_disable();
    const unsigned int self = smp_processor_id();
    probe p = {};
    p.ret = -5;
    const int ret = stop_one_cpu(self, probe_fn, &p);
    migrate_enable();
    return check(ret == -5 && ran_once_on(&p, self), "stop_one_cpu on the calling CPU") && ok;
}

bool check_nowait()
{
    static cpu_stop_request bufs[NR_CPUMASK_BITS];
    static probe probes[NR_CPUMASK_BITS];
    atomic_t queued = {};
    int cpu;
    for_each_online_cpu(cpu) {
        probes[cpu] = {};
        if (stop_one_cpu_nowait(static_cast<unsigned int>(cpu), probe_fn, &probes[cpu], &bufs[cpu]))
            atomic_inc(&queued);
    }
    bool ok = check(atomic_read(&queued) == static_cast<int>(num_online_cpus()), "stop_one_cpu_nowait queueing");
    for_each_online_cpu(cpu)
        ok &= check(wait_for_count(&probes[cpu].runs, 1) && ran_once_on(&probes[cpu], static_cast<unsigned int>(cpu)),
                    "stop_one_cpu_nowait run");
    return ok;
}

// ---- CPUs held in the spin ----

// The function sends an asynchronous call to the CPUs that should be held
// with interrupts masked and watches it not arrive; once the stop is over
// it arrives everywhere.
struct held_probe {
    probe p;
    cpumask held;
    atomic_t calls;
    bool calls_held; // no call arrived while the function ran
};

void count_call(void *arg)
{
    atomic_inc(&static_cast<held_probe *>(arg)->calls);
}

int held_probe_fn(void *arg)
{
    auto *h = static_cast<held_probe *>(arg);
    const int ret = probe_fn(&h->p);
    if (!cpumask_empty(&h->held)) {
        smp_call_function_many(&h->held, count_call, h, false);
        udelay(5000); // an unmasked CPU takes the call in microseconds
        h->calls_held = atomic_read(&h->calls) == 0;
    } else {
        h->calls_held = true;
    }
    return ret;
}

bool calls_arrive_after(held_probe *h)
{
    return wait_for_count(&h->calls, static_cast<int>(cpumask_weight(&h->held)));
}

bool check_machine_one_cpu()
{
    held_probe h = {};
    h.p.ret = 0x5a;
    const unsigned int first = cpumask_first(cpu_online_mask);
    cpumask_copy(&h.held, cpu_online_mask);
    cpumask_clear_cpu(first, &h.held);
    const int ret = stop_machine(held_probe_fn, &h, nullptr);
    return check(ret == 0x5a && ran_once_on(&h.p, first) && h.p.irqs_off, "stop_machine without a mask") &&
           check(h.calls_held && calls_arrive_after(&h), "interrupts masked on the held CPUs");
}

// Every CPU of the mask runs the function, all at the same time, with
// interrupts masked; only the last CPU returns non-zero, and that result
// survives the zeros of the others whatever order they finish in.
struct all_probe {
    atomic_t runs;
    unsigned long ran_on[BITS_TO_LONGS(NR_CPUMASK_BITS)];
    bool irqs_on_seen;
    bool apart;
    unsigned int last;
};

int all_probe_fn(void *arg)
{
    auto *a = static_cast<all_probe *>(arg);
    const unsigned int cpu = smp_processor_id();
    set_bit(cpu, a->ran_on);
    if (!irqs_disabled())
        a->irqs_on_seen = true;
    atomic_inc(&a->runs);
    if (!wait_for_count(&a->runs, static_cast<int>(num_online_cpus())))
        a->apart = true;
    return cpu == a->last ? 9 : 0;
}

bool check_machine_all_cpus()
{
    all_probe a = {};
    a.last = cpumask_last(cpu_online_mask);
    const int ret = stop_machine(all_probe_fn, &a, cpu_online_mask);
    return check(ret == 9 && atomic_read(&a.runs) == static_cast<int>(num_online_cpus()) &&
                     bitmap_equal(a.ran_on, cpumask_bits(cpu_online_mask), nr_cpu_ids) && !a.irqs_on_seen &&
                     !a.apart,
                 "stop_machine on every CPU");
}

bool check_two_cpus()
{
    const unsigned int last = cpumask_last(cpu_online_mask);
    const unsigned int first = cpumask_first(cpu_online_mask);
    const struct {
        unsigned int cpu1, cpu2;
    } pairs[] = {{first, last}, {last, first}, {last, last}};
    bool ok = true;
    for (const auto &c : pairs) {
        held_probe h = {};
        h.p.ret = 11;
        if (c.cpu1 != c.cpu2)
            cpumask_set_cpu(c.cpu2, &h.held);
        const int ret = stop_two_cpus(c.cpu1, c.cpu2, held_probe_fn, &h);
        ok &= check(ret == 11 && ran_once_on(&h.p, c.cpu1) && h.p.irqs_off && h.calls_held && calls_arrive_after(&h),
                    "stop_two_cpus");
    }
    return ok;
}

// A parked stopper takes no work: waited-for works fail at once instead of
// hanging, and it takes work again once unparked.
bool check_parked()
{
    const unsigned int cpu = cpumask_last(cpu_online_mask);
    const unsigned int other = cpumask_first(cpu_online_mask);
    if (cpu == other)
        return true;
    cpu_stop_request buf;
    probe p = {};
    cpus_write_lock();
    stop_machine_park(static_cast<int>(cpu));
    bool ok = check(stop_one_cpu(cpu, probe_fn, &p) == -ENOENT && stop_two_cpus(other, cpu, probe_fn, &p) == -ENOENT &&
                        !stop_one_cpu_nowait(cpu, probe_fn, &p, &buf) && atomic_read(&p.runs) == 0,
                    "a parked stopper refusing work");
    stop_machine_unpark(static_cast<int>(cpu));
    cpus_write_unlock();
    p.ret = 3;
    return check(stop_one_cpu(cpu, probe_fn, &p) == 3 && ran_once_on(&p, cpu), "an unparked stopper") && ok;
}

int leak_preempt_fn(void *)
{
    preempt_disable();
    return 0;
}

// Reported once (the boot log shows one warning), and the stopper goes on
// with a clean count.
bool check_leak()
{
    const unsigned int cpu = cpumask_last(cpu_online_mask);
    stop_one_cpu(cpu, leak_preempt_fn, nullptr);
    stop_one_cpu(cpu, leak_preempt_fn, nullptr);
    probe p = {};
    stop_one_cpu(cpu, probe_fn, &p);
    return check(ran_once_on(&p, cpu), "the stopper after a leaked preemption count");
}

} // namespace

__setup("stop_machine_selftest", stop_test_setup);

extern "C" int stop_machine_selftest()
{
    if (!stop_test_wanted)
        return 0;
    bool ok = check_one_cpu();
    ok &= check_nowait();
    ok &= check_machine_one_cpu();
    ok &= check_machine_all_cpus();
    ok &= check_two_cpus();
    ok &= check_parked();
    ok &= check_leak();
    pr_info("stop_machine selftest: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(stop_machine_selftest);
