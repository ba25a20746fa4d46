// Boot-time check of the tasks flavours of RCU, when the command line holds
// "kovra_tasks_rcu_test": grace periods and barriers of both flavours, a
// task spinning in the kernel holding back the classic flavour until it
// sleeps voluntarily, trace-flavour readers (one asleep, one running)
// holding back that flavour until they leave, and callbacks from every CPU
// at once.

#include "tasks.h"

#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kthread.h>
#include <kovra/percpu-defs.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rcupdate_trace.h>
#include <kovra/rcupdate_wait.h>
#include <kovra/sched.h>

namespace {

bool tasks_test_wanted;

int tasks_test_setup(char *)
{
    tasks_test_wanted = true;
    return 1;
}

struct counted_callback {
    rcu_callback head;
    int *count;
};

void count_cb(rcu_callback *head)
{
    __atomic_fetch_add(container_of(head, &counted_callback::head)->count, 1, __ATOMIC_SEQ_CST);
}

// A grace period and a barrier of one flavour, and a barrier with nothing
// queued.
bool check_flavour(void (*call)(rcu_callback *, void (*)(rcu_callback *)), void (*sync)(), void (*barrier)())
{
    barrier();
    int count = 0;
    counted_callback cbs[3];
    for (counted_callback &c : cbs) {
        c.count = &count;
        call(&c.head, count_cb);
    }
    sync();
    barrier();
    return __atomic_load_n(&count, __ATOMIC_SEQ_CST) == 3;
}

struct spinner {
    bool spinning;
    bool release;
    bool done;
};

// Stays runnable in the kernel, never switching voluntarily, until told.
int spin_in_kernel(void *arg)
{
    auto *s = static_cast<spinner *>(arg);
    WRITE_ONCE(s->spinning, true);
    while (!READ_ONCE(s->release))
        __asm__ volatile("yield" ::: "memory");
    WRITE_ONCE(s->done, true);
    return 0;
}

bool check_holdout()
{
    static spinner s;
    task_struct *t = kthread_run(spin_in_kernel, &s, "tasks_rcu_spin");
    if (IS_ERR(t))
        return false;
    while (!READ_ONCE(s.spinning))
        schedule_timeout_uninterruptible(1);
    int count = 0;
    counted_callback cb = {.head = {}, .count = &count};
    call_rcu_tasks(&cb.head, count_cb);
    // Long enough for several holdout scans.
    schedule_timeout_uninterruptible(HZ);
    const bool held = __atomic_load_n(&count, __ATOMIC_SEQ_CST) == 0;
    WRITE_ONCE(s.release, true);
    rcu_barrier_tasks();
    const bool ran = __atomic_load_n(&count, __ATOMIC_SEQ_CST) == 1;
    if (!held || !ran)
        pr_info("tasks rcu test: holdout held %d ran %d\n", held, ran);
    return held && ran;
}

struct trace_reader {
    bool sleep; // block inside the section rather than spin
    bool inside;
    bool release;
    bool done;
};

int read_trace(void *arg)
{
    auto *r = static_cast<trace_reader *>(arg);
    rcu_read_lock_trace();
    WRITE_ONCE(r->inside, true);
    while (!READ_ONCE(r->release)) {
        if (r->sleep)
            schedule_timeout_uninterruptible(1);
        else
            __asm__ volatile("yield" ::: "memory");
    }
    rcu_read_unlock_trace();
    WRITE_ONCE(r->done, true);
    return 0;
}

// Held past the IPI delay, so the running reader is also asked by IPI.
bool check_trace_readers()
{
    static trace_reader readers[2] = {{.sleep = true}, {.sleep = false}};
    for (trace_reader &r : readers) {
        task_struct *t = kthread_create(read_trace, &r, "tasks_trace_rd");
        if (IS_ERR(t))
            return false;
        // The running reader gets a CPU of its own where it can, so that it
        // is still running when the inspection IPI is due.
        if (!r.sleep && num_online_cpus() > 1)
            kthread_bind(t, num_online_cpus() - 1);
        wake_up_process(t);
        while (!READ_ONCE(r.inside))
            schedule_timeout_uninterruptible(1);
    }
    int count = 0;
    counted_callback cb = {.head = {}, .count = &count};
    call_rcu_tasks_trace(&cb.head, count_cb);
    schedule_timeout_uninterruptible(HZ);
    const bool held = __atomic_load_n(&count, __ATOMIC_SEQ_CST) == 0;
    for (trace_reader &r : readers)
        WRITE_ONCE(r.release, true);
    rcu_barrier_tasks_trace();
    const bool ran = __atomic_load_n(&count, __ATOMIC_SEQ_CST) == 1;
    bool left = true;
    for (trace_reader &r : readers)
        left = left && READ_ONCE(r.done);
    if (!held || !ran || !left)
        pr_info("tasks rcu test: trace readers held %d ran %d left %d\n", held, ran, left);
    return held && ran && left;
}

// Every CPU queues callbacks at the same time.
constexpr int per_cpu_cbs = 2000;

struct flood_state {
    counted_callback cbs[per_cpu_cbs];
    int count;
    bool done;
};
DEFINE_PER_CPU(flood_state, floods);

int flood_rude(void *arg)
{
    auto *f = static_cast<flood_state *>(arg);
    for (counted_callback &c : f->cbs) {
        c.count = &f->count;
        call_rcu_tasks_rude(&c.head, count_cb);
    }
    WRITE_ONCE(f->done, true);
    return 0;
}

bool check_flood()
{
    int cpu;
    for_each_online_cpu(cpu) {
        task_struct *t = kthread_create(flood_rude, per_cpu_ptr(&floods, cpu), "tasks_rcu_flood/%d", cpu);
        if (IS_ERR(t))
            return false;
        kthread_bind(t, cpu);
        wake_up_process(t);
    }
    for_each_online_cpu(cpu)
        while (!READ_ONCE(per_cpu_ptr(&floods, cpu)->done))
            schedule_timeout_uninterruptible(1);
    rcu_barrier_tasks_rude();
    bool ok = true;
    for_each_online_cpu(cpu)
        ok = ok && __atomic_load_n(&per_cpu_ptr(&floods, cpu)->count, __ATOMIC_SEQ_CST) == per_cpu_cbs;
    return ok;
}

} // namespace

__setup("kovra_tasks_rcu_test", tasks_test_setup);

extern "C" int rcu_tasks_selftest()
{
    if (!tasks_test_wanted)
        return 0;
    const u64 t0 = jiffies;
    bool ok = check_flavour(call_rcu_tasks, synchronize_rcu_tasks, rcu_barrier_tasks);
    ok = ok && check_flavour(call_rcu_tasks_rude, synchronize_rcu_tasks_rude, rcu_barrier_tasks_rude);
    ok = ok && check_flavour(call_rcu_tasks_trace, synchronize_rcu_tasks_trace, rcu_barrier_tasks_trace);
    ok = ok && check_holdout() && check_trace_readers() && check_flood();
    show_rcu_tasks_gp_kthreads();
    pr_info("tasks rcu test: %s on %u CPUs in %llu jiffies\n", ok ? "PASS" : "FAIL", num_online_cpus(),
            static_cast<unsigned long long>(jiffies - t0));
    return 0;
}
late_initcall(rcu_tasks_selftest);
