// The tasks flavours of RCU: callback queues that adapt between one queue
// and one per CPU, a grace-period thread per flavour, the barrier, and the
// classic (task scan) and rude (a switch on every CPU) grace periods.

#define MODULE_PARAM_PREFIX "rcupdate."

#include "rcu.h"
#include "tasks.h"

#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kthread.h>
#include <kovra/log2.h>
#include <kovra/moduleparam.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rcupdate_trace.h>
#include <kovra/rcupdate_wait.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/softirq.h>
#include <kovra/srcu.h>

#include <asm/irqflags.h>

int rcu_task_enqueue_lim = -1;
int rcu_task_contend_lim = 100;
int rcu_task_collapse_lim = 10;
int rcu_task_stall_timeout = 150000; // 600 s at 250 Hz
int rcu_task_stall_info = 2500;      // 10 s
int rcu_task_stall_info_mult = 3;
int rcu_task_ipi_delay = 125;
module_param(rcu_task_enqueue_lim, int, 0444);
module_param(rcu_task_contend_lim, int, 0444);
module_param(rcu_task_collapse_lim, int, 0444);
module_param(rcu_task_stall_timeout, int, 0644);
module_param(rcu_task_stall_info, int, 0644);
module_param(rcu_task_stall_info_mult, int, 0444);
module_param(rcu_task_ipi_delay, int, 0644);

const char *tasks_gp_state_getname(int state)
{
    static constexpr const char *names[] = {
        "RTGS_INIT",          "RTGS_WAIT_WAIT_CBS",      "RTGS_WAIT_GP",
        "RTGS_PRE_WAIT_GP",   "RTGS_SCAN_TASKLIST",      "RTGS_POST_SCAN_TASKLIST",
        "RTGS_WAIT_SCAN_HOLDOUTS", "RTGS_SCAN_HOLDOUTS", "RTGS_POST_GP",
        "RTGS_WAIT_READERS",  "RTGS_INVOKE_CBS",         "RTGS_WAIT_CBS",
    };
    if (state < 0 || state >= static_cast<int>(sizeof(names) / sizeof(names[0])))
        return "???";
    return names[state];
}

