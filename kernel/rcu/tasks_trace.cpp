// Tasks-trace RCU's grace period: the tasks running on each CPU and the
// readers that blocked inside a section become holdouts; each is examined
// while it cannot change state, or asked through an IPI once it has kept
// running for a while, until it is seen outside its section.

#define MODULE_PARAM_PREFIX "rcupdate."

#include "rcu.h"
#include "tasks.h"

#include "../sched/sched.h"

#include <kovra/context_tracking_state.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rcupdate_trace.h>
#include <kovra/sched.h>
#include <kovra/smp.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#include <asm/irqflags.h>

extern int rcu_task_ipi_delay;

namespace {

// One outstanding inspection IPI per CPU at most.
DEFINE_PER_CPU(bool, trc_ipi_to_cpu);

unsigned long n_trc_holdouts;
unsigned long n_heavy_reader_attempts;
unsigned long n_heavy_reader_updates;
unsigned long n_heavy_reader_ofl_updates;

u8 rcu_ld_need_qs(const task_struct *t)
{
    return __atomic_load_n(&t->trc_reader_special.b.need_qs, __ATOMIC_ACQUIRE);
}

// The scans are long loops in the grace-period thread: they report its own
// quiescent state as a context switch would.
void cond_resched_tasks_trace_qs()
{
    rcu_tasks_trace_qs(current);
}

void trc_add_holdout(task_struct *t, list_head *hop)
{
    if (list_empty(&t->trc_holdout_list)) {
        get_task_struct(t);
        list_add(&t->trc_holdout_list, hop);
        n_trc_holdouts++;
    }
}

void trc_del_holdout(task_struct *t)
{
    if (!list_empty(&t->trc_holdout_list)) {
        list_del_init(&t->trc_holdout_list);
        put_task_struct(t);
        n_trc_holdouts--;
    }
}

// Runs on the CPU the task was seen on; decides only if it still runs there.
void trc_read_check_handler(void *t_in)
{
    task_struct *t = static_cast<task_struct *>(t_in);
    if (t == current) {
        const int nesting = READ_ONCE(t->trc_reader_nesting);
        if (!nesting)
            (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
        else if (nesting > 0)
            (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED | TRC_NEED_QS);
    }
    __atomic_store_n(this_cpu_ptr(&trc_ipi_to_cpu), false, __ATOMIC_RELEASE);
    __atomic_store_n(&t->trc_ipi_to_cpu, -1, __ATOMIC_RELEASE);
}

// A running task whose CPU is in an extended quiescent state, and stays in
// it while the depth is read as 0, is outside any section.
bool watching_zero_in_eqs(int cpu, const int *vp)
{
    const int snap = ct_rcu_watching_cpu_acquire(cpu);
    if (snap & CT_RCU_WATCHING)
        return false;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const int v = READ_ONCE(*vp);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return snap == ct_rcu_watching_cpu_acquire(cpu) && !v;
}

// Called with the task unable to change state (task_call_func).
int trc_inspect_reader(task_struct *t, void *bhp_in)
{
    auto *bhp = static_cast<list_head *>(bhp_in);
    const int cpu = static_cast<int>(task_cpu(t));
    const bool ofl = !cpu_is_online(cpu);
    int nesting;
    if (task_curr(t) && !ofl) {
        n_heavy_reader_attempts++;
        if (!watching_zero_in_eqs(cpu, &t->trc_reader_nesting))
            return -EINVAL;
        n_heavy_reader_updates++;
        nesting = 0;
    } else {
        nesting = READ_ONCE(t->trc_reader_nesting);
        WARN_ON_ONCE(ofl && task_curr(t) && !is_idle_task(t));
        if (ofl)
            n_heavy_reader_ofl_updates++;
    }
    if (!nesting) {
        (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
        return 0;
    }
    if (nesting < 0)
        return -EINVAL; // leaving its section: look again later
    if (!rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED | TRC_NEED_QS))
        trc_add_holdout(t, bhp);
    return 0;
}

void trc_wait_for_one_reader(task_struct *t, list_head *bhp)
{
    if (__atomic_load_n(&t->trc_ipi_to_cpu, __ATOMIC_ACQUIRE) != -1)
        return;
    if (t == current) {
        (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
        WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
        return;
    }
    // Settled by the inspection: done. Otherwise the task is running or
    // leaving a section and stays a holdout to be asked again.
    get_task_struct(t);
    const int ret = task_call_func(t, trc_inspect_reader, bhp);
    put_task_struct(t);
    if (!ret)
        return;
    trc_add_holdout(t, bhp);
    if (!task_curr(t) || !time_after(jiffies + 1, rcu_tasks_trace.gp_start + rcu_task_ipi_delay))
        return;
    const int cpu = static_cast<int>(task_cpu(t));
    if (__atomic_load_n(per_cpu_ptr(&trc_ipi_to_cpu, cpu), __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&t->trc_ipi_to_cpu, __ATOMIC_ACQUIRE) != -1)
        return;
    __atomic_store_n(per_cpu_ptr(&trc_ipi_to_cpu, cpu), true, __ATOMIC_RELEASE);
    __atomic_store_n(&t->trc_ipi_to_cpu, cpu, __ATOMIC_RELEASE);
    rcu_tasks_trace.n_ipis++;
    if (smp_call_function_single(cpu, trc_read_check_handler, t, 0)) {
        WARN_ONCE(1, "%s():  smp_call_function_single() failed for CPU: %d\n", __func__, cpu);
        rcu_tasks_trace.n_ipis_fails++;
        __atomic_store_n(per_cpu_ptr(&trc_ipi_to_cpu, cpu), false, __ATOMIC_RELEASE);
        __atomic_store_n(&t->trc_ipi_to_cpu, -1, __ATOMIC_RELEASE);
    }
}

// Fresh state for this grace period; false for tasks not to be waited on.
bool rcu_tasks_trace_pertask_prep(task_struct *t, bool notself)
{
    if (!t || (notself && t == current) || !list_empty(&t->trc_holdout_list))
        return false;
    __atomic_store_n(&t->trc_reader_special.b.need_qs, static_cast<u8>(0), __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    t->trc_ipi_to_cpu = -1;
    return true;
}

void scan_blocked_readers(int cpu, list_head *hop) KOVRA_NO_TSA
{
    rcu_tasks_cpu_queue *rtpcp = rcu_tasks_trace_queue(cpu);
    LIST_HEAD(blkd_tasks);
    unsigned long flags;
    local_irq_save(flags);
    raw_spin_lock(&rtpcp->lock);
    if (rtpcp->rtp_blkd_tasks.next)
        list_splice_init_tail(&rtpcp->rtp_blkd_tasks, &blkd_tasks);
    while (!list_empty(&blkd_tasks)) {
        rcu_read_lock();
        task_struct *t = list_first_entry(&blkd_tasks, task_struct, trc_blkd_node);
        list_move(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
        raw_spin_unlock(&rtpcp->lock);
        local_irq_restore(flags);
        if (rcu_tasks_trace_pertask_prep(t, false))
            trc_wait_for_one_reader(t, hop);
        rcu_read_unlock();
        local_irq_save(flags);
        raw_spin_lock(&rtpcp->lock);
    }
    raw_spin_unlock(&rtpcp->lock);
    local_irq_restore(flags);
    cond_resched_tasks_trace_qs();
}

void show_stalled_task_trace(task_struct *t, bool *firstreport)
{
    if (*firstreport) {
        pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
        *firstreport = false;
    }
    const int cpu = static_cast<int>(task_cpu(t));
    const bool ipi = READ_ONCE(t->trc_ipi_to_cpu) >= 0;
    if (task_curr(t) && cpu_is_online(cpu)) {
        pr_alert("P%d: %c%c\n", t->pid, ipi ? 'I' : '.', is_idle_task(t) ? 'i' : '.');
    } else {
        const int nesting = READ_ONCE(t->trc_reader_nesting);
        const u8 nq = rcu_ld_need_qs(t);
        pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", t->pid, ipi ? 'I' : '.', is_idle_task(t) ? 'i' : '.',
                 '.', READ_ONCE(t->trc_reader_special.b.blocked) ? 'B' : '.', nesting, " !CN"[nq & 0x3],
                 nq > 3 ? '?' : ' ', cpu, cpu_is_online(cpu) ? "" : "(offline)");
    }
    sched_show_task(t);
}

} // namespace

void rcu_tasks_trace_pregp_step(list_head *hop)
{
    int cpu;
    for_each_possible_cpu(cpu)
        WARN_ON_ONCE(__atomic_load_n(per_cpu_ptr(&trc_ipi_to_cpu, cpu), __ATOMIC_RELAXED));
    // CPUs do not go offline here, so no hotplug lock is needed to keep
    // the IPI targets stable.
    for_each_online_cpu(cpu) {
        rcu_read_guard g;
        task_struct *t = READ_ONCE(cpu_rq(cpu)->curr);
        if (rcu_tasks_trace_pertask_prep(t, true))
            trc_add_holdout(t, hop);
    }
    cond_resched_tasks_trace_qs();
    for_each_possible_cpu(cpu)
        scan_blocked_readers(cpu, hop);
}

// Tasks in the last stage of exit are covered by a normal grace period.
void rcu_tasks_trace_postscan(list_head *)
{
    synchronize_rcu();
}

void check_all_holdout_tasks_trace(list_head *hop, bool needreport, bool *firstreport)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, hop) {
        task_struct *t = container_of(pos, &task_struct::trc_holdout_list);
        if (READ_ONCE(t->trc_ipi_to_cpu) == -1 && !(rcu_ld_need_qs(t) & TRC_NEED_QS_CHECKED))
            trc_wait_for_one_reader(t, hop);
        if (__atomic_load_n(&t->trc_ipi_to_cpu, __ATOMIC_ACQUIRE) == -1 &&
            rcu_ld_need_qs(t) == TRC_NEED_QS_CHECKED)
            trc_del_holdout(t);
        else if (needreport)
            show_stalled_task_trace(t, firstreport);
        cond_resched_tasks_trace_qs();
    }
    if (!needreport)
        return;
    if (*firstreport)
        pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
    int cpu;
    for_each_possible_cpu(cpu)
        if (__atomic_load_n(per_cpu_ptr(&trc_ipi_to_cpu, cpu), __ATOMIC_ACQUIRE))
            pr_alert("\tIPI outstanding to CPU %d\n", cpu);
}

void rcu_tasks_trace_empty_fn(void *) {}

// An IPI still in flight names a task that may be gone once the grace
// period ends: wait for each such CPU to have run it.
void rcu_tasks_trace_postgp(rcu_tasks *)
{
    int cpu;
    for_each_online_cpu(cpu)
        if (WARN_ON_ONCE(__atomic_load_n(per_cpu_ptr(&trc_ipi_to_cpu, cpu), __ATOMIC_ACQUIRE)))
            smp_call_function_single(cpu, rcu_tasks_trace_empty_fn, nullptr, 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void rcu_tasks_trace_show_suffix(char *buf, size_t n)
{
    snprintf(buf, n, "N%lu h:%lu/%lu/%lu", READ_ONCE(n_trc_holdouts), READ_ONCE(n_heavy_reader_ofl_updates),
             READ_ONCE(n_heavy_reader_updates), READ_ONCE(n_heavy_reader_attempts));
}
