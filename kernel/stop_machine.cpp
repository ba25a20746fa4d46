// CPU stopper threads and stop-machine. Each CPU's stopper sits in the stop
// scheduling class and runs the functions queued to it, one at a time, with
// preemption off. Stop-machine queues the same spin loop on several
// stoppers; the CPUs step through its states together, so the function runs
// only once every CPU has masked interrupts, and no CPU unmasks them before
// every CPU has finished.

#include <kovra/stop_machine.h>

#include <kovra/atomic.h>
#include <kovra/bug.h>
#include <kovra/completion.h>
#include <kovra/cpu.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/kthread.h>
#include <kovra/percpu-defs.h>
#include <kovra/percpu.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/sched_task.h>
#include <kovra/smpboot.h>
#include <kovra/spinlock.h>
#include <asm/irqflags.h>

// Counts the works of one request still to run; the waiter sleeps on
// `completion` until the last one is done.
struct cpu_stop_done {
    atomic_t pending_count;
    int ret; // last non-zero result of any work
    struct completion completion;
};

namespace {

struct cpu_stopper {
    task_struct *thread;
    raw_spinlock_t lock;
    bool enabled KOVRA_GUARDED_BY(lock);
    list_head works KOVRA_GUARDED_BY(lock);
    // The work multi-CPU stops queue on this CPU.
    cpu_stop_request stop_work;
    // The work running now, for print_stop_info.
    unsigned long caller;
    cpu_stop_fn_t fn;
};

DEFINE_PER_CPU(cpu_stopper, cpu_stoppers);

// Set while multi-CPU works are being queued: two-CPU stops wait for it to
// clear, so every stopper sees the works of both kinds in the same order.
bool stop_cpus_in_progress;
// One multi-CPU stop at a time.
DEFINE_MUTEX(stop_cpus_mutex);
bool stop_machine_initialized;

enum multi_stop_state : int {
    MULTI_STOP_NONE,
    MULTI_STOP_PREPARE,
    MULTI_STOP_DISABLE_IRQ,
    MULTI_STOP_RUN,
    MULTI_STOP_EXIT,
};

struct multi_stop_data {
    cpu_stop_fn_t fn;
    void *data;
    unsigned int num_threads;
    // CPUs that call fn; none: the first online CPU alone.
    const cpumask *active_cpus;
    multi_stop_state state;
    atomic_t thread_ack;
};

cpu_stopper *stopper_of(unsigned int cpu)
{
    return &per_cpu(cpu_stoppers, cpu);
}

unsigned long caller_address(const void *ret_addr)
{
    return reinterpret_cast<unsigned long>(ret_addr);
}

void cpu_stop_init_done(cpu_stop_done *done, unsigned int nr_todo)
{
    atomic_set(&done->pending_count, static_cast<int>(nr_todo));
    done->ret = 0;
    init_completion(&done->completion);
}

void cpu_stop_signal_done(cpu_stop_done *done)
{
    if (atomic_sub_return(1, &done->pending_count) == 0)
        complete(&done->completion);
}

void __cpu_stop_queue_work(cpu_stopper *stopper, cpu_stop_request *work, wake_q_head *wakeq)
    KOVRA_REQUIRES(stopper->lock)
{
    list_add_tail(&work->list, &stopper->works);
    wake_q_add(wakeq, stopper->thread);
}

// False when the stopper takes no work; a waited-for work then counts as
// done at once, so its waiter does not hang.
bool cpu_stop_queue_work(unsigned int cpu, cpu_stop_request *work)
{
    cpu_stopper *stopper = stopper_of(cpu);
    DEFINE_WAKE_Q(wakeq);
    bool enabled;

    // The stopper may preempt the caller as soon as it is woken: keep the
    // caller on the CPU until the wake-ups are all sent.
    preempt_disable();
    const unsigned long flags = raw_spin_lock_irqsave(&stopper->lock);
    enabled = stopper->enabled;
    if (enabled)
        __cpu_stop_queue_work(stopper, work, &wakeq);
    else if (work->done)
        cpu_stop_signal_done(work->done);
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
    wake_up_q(&wakeq);
    preempt_enable();
    return enabled;
}

// ---- The stop loop ----

void stop_machine_yield()
{
    __asm__ volatile("yield" ::: "memory");
}

void set_state(multi_stop_data *msdata, multi_stop_state newstate)
{
    // The counter is reset before any CPU can see the new state.
    atomic_set(&msdata->thread_ack, static_cast<int>(msdata->num_threads));
    smp_wmb();
    WRITE_ONCE(msdata->state, newstate);
}

// The last CPU to acknowledge a state moves everyone to the next.
void ack_state(multi_stop_data *msdata)
{
    if (atomic_sub_return(1, &msdata->thread_ack) == 0)
        set_state(msdata, static_cast<multi_stop_state>(msdata->state + 1));
}

int multi_cpu_stop(void *data)
{
    auto *msdata = static_cast<multi_stop_data *>(data);
    multi_stop_state curstate = MULTI_STOP_NONE;
    const unsigned int cpu = smp_processor_id();
    int err = 0;
    unsigned long flags;

    // A CPU coming up may already have interrupts masked: give it back
    // what it had.
    local_save_flags(flags);
    const bool is_active = msdata->active_cpus ? cpumask_test_cpu(cpu, msdata->active_cpus)
                                               : cpu == cpumask_first(cpu_online_mask);

    do {
        stop_machine_yield();
        const multi_stop_state newstate = READ_ONCE(msdata->state);
        if (newstate != curstate) {
            curstate = newstate;
            switch (curstate) {
            case MULTI_STOP_DISABLE_IRQ:
                local_irq_disable();
                break;
            case MULTI_STOP_RUN:
                if (is_active)
                    err = msdata->fn(msdata->data);
                break;
            default:
                break;
            }
            ack_state(msdata);
        }
        // There is no lockup detector to calm here. RCU must not wait on a
        // CPU that spins: every round is a quiescent state.
        rcu_softirq_qs();
    } while (curstate != MULTI_STOP_EXIT);

    local_irq_restore(flags);
    return err;
}

// ---- Multi-CPU stops ----

bool queue_stop_cpus_work(const cpumask *mask, cpu_stop_fn_t fn, void *arg, cpu_stop_done *done,
                          unsigned long caller)
{
    bool queued = false;
    int cpu;

    // With preemption off the caller's own stopper cannot start before all
    // works are queued, and a two-CPU stop cannot slip in between.
    preempt_disable();
    WRITE_ONCE(stop_cpus_in_progress, true);
    barrier();
    for_each_cpu(cpu, mask) {
        cpu_stop_request *work = &stopper_of(static_cast<unsigned int>(cpu))->stop_work;
        work->fn = fn;
        work->arg = arg;
        work->done = done;
        work->caller = caller;
        if (cpu_stop_queue_work(static_cast<unsigned int>(cpu), work))
            queued = true;
    }
    barrier();
    WRITE_ONCE(stop_cpus_in_progress, false);
    preempt_enable();
    return queued;
}

int __stop_cpus(const cpumask *mask, cpu_stop_fn_t fn, void *arg, unsigned long caller)
{
    cpu_stop_done done;
    cpu_stop_init_done(&done, cpumask_weight(mask));
    if (!queue_stop_cpus_work(mask, fn, arg, &done, caller))
        return -ENOENT;
    wait_for_completion(&done.completion);
    return READ_ONCE(done.ret);
}

int stop_cpus(const cpumask *mask, cpu_stop_fn_t fn, void *arg, unsigned long caller)
{
    mutex_guard g(&stop_cpus_mutex);
    return __stop_cpus(mask, fn, arg, caller);
}

int stop_machine_locked_from(cpu_stop_fn_t fn, void *data, const cpumask *cpus, unsigned long caller)
{
    multi_stop_data msdata = {fn, data, num_online_cpus(), cpus, MULTI_STOP_NONE, {}};

    lockdep_assert_cpus_held();
    if (!READ_ONCE(stop_machine_initialized)) {
        // Before the stoppers exist only the boot CPU runs: masking its
        // interrupts is all the stopping there is to do.
        WARN_ON_ONCE(msdata.num_threads != 1);
        unsigned long flags;
        local_irq_save(flags);
        const int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }
    set_state(&msdata, MULTI_STOP_PREPARE);
    return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata, caller);
}