namespace {

// Queue shape: callers on CPU c enqueue on the first possible CPU at or
// above c >> shift, so lim queues serve all the CPUs.
struct rcu_tasks_shape {
    int shift;
    int lim;
};

rcu_tasks_shape rcu_tasks_initial_shape(int enqueue_lim, unsigned int ncpus)
{
    int lim = enqueue_lim <= 0 ? 1 : enqueue_lim;
    if (lim > static_cast<int>(ncpus))
        lim = static_cast<int>(ncpus);
    int shift = ilog2(ncpus / static_cast<unsigned int>(lim));
    if (((ncpus - 1) >> shift) >= static_cast<unsigned int>(lim))
        shift++;
    return {shift, lim};
}

void rcu_tasks_invoke_cbs_wq(work_item *wp);

// Set once the queue shape may follow contention; shared by all flavours.
bool rcu_task_cb_adjust;

#define DEFINE_RCU_TASKS(rt_name, gp, call, n, kn)                                                  \
    DEFINE_PER_CPU(rcu_tasks_cpu_queue, rt_name##__percpu);                                         \
    rcu_tasks rt_name = {                                                                           \
        .gp_func = gp,                                                                              \
        .call_func = call,                                                                          \
        .rtpcpu = &rt_name##__percpu,                                                               \
        .percpu_enqueue_shift = 8,                                                                  \
        .percpu_enqueue_lim = 1,                                                                    \
        .percpu_dequeue_lim = 1,                                                                    \
        .barrier_q_seq = 0UL - 200,                                                                 \
        .name = n,                                                                                  \
        .kname = kn,                                                                                \
    }

void rcu_tasks_wait_gp(rcu_tasks *rtp);
void rcu_tasks_rude_wait_gp(rcu_tasks *rtp);

DEFINE_RCU_TASKS(rcu_tasks_classic, rcu_tasks_wait_gp, call_rcu_tasks, "RCU Tasks", "rcu_tasks");
DEFINE_RCU_TASKS(rcu_tasks_rude, rcu_tasks_rude_wait_gp, call_rcu_tasks_rude, "RCU Tasks Rude",
                 "rcu_tasks_rude");

// The analysis cannot follow the locks through the flavour pointer.
void rtp_lock(raw_spinlock_t *l) KOVRA_NO_TSA { raw_spin_lock(l); }
void rtp_unlock(raw_spinlock_t *l) KOVRA_NO_TSA { raw_spin_unlock(l); }
bool rtp_trylock(raw_spinlock_t *l) KOVRA_NO_TSA { return raw_spin_trylock(l); }

rcu_tasks_cpu_queue *queue_of(rcu_tasks *rtp, int cpu)
{
    return per_cpu_ptr(rtp->rtpcpu, cpu);
}

void cblist_init_generic(rcu_tasks *rtp)
{
    unsigned long flags;
    local_irq_save(flags);
    rtp_lock(&rtp->cbs_gbl_lock);
    if (rcu_task_enqueue_lim < 0) {
        rcu_task_enqueue_lim = 1;
        rcu_task_cb_adjust = true;
    } else if (rcu_task_enqueue_lim == 0) {
        rcu_task_enqueue_lim = 1;
    }
    const rcu_tasks_shape shape = rcu_tasks_initial_shape(rcu_task_enqueue_lim, nr_cpu_ids);
    WRITE_ONCE(rtp->percpu_enqueue_shift, shape.shift);
    WRITE_ONCE(rtp->percpu_dequeue_lim, shape.lim);
    __atomic_store_n(&rtp->percpu_enqueue_lim, shape.lim, __ATOMIC_RELEASE);
    int cpu;
    for_each_possible_cpu(cpu) {
        rcu_tasks_cpu_queue *rtpcp = queue_of(rtp, cpu);
        if (WARN_ON_ONCE(!rtpcp))
            continue;
        // CPU 0's queue takes callbacks before set-up: its lock is valid
        // from the start and may be held right now by nobody else but us.
        if (cpu && !rcu_segcblist_is_enabled(&rtpcp->cblist))
            raw_spin_lock_init(&rtpcp->lock);
        rtp_lock(&rtpcp->lock);
        if (rcu_segcblist_empty(&rtpcp->cblist))
            rcu_segcblist_init(&rtpcp->cblist);
        INIT_WORK(&rtpcp->rtp_work, rcu_tasks_invoke_cbs_wq);
        rtpcp->cpu = cpu;
        rtpcp->rtpp = rtp;
        if (!rtpcp->rtp_blkd_tasks.next)
            INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
        rtp_unlock(&rtpcp->lock);
    }
    rtp_unlock(&rtp->cbs_gbl_lock);
    local_irq_restore(flags);
    if (rcu_task_cb_adjust)
        pr_info("%s: Setting adjustable number of callback queues.\n", "cblist_init_generic");
    pr_info("%s: Setting shift to %d and lim to %d.\n", "cblist_init_generic", shape.shift, shape.lim);
}

void rcu_tasks_wake_thread(rcu_tasks *rtp)
{
    task_struct *t = READ_ONCE(rtp->cbs_waiter);
    if (t)
        wake_up_process(t);
}

int first_possible_cpu_from(int cpu)
{
    const unsigned int c = cpumask_next(cpu - 1, cpu_possible_mask);
    return c < nr_cpu_ids ? static_cast<int>(c) : 0;
}

void call_rcu_tasks_generic(rcu_callback *rhp, void (*func)(rcu_callback *), rcu_tasks *rtp) KOVRA_NO_TSA
{
    bool needadjust = false;
    rhp->next = nullptr;
    rhp->func = func;
    unsigned long flags;
    local_irq_save(flags);
    rcu_read_lock();
    const int shift = READ_ONCE(rtp->percpu_enqueue_shift);
    const int ideal = static_cast<int>(smp_processor_id()) >> shift;
    rcu_tasks_cpu_queue *rtpcp = queue_of(rtp, first_possible_cpu_from(ideal));
    if (!rtp_trylock(&rtpcp->lock)) {
        rtp_lock(&rtpcp->lock);
        const unsigned long j = jiffies;
        if (rtpcp->rtp_jiffies != j) {
            rtpcp->rtp_jiffies = j;
            rtpcp->rtp_n_lock_retries = 0;
        }
        if (rcu_task_cb_adjust && ++rtpcp->rtp_n_lock_retries > static_cast<unsigned long>(rcu_task_contend_lim) &&
            READ_ONCE(rtp->percpu_enqueue_lim) != static_cast<int>(nr_cpu_ids))
            needadjust = true;
    }
    if (!rcu_segcblist_is_enabled(&rtpcp->cblist)) {
        rtp_unlock(&rtpcp->lock);
        cblist_init_generic(rtp);
        rtp_lock(&rtpcp->lock);
    }
    const bool havecbs = !rcu_segcblist_empty(&rtpcp->cblist);
    rcu_segcblist_enqueue(&rtpcp->cblist, rhp);
    rtp_unlock(&rtpcp->lock);
    local_irq_restore(flags);
    if (needadjust) {
        local_irq_save(flags);
        rtp_lock(&rtp->cbs_gbl_lock);
        if (rtp->percpu_enqueue_lim != static_cast<int>(nr_cpu_ids)) {
            WRITE_ONCE(rtp->percpu_enqueue_shift, 0);
            WRITE_ONCE(rtp->percpu_dequeue_lim, static_cast<int>(nr_cpu_ids));
            __atomic_store_n(&rtp->percpu_enqueue_lim, static_cast<int>(nr_cpu_ids), __ATOMIC_RELEASE);
            pr_info("Switching %s to per-CPU callback queuing.\n", rtp->name);
        }
        rtp_unlock(&rtp->cbs_gbl_lock);
        local_irq_restore(flags);
    }
    rcu_read_unlock();
    if (!havecbs && READ_ONCE(rtp->kthread_ptr))
        rcu_tasks_wake_thread(rtp);
}

void rcu_barrier_tasks_generic_cb(rcu_callback *rhp)
{
    rcu_tasks_cpu_queue *rtpcp = container_of(rhp, &rcu_tasks_cpu_queue::barrier_q_head);
    rcu_tasks *rtp = rtpcp->rtpp;
    if (atomic_dec_and_test(&rtp->barrier_q_count))
        complete(&rtp->barrier_q_completion);
}

void rcu_barrier_tasks_generic(rcu_tasks *rtp) KOVRA_NO_TSA
{
    const unsigned long s = rcu_seq_snap(&rtp->barrier_q_seq);
    mutex_lock(&rtp->barrier_q_mutex);
    if (rcu_seq_done(&rtp->barrier_q_seq, s)) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        mutex_unlock(&rtp->barrier_q_mutex);
        return;
    }
    rcu_seq_start(&rtp->barrier_q_seq);
    init_completion(&rtp->barrier_q_completion);
    atomic_set(&rtp->barrier_q_count, 2);
    int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu >= __atomic_load_n(&rtp->percpu_dequeue_lim, __ATOMIC_ACQUIRE))
            break;
        rcu_tasks_cpu_queue *rtpcp = queue_of(rtp, cpu);
        rtpcp->barrier_q_head.func = rcu_barrier_tasks_generic_cb;
        unsigned long flags;
        local_irq_save(flags);
        rtp_lock(&rtpcp->lock);
        if (rcu_segcblist_entrain(&rtpcp->cblist, &rtpcp->barrier_q_head))
            atomic_inc(&rtp->barrier_q_count);
        rtp_unlock(&rtpcp->lock);
        local_irq_restore(flags);
    }
    if (atomic_sub_return(2, &rtp->barrier_q_count) == 0)
        complete(&rtp->barrier_q_completion);
    wait_for_completion(&rtp->barrier_q_completion);
    rcu_seq_end(&rtp->barrier_q_seq);
    mutex_unlock(&rtp->barrier_q_mutex);
}