// ---- Two-CPU stops ----

// Both stoppers are locked, lower CPU first, so the two works land in the
// same relative order on both queues as any other pair's.
int cpu_stop_queue_two_works(unsigned int cpu1, cpu_stop_request *work1, unsigned int cpu2,
                             cpu_stop_request *work2) KOVRA_NO_TSA
{
    cpu_stopper *stopper1 = stopper_of(cpu1);
    cpu_stopper *stopper2 = stopper_of(cpu2);
    DEFINE_WAKE_Q(wakeq);

    for (;;) {
        int err = 0;
        preempt_disable();
        raw_spin_lock_irq(&stopper1->lock);
        raw_spin_lock(&stopper2->lock);
        if (!stopper1->enabled || !stopper2->enabled) {
            err = -ENOENT;
        } else if (READ_ONCE(stop_cpus_in_progress)) {
            err = -EDEADLK;
        } else {
            __cpu_stop_queue_work(stopper1, work1, &wakeq);
            __cpu_stop_queue_work(stopper2, work2, &wakeq);
        }
        raw_spin_unlock(&stopper2->lock);
        raw_spin_unlock_irq(&stopper1->lock);

        if (err != -EDEADLK) {
            wake_up_q(&wakeq);
            preempt_enable();
            return err;
        }
        // A multi-CPU stop is queueing: let it finish so its works come
        // first on both CPUs.
        preempt_enable();
        while (READ_ONCE(stop_cpus_in_progress))
            stop_machine_yield();
    }
}

// ---- The stopper threads ----

void cpu_stopper_thread(unsigned int cpu)
{
    cpu_stopper *stopper = stopper_of(cpu);

    for (;;) {
        cpu_stop_request *work = nullptr;
        raw_spin_lock_irq(&stopper->lock);
        if (!list_empty(&stopper->works)) {
            work = container_of(stopper->works.next, &cpu_stop_request::list);
            list_del_init(&work->list);
        }
        raw_spin_unlock_irq(&stopper->lock);
        if (!work)
            return;

        // The request may be reused once it is counted done: copy it.
        const cpu_stop_fn_t fn = work->fn;
        void *arg = work->arg;
        cpu_stop_done *done = work->done;
        stopper->caller = work->caller;
        stopper->fn = fn;

        // Works must not sleep.
        preempt_count_add(1);
        const int ret = fn(arg);
        if (done) {
            if (ret)
                WRITE_ONCE(done->ret, ret);
            cpu_stop_signal_done(done);
        }
        preempt_count_sub(1);
        stopper->fn = nullptr;
        stopper->caller = 0;
        // Left as it is, the leak would make every later schedule() of
        // this thread one from atomic context: report it once and repair.
        if (WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n",
                      reinterpret_cast<void *>(fn), arg))
            preempt_count_set(0);
    }
}

int cpu_stop_should_run(unsigned int cpu)
{
    cpu_stopper *stopper = stopper_of(cpu);
    const unsigned long flags = raw_spin_lock_irqsave(&stopper->lock);
    const bool run = !list_empty(&stopper->works);
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
    return run;
}

void cpu_stop_create(unsigned int cpu)
{
    sched_set_stop_task(static_cast<int>(cpu), stopper_of(cpu)->thread);
}

void cpu_stop_park(unsigned int cpu)
{
    cpu_stopper *stopper = stopper_of(cpu);
    raw_spin_guard g(&stopper->lock);
    WARN_ON(!list_empty(&stopper->works));
}

percpu_thread_desc cpu_stop_threads = {
    .slot = &cpu_stoppers.thread,
    .list = {},
    .should_run_fn = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .on_create = cpu_stop_create,
    .on_setup = nullptr,
    .on_cleanup = nullptr,
    .on_park = cpu_stop_park,
    .on_unpark = nullptr,
    .self_parking = true,
    .name_fmt = "migration/%u",
};