// Bit 1: a grace period is needed; bit 0: callbacks are ready.
int rcu_tasks_need_gpcb(rcu_tasks *rtp) KOVRA_NO_TSA
{
    bool gpdone = poll_state_synchronize_rcu(rtp->percpu_dequeue_gpseq);
    long ncbs = 0, ncbsnz = 0;
    int needgpcb = 0;
    for (int cpu = 0; cpu < __atomic_load_n(&rtp->percpu_dequeue_lim, __ATOMIC_ACQUIRE); cpu++) {
        rcu_tasks_cpu_queue *rtpcp = queue_of(rtp, cpu);
        if (!rcu_segcblist_n_cbs(&rtpcp->cblist))
            continue;
        unsigned long flags;
        local_irq_save(flags);
        rtp_lock(&rtpcp->lock);
        const long n = rcu_segcblist_n_cbs(&rtpcp->cblist);
        if (n) {
            ncbs += n;
            if (cpu > 0)
                ncbsnz += n;
        }
        rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
        (void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
        if (rcu_segcblist_pend_cbs(&rtpcp->cblist))
            needgpcb |= 0x3;
        if (!rcu_segcblist_empty(&rtpcp->cblist))
            needgpcb |= 0x1;
        rtp_unlock(&rtpcp->lock);
        local_irq_restore(flags);
    }
    // Light traffic: go back to a single queue, in two steps so that
    // enqueuers still using the wide shape are seen first.
    if (rcu_task_cb_adjust && ncbs <= rcu_task_collapse_lim) {
        unsigned long flags;
        local_irq_save(flags);
        rtp_lock(&rtp->cbs_gbl_lock);
        if (rtp->percpu_enqueue_lim > 1) {
            WRITE_ONCE(rtp->percpu_enqueue_shift, order_base_2(nr_cpu_ids));
            __atomic_store_n(&rtp->percpu_enqueue_lim, 1, __ATOMIC_RELEASE);
            rtp->percpu_dequeue_gpseq = get_state_synchronize_rcu();
            gpdone = false;
            pr_info("Starting switch %s to CPU-0 callback queuing.\n", rtp->name);
        }
        rtp_unlock(&rtp->cbs_gbl_lock);
        local_irq_restore(flags);
    }
    if (rcu_task_cb_adjust && gpdone && !ncbsnz) {
        unsigned long flags;
        local_irq_save(flags);
        rtp_lock(&rtp->cbs_gbl_lock);
        if (rtp->percpu_enqueue_lim < rtp->percpu_dequeue_lim) {
            WRITE_ONCE(rtp->percpu_dequeue_lim, 1);
            pr_info("Completing switch %s to CPU-0 callback queuing.\n", rtp->name);
        }
        if (rtp->percpu_dequeue_lim == 1) {
            for (int cpu = 1; cpu < static_cast<int>(nr_cpu_ids); cpu++) {
                if (!cpumask_test_cpu(cpu, cpu_possible_mask))
                    continue;
                WARN_ON_ONCE(rcu_segcblist_n_cbs(&queue_of(rtp, cpu)->cblist));
            }
        }
        rtp_unlock(&rtp->cbs_gbl_lock);
        local_irq_restore(flags);
    }
    return needgpcb;
}

// Each queue's work starts its two children's before invoking its own
// callbacks, so invocation spreads over the CPUs as a tree.
void rcu_tasks_invoke_cbs(rcu_tasks *rtp, rcu_tasks_cpu_queue *rtpcp) KOVRA_NO_TSA
{
    const int cpu = rtpcp->cpu;
    for (int child = 2 * cpu + 1; child <= 2 * cpu + 2; child++) {
        if (child >= __atomic_load_n(&rtp->percpu_dequeue_lim, __ATOMIC_ACQUIRE))
            break;
        rcu_tasks_cpu_queue *c = queue_of(rtp, child);
        queue_work_on(cpu_is_online(child) ? child : WORK_CPU_UNBOUND, system_wq, &c->rtp_work);
    }
    if (rcu_segcblist_empty(&rtpcp->cblist) || !cpumask_test_cpu(cpu, cpu_possible_mask))
        return;
    rcu_cblist rcl;
    rcu_cblist_init(&rcl);
    unsigned long flags;
    local_irq_save(flags);
    rtp_lock(&rtpcp->lock);
    rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
    rcu_segcblist_extract_done_cbs(&rtpcp->cblist, &rcl);
    rtp_unlock(&rtpcp->lock);
    local_irq_restore(flags);
    long len = 0;
    for (rcu_callback *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
        len++;
        // Reported, yet still called: the fault is the caller's, and the
        // report names the record.
        WARN_ONCE(!rhp->func, "%s: callback record %p without a function\n", rtp->name, rhp);
        local_bh_disable();
        rhp->func(rhp);
        local_bh_enable();
    }
    local_irq_save(flags);
    rtp_lock(&rtpcp->lock);
    rcu_segcblist_add_len(&rtpcp->cblist, -len);
    (void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
    rtp_unlock(&rtpcp->lock);
    local_irq_restore(flags);
}

void rcu_tasks_invoke_cbs_wq(work_item *wp)
{
    rcu_tasks_cpu_queue *rtpcp = container_of(wp, &rcu_tasks_cpu_queue::rtp_work);
    rcu_tasks_invoke_cbs(rtpcp->rtpp, rtpcp);
}

void set_tasks_gp_state(rcu_tasks *rtp, int newstate)
{
    WRITE_ONCE(rtp->gp_state, newstate);
    WRITE_ONCE(rtp->gp_jiffies, jiffies);
}

// Sleeps, not counted as load, until the need check finds work.
int rcu_tasks_wait_for_cbs(rcu_tasks *rtp)
{
    int needgpcb;
    for (;;) {
        WRITE_ONCE(rtp->cbs_waiter, current);
        set_current_state(TASK_IDLE);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        needgpcb = rcu_tasks_need_gpcb(rtp);
        if (needgpcb)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    WRITE_ONCE(rtp->cbs_waiter, nullptr);
    return needgpcb;
}

void rcu_tasks_one_gp(rcu_tasks *rtp, bool midboot) KOVRA_NO_TSA
{
    mutex_lock(&rtp->tasks_gp_mutex);
    int needgpcb;
    if (unlikely(midboot)) {
        needgpcb = 0x2;
    } else {
        set_tasks_gp_state(rtp, RTGS_WAIT_CBS);
        needgpcb = rcu_tasks_wait_for_cbs(rtp);
    }
    if (needgpcb & 0x2) {
        set_tasks_gp_state(rtp, RTGS_WAIT_GP);
        rtp->gp_start = jiffies;
        rcu_seq_start(&rtp->tasks_gp_seq);
        rtp->gp_func(rtp);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        WARN_ON_ONCE(!rcu_seq_state(rtp->tasks_gp_seq));
        rcu_seq_end(&rtp->tasks_gp_seq);
    }
    set_tasks_gp_state(rtp, RTGS_INVOKE_CBS);
    rcu_tasks_invoke_cbs(rtp, queue_of(rtp, 0));
    mutex_unlock(&rtp->tasks_gp_mutex);
}

int rcu_tasks_kthread(void *arg)
{
    rcu_tasks *rtp = static_cast<rcu_tasks *>(arg);
    WRITE_ONCE(rtp->kthread_ptr, current);
    for (;;) {
        rcu_tasks_one_gp(rtp, false);
        schedule_timeout_idle(rtp->gp_sleep);
    }
    return 0;
}

struct tasks_wait_record {
    rcu_callback head;
    completion done;
};

void tasks_wakeme(rcu_callback *head)
{
    complete(&container_of(head, &tasks_wait_record::head)->done);
}

void synchronize_rcu_tasks_generic(rcu_tasks *rtp)
{
    if (WARN_ONCE(READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE,
                  "synchronize_%s() called too soon", rtp->name))
        return;
    if (READ_ONCE(rtp->kthread_ptr)) {
        tasks_wait_record rec;
        init_completion(&rec.done);
        rtp->call_func(&rec.head, tasks_wakeme);
        wait_for_completion(&rec.done);
        return;
    }
    rcu_tasks_one_gp(rtp, true);
}

// The classic flavour's grace period: a normal RCU grace period so that
// every task-list change is seen, then the scan of runnable tasks, then
// holdout scans that back off to one a second.

void rcu_tasks_pregp_step(list_head *) { synchronize_rcu(); }

void rcu_tasks_pertask(task_struct *t, list_head *hop)
{
    if (rcu_tasks_wants_holdout(t, current))
        rcu_tasks_holdout_start(t, hop);
}

// Exiting tasks leave the task list before they stop running kernel code;
// each holds a section of this domain across that window.
DEFINE_STATIC_SRCU(tasks_rcu_exit_srcu);

void rcu_tasks_postscan(list_head *) { synchronize_srcu(&tasks_rcu_exit_srcu); }

void check_all_holdouts(list_head *hop, bool needreport, bool *firstreport)
{
    (void)check_all_holdout_tasks(hop, needreport, firstreport);
}

void rcu_tasks_postgp(rcu_tasks *) { synchronize_rcu(); }

void scan_all_tasks(rcu_tasks *rtp, list_head *hop)
{
    rcu_read_guard g;
    task_struct *p;
    for_each_process(p) {
        if (!p->signal) {
            rtp->pertask_func(p, hop);
            continue;
        }
        for (task_struct &t : list_entries(&p->signal->thread_head, &task_struct::thread_node))
            rtp->pertask_func(&t, hop);
    }
}

void rcu_tasks_wait_gp(rcu_tasks *rtp)
{
    LIST_HEAD(holdouts);
    set_tasks_gp_state(rtp, RTGS_PRE_WAIT_GP);
    if (rtp->pregp_func)
        rtp->pregp_func(&holdouts);

    set_tasks_gp_state(rtp, RTGS_SCAN_TASKLIST);
    if (rtp->pertask_func)
        scan_all_tasks(rtp, &holdouts);

    set_tasks_gp_state(rtp, RTGS_POST_SCAN_TASKLIST);
    if (rtp->postscan_func)
        rtp->postscan_func(&holdouts);

    unsigned long lastreport = jiffies, lastinfo = jiffies;
    long rtsi = READ_ONCE(rcu_task_stall_info);
    int fract = rtp->init_fract;
    bool reported = false;
    while (!list_empty(&holdouts)) {
        set_tasks_gp_state(rtp, RTGS_WAIT_SCAN_HOLDOUTS);
        schedule_timeout_idle(fract);
        if (fract < HZ)
            fract++;
        const int rtst = READ_ONCE(rcu_task_stall_timeout);
        const bool needreport = rtst > 0 && time_after(jiffies, lastreport + rtst);
        if (needreport) {
            lastreport = jiffies;
            reported = true;
        }
        WARN_ON(signal_pending_state(TASK_INTERRUPTIBLE, current));
        set_tasks_gp_state(rtp, RTGS_SCAN_HOLDOUTS);
        bool firstreport = true;
        rtp->holdouts_func(&holdouts, needreport, &firstreport);
        const unsigned long j = jiffies;
        if (rtsi > 0 && !reported && time_after(j, lastinfo + rtsi)) {
            lastinfo = j;
            rtsi = rtsi * rcu_task_stall_info_mult;
            pr_info("%s: %s grace period %lu is %lu jiffies old.\n", "rcu_tasks_wait_gp", rtp->kname,
                    rtp->tasks_gp_seq, j - rtp->gp_start);
        }
    }

    set_tasks_gp_state(rtp, RTGS_POST_GP);
    if (rtp->postgp_func)
        rtp->postgp_func(rtp);
}

// The rude flavour: a context switch on every online CPU, forced by running
// a work item on each.
DEFINE_PER_CPU(work_item, rude_work);

void rcu_tasks_be_rude(work_item *) {}

void rcu_tasks_rude_wait_gp(rcu_tasks *rtp)
{
    rtp->n_ipis += num_online_cpus();
    int cpu;
    for_each_online_cpu(cpu) {
        work_item *w = per_cpu_ptr(&rude_work, cpu);
        INIT_WORK(w, rcu_tasks_be_rude);
        queue_work_on(cpu, system_wq, w);
    }
    for_each_online_cpu(cpu)
        flush_work(per_cpu_ptr(&rude_work, cpu));
}

void show_rcu_tasks_generic_gp_kthread(rcu_tasks *rtp, const char *s)
{
    bool havecbs = false;
    int cpu;
    for_each_possible_cpu(cpu) {
        if (!rcu_segcblist_empty(&queue_of(rtp, cpu)->cblist)) {
            havecbs = true;
            break;
        }
    }
    const int state = READ_ONCE(rtp->gp_state);
    pr_info("%s: %s(%d) since %lu g:%lu i:%lu/%lu %c%c %s\n", rtp->kname, tasks_gp_state_getname(state), state,
            jiffies - READ_ONCE(rtp->gp_jiffies), READ_ONCE(rtp->tasks_gp_seq), READ_ONCE(rtp->n_ipis_fails),
            READ_ONCE(rtp->n_ipis), READ_ONCE(rtp->kthread_ptr) ? 'k' : '.', havecbs ? 'C' : '.', s);
}

void rcu_spawn_tasks_kthread_generic(rcu_tasks *rtp)
{
    task_struct *t = kthread_run(rcu_tasks_kthread, rtp, "%s_kthread", rtp->kname);
    if (WARN_ONCE(IS_ERR(t), "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
                  __func__, rtp->name))
        return;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void rcu_tasks_init_flavour(rcu_tasks *rtp)
{
    raw_spin_lock_init(&rtp->cbs_gbl_lock);
    mutex_init(&rtp->tasks_gp_mutex);
    mutex_init(&rtp->barrier_q_mutex);
    cblist_init_generic(rtp);
    rtp->gp_sleep = HZ / 10;
}

} // namespace

DEFINE_RCU_TASKS(rcu_tasks_trace, rcu_tasks_wait_gp, call_rcu_tasks_trace, "RCU Tasks Trace", "rcu_tasks_trace");

rcu_tasks_cpu_queue *rcu_tasks_trace_queue(int cpu)
{
    return queue_of(&rcu_tasks_trace, cpu);
}

void call_rcu_tasks_trace(rcu_callback *rhp, void (*func)(rcu_callback *head))
{
    call_rcu_tasks_generic(rhp, func, &rcu_tasks_trace);
}

void synchronize_rcu_tasks_trace()
{
    synchronize_rcu_tasks_generic(&rcu_tasks_trace);
}

void rcu_barrier_tasks_trace()
{
    rcu_barrier_tasks_generic(&rcu_tasks_trace);
}

void show_rcu_tasks_trace_gp_kthread()
{
    char buf[64];
    rcu_tasks_trace_show_suffix(buf, sizeof(buf));
    show_rcu_tasks_generic_gp_kthread(&rcu_tasks_trace, buf);
}

void exit_tasks_rcu_start()
{
    current->rcu_tasks_idx = static_cast<u8>(__srcu_read_lock(&tasks_rcu_exit_srcu));
}

void exit_tasks_rcu_stop()
{
    __srcu_read_unlock(&tasks_rcu_exit_srcu, current->rcu_tasks_idx);
}

void exit_tasks_rcu_finish()
{
    exit_tasks_rcu_stop();
    exit_tasks_rcu_finish_trace(current);
}

void call_rcu_tasks(rcu_callback *rhp, void (*func)(rcu_callback *head))
{
    call_rcu_tasks_generic(rhp, func, &rcu_tasks_classic);
}

void synchronize_rcu_tasks()
{
    synchronize_rcu_tasks_generic(&rcu_tasks_classic);
}

void rcu_barrier_tasks()
{
    rcu_barrier_tasks_generic(&rcu_tasks_classic);
}

void call_rcu_tasks_rude(rcu_callback *rhp, void (*func)(rcu_callback *head))
{
    call_rcu_tasks_generic(rhp, func, &rcu_tasks_rude);
}

void synchronize_rcu_tasks_rude()
{
    synchronize_rcu_tasks_generic(&rcu_tasks_rude);
}

void rcu_barrier_tasks_rude()
{
    rcu_barrier_tasks_generic(&rcu_tasks_rude);
}

void show_rcu_tasks_classic_gp_kthread()
{
    show_rcu_tasks_generic_gp_kthread(&rcu_tasks_classic, "");
}

void show_rcu_tasks_rude_gp_kthread()
{
    show_rcu_tasks_generic_gp_kthread(&rcu_tasks_rude, "");
}

void show_rcu_tasks_gp_kthreads()
{
    show_rcu_tasks_classic_gp_kthread();
    show_rcu_tasks_rude_gp_kthread();
    show_rcu_tasks_trace_gp_kthread();
}

void rcu_init_tasks_generic()
{
    // rcu_task_stall_info_mult was clamped by the boot announcement.
    rcu_tasks_init_flavour(&rcu_tasks_classic);
    rcu_tasks_classic.init_fract = HZ / 10;
    rcu_tasks_classic.pregp_func = rcu_tasks_pregp_step;
    rcu_tasks_classic.pertask_func = rcu_tasks_pertask;
    rcu_tasks_classic.postscan_func = rcu_tasks_postscan;
    rcu_tasks_classic.holdouts_func = check_all_holdouts;
    rcu_tasks_classic.postgp_func = rcu_tasks_postgp;
    rcu_spawn_tasks_kthread_generic(&rcu_tasks_classic);

    rcu_tasks_init_flavour(&rcu_tasks_rude);
    rcu_spawn_tasks_kthread_generic(&rcu_tasks_rude);

    // The boot task was not forked: give it the state a fork gives.
    rcu_tasks_copy_process(&init_task);
    rcu_tasks_init_flavour(&rcu_tasks_trace);
    rcu_tasks_trace.init_fract = HZ / 10;
    rcu_tasks_trace.pregp_func = rcu_tasks_trace_pregp_step;
    rcu_tasks_trace.postscan_func = rcu_tasks_trace_postscan;
    rcu_tasks_trace.holdouts_func = check_all_holdout_tasks_trace;
    rcu_tasks_trace.postgp_func = rcu_tasks_trace_postgp;
    rcu_spawn_tasks_kthread_generic(&rcu_tasks_trace);
}

// Kernel threads and the system workqueue exist by then; a grace period
// wanted earlier runs in its caller.
extern "C" int rcu_init_tasks_call()
{
    rcu_init_tasks_generic();
    return 0;
}
core_initcall(rcu_init_tasks_call);