void set_enabled(cpu_stopper *stopper, bool enabled)
{
    const unsigned long flags = raw_spin_lock_irqsave(&stopper->lock);
    stopper->enabled = enabled;
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
}

} // namespace

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    cpu_stop_done done;
    cpu_stop_request work = {{}, fn, caller_address(__builtin_return_address(0)), arg, &done};

    cpu_stop_init_done(&done, 1);
    if (!cpu_stop_queue_work(cpu, &work))
        return -ENOENT;
    // On the caller's own CPU the woken stopper has run by now; the wait
    // then finds the completion done.
    wait_for_completion(&done.completion);
    return READ_ONCE(done.ret);
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_request *work_buf)
{
    *work_buf = {{}, fn, caller_address(__builtin_return_address(0)), arg, nullptr};
    return cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
    cpu_stop_done done;
    cpumask active = {};
    cpumask_set_cpu(cpu1, &active);
    // One CPU given twice: one stopper runs the function, alone. Locking
    // its stopper twice would deadlock.
    multi_stop_data msdata = {fn, arg, cpu1 == cpu2 ? 1U : 2U, &active, MULTI_STOP_NONE, {}};
    const unsigned long caller = caller_address(__builtin_return_address(0));
    cpu_stop_request work1 = {{}, multi_cpu_stop, caller, &msdata, &done};
    cpu_stop_request work2 = work1;

    cpu_stop_init_done(&done, msdata.num_threads);
    set_state(&msdata, MULTI_STOP_PREPARE);
    if (cpu1 == cpu2) {
        if (!cpu_stop_queue_work(cpu1, &work1))
            return -ENOENT;
    } else if (cpu_stop_queue_two_works(min(cpu1, cpu2), &work1, max(cpu1, cpu2), &work2)) {
        return -ENOENT;
    }
    wait_for_completion(&done.completion);
    return READ_ONCE(done.ret);
}

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
    return stop_machine_locked_from(fn, data, cpus, caller_address(__builtin_return_address(0)));
}

int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
    cpus_read_lock();
    const int ret = stop_machine_locked_from(fn, data, cpus, caller_address(__builtin_return_address(0)));
    cpus_read_unlock();
    return ret;
}

int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data)
{
    const cpumask *smt_mask = topology_sibling_cpumask(cpu);
    multi_stop_data msdata = {fn, data, cpumask_weight(smt_mask), smt_mask, MULTI_STOP_NONE, {}};

    lockdep_assert_cpus_held();
    set_state(&msdata, MULTI_STOP_PREPARE);
    return stop_cpus(smt_mask, multi_cpu_stop, &msdata, caller_address(__builtin_return_address(0)));
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
    const unsigned int nr_active = cpumask_weight(cpu_active_mask);
    multi_stop_data msdata = {fn, data, nr_active + 1, cpus, MULTI_STOP_NONE, {}};
    cpu_stop_done done;

    // Only a CPU on its way up, with no task of its own to sleep in, may
    // come here.
    BUG_ON(cpumask_test_cpu(raw_smp_processor_id(), cpu_active_mask));

    while (!mutex_trylock(&stop_cpus_mutex))
        stop_machine_yield();

    // The active CPUs get the loop through their stoppers; this one runs
    // it in place and then spins for the others.
    set_state(&msdata, MULTI_STOP_PREPARE);
    cpu_stop_init_done(&done, nr_active);
    queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done,
                         caller_address(__builtin_return_address(0)));
    const int ret = multi_cpu_stop(&msdata);
    while (!completion_done(&done.completion))
        stop_machine_yield();
    mutex_unlock(&stop_cpus_mutex);
    return ret ? ret : READ_ONCE(done.ret);
}

void stop_machine_park(int cpu)
{
    cpu_stopper *stopper = stopper_of(static_cast<unsigned int>(cpu));
    // From here new works fail at once; a stopper parking itself from
    // one of its works still runs those queued behind it first.
    set_enabled(stopper, false);
    kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
    cpu_stopper *stopper = stopper_of(static_cast<unsigned int>(cpu));
    set_enabled(stopper, true);
    kthread_unpark(stopper->thread);
}

void print_stop_info(const char *log_lvl, task_struct *task)
{
    // A stopper never leaves its CPU, so task_cpu() names its stopper.
    cpu_stopper *stopper = stopper_of(task_cpu(task));
    if (task != stopper->thread)
        return;
    printk("%sStopper: %pS <- %pS\n", log_lvl, reinterpret_cast<void *>(stopper->fn),
           reinterpret_cast<void *>(stopper->caller));
}

extern "C" int cpu_stop_init()
{
    int cpu;
    for_each_possible_cpu(cpu) {
        cpu_stopper *stopper = stopper_of(static_cast<unsigned int>(cpu));
        raw_spin_lock_init(&stopper->lock);
        raw_spin_guard g(&stopper->lock);
        INIT_LIST_HEAD(&stopper->works);
    }
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_unpark(static_cast<int>(raw_smp_processor_id()));
    WRITE_ONCE(stop_machine_initialized, true);
    return 0;
}
early_initcall(cpu_stop_init);
