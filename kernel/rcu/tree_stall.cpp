// Stall warnings: the tick notices a grace period that has run too long
// and names the CPUs and tasks that hold it up, with enough state to tell a
// stuck CPU from a starved grace-period thread or a lost timer.

#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcupdate."

#include "tree.h"
#include "../sched/sched.h"

#include <kovra/context_tracking_state.h>
#include <kovra/cpumask.h>
#include <kovra/dump_stack.h>
#include <kovra/jiffies.h>
#include <kovra/moduleparam.h>
#include <kovra/panic.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched_api.h>
#include <kovra/tracepoint.h>
#include <kovra/vsprintf.h>

int rcu_cpu_stall_timeout = CONFIG_RCU_CPU_STALL_TIMEOUT;
int rcu_exp_cpu_stall_timeout;
int rcu_cpu_stall_suppress;
int rcu_cpu_stall_suppress_at_boot;
int rcu_cpu_stall_ftrace_dump;
module_param(rcu_cpu_stall_timeout, int, 0644);
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);

int sysctl_panic_on_rcu_stall;
int sysctl_max_rcu_stall_to_panic;

namespace {

int cpu_stall_count;

// Wrap-safe "now minus then" printed as a signed count.
long jiffies_since(unsigned long then)
{
    return static_cast<long>(jiffies - then);
}

} // namespace

// ---- Timeouts ----

unsigned long rcu_jiffies_till_stall_check()
{
    const int asked = READ_ONCE(rcu_cpu_stall_timeout);
    const int till = rcu_stall_timeout_clamp(asked);
    if (till != asked)
        WRITE_ONCE(rcu_cpu_stall_timeout, till);
    return static_cast<unsigned long>(till) * HZ;
}

unsigned long rcu_exp_jiffies_till_stall_check()
{
    unsigned long asked, used;
    const unsigned long j = rcu_exp_stall_jiffies(READ_ONCE(rcu_exp_cpu_stall_timeout),
                                                  rcu_jiffies_till_stall_check(), &asked, &used);
    // Say back what is really used, so the parameter reads true.
    if (used != asked)
        WRITE_ONCE(rcu_exp_cpu_stall_timeout, static_cast<int>(used));
    return j;
}

bool rcu_stall_is_suppressed()
{
    return READ_ONCE(rcu_cpu_stall_suppress) ||
           (READ_ONCE(rcu_cpu_stall_suppress_at_boot) && !rcu_inkernel_boot_has_ended());
}

void rcu_cpu_stall_reset()
{
    WRITE_ONCE(rcu_state.stall_reset_scans, 3);
    WRITE_ONCE(rcu_state.stall_due, ~0UL);
}

void rcu_sysrq_start()
{
    if (!rcu_cpu_stall_suppress)
        rcu_cpu_stall_suppress = RCU_STALL_SUPPRESS_SYSRQ;
}

void rcu_sysrq_end()
{
    if (rcu_cpu_stall_suppress == RCU_STALL_SUPPRESS_SYSRQ)
        rcu_cpu_stall_suppress = 0;
}

// The panic path calls this directly: there is no notifier chain to join.
void rcu_panic()
{
    rcu_cpu_stall_suppress = RCU_STALL_SUPPRESS_PANIC;
}

bool rcu_gp_might_be_stalled()
{
    unsigned long d = rcu_jiffies_till_stall_check() / RCU_STALL_MIGHT_DIV;
    if (d < RCU_STALL_MIGHT_MIN)
        d = RCU_STALL_MIGHT_MIN;
    smp_mb();
    if (!rcu_gp_in_progress())
        return false;
    smp_mb();
    return time_after_eq(jiffies, READ_ONCE(rcu_state.gp_start) + d);
}

bool rcu_check_boost_fail(unsigned long, int *cpup) KOVRA_NO_TSA
{
    if (!cpup) {
        rcu_for_each_leaf_node(rnp) {
            if (READ_ONCE(rnp->qsmask) || READ_ONCE(rnp->gp_tasks))
                return false;
        }
        return true;
    }
    *cpup = -1;
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        if (rnp->gp_tasks) {
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            return false;
        }
        for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
            *cpup = cpu;
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            return false;
        }
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
    return true;
}

// ---- Building blocks of the reports ----

// Emitted once per report: the flavour's name and "SelfDetected",
// "StallDetected" or "ExpeditedStall".
DEFINE_TRACEPOINT(rcu_stall_warning);

namespace {

void trace_rcu_stall_warning(const char *rcuname, const char *msg)
{
    trace_point(&__tracepoint_rcu_stall_warning, rcuname, msg);
}

void panic_on_rcu_stall()
{
    const int max = READ_ONCE(sysctl_max_rcu_stall_to_panic);
    if (++cpu_stall_count < (max > 0 ? max : 1))
        return;
    if (READ_ONCE(sysctl_panic_on_rcu_stall))
        panic("RCU Stall\n");
}

const char *gp_state_name(unsigned int phase)
{
    static constexpr const char *names[] = {
        "RCU_GP_IDLE",      "RCU_GP_WAIT_GPS",  "RCU_GP_DONE_GPS", "RCU_GP_ONOFF", "RCU_GP_INIT",
        "RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP",  "RCU_GP_CLEANED",
    };
    return phase < sizeof(names) / sizeof(names[0]) ? names[phase] : "???";
}

void dump_cpu_task(int cpu)
{
    if (cpu == static_cast<int>(smp_processor_id())) {
        pr_info("Task dump for CPU %d:\n", cpu);
        dump_stack();
        return;
    }
    task_struct *t = READ_ONCE(cpu_rq(cpu)->curr);
    pr_info("Task dump for CPU %d:\n", cpu);
    if (t)
        sched_show_task(t);
}

// The stall-probe digit: how many grace periods the probe has been
// pending, or whether it completed in an older one.
char stall_probe_char(const rcu_cpu_data *rdp)
{
    const rcu_node *rnp = rdp->leaf;
    if (rdp->stall_probe_pending) {
        unsigned long n = rcu_seq_ctr(rnp->gp_seq - rdp->stall_probe_seq);
        return static_cast<char>('0' + (n > 9 ? 9 : n));
    }
    return rcu_seq_before(rdp->stall_probe_seq, rnp->gp_seq) ? '!' : '.';
}

void print_cpu_stall_info(int cpu)
{
    const rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    const rcu_node *rnp = rdp->leaf;
    const bool behind = rcu_seq_before(rdp->gp_seq, rnp->gp_seq) || rdp->seq_wrapped;
    const long ticks = behind ? static_cast<long>(rcu_seq_ctr(rnp->gp_seq - rdp->gp_seq))
                              : static_cast<long>(rdp->gp_ticks);
    const int watching = ct_rcu_watching_cpu(cpu);
    const struct context_tracking *ct = per_cpu_ptr(&context_tracking, cpu);
    const long nesting = READ_ONCE(ct->nesting);
    const unsigned long nmi_nesting = static_cast<unsigned long>(READ_ONCE(ct->nmi_nesting));
    char rcuc[48] = "";
    if (rdp->core_thread && cpu_is_online(cpu) && !is_idle_task(READ_ONCE(cpu_rq(cpu)->curr)) &&
        jiffies_since(READ_ONCE(rdp->core_activity)) > RCU_STALL_STARVED_JIFFIES)
        snprintf(rcuc, sizeof(rcuc), " rcuc=%ld jiffies(starved)",
                 jiffies_since(READ_ONCE(rdp->core_activity)));
    const bool false_positive =
        jiffies_since(READ_ONCE(rcu_state.gp_activity)) > RCU_STALL_STARVED_JIFFIES &&
        is_idle_task(READ_ONCE(cpu_rq(cpu)->curr));
    pr_err("\t%d-%c%c%c%c: (%lu %s) idle=%04x/%ld/%#lx softirq=%u/%u fqs=%ld%s%s\n", cpu,
           cpu_is_online(cpu) ? '.' : 'O', (rnp->qsmaskinit & rdp->leaf_bit) ? '.' : 'o',
           (rnp->qsmaskinitnext & rdp->leaf_bit) ? '.' : 'N', stall_probe_char(rdp),
           static_cast<unsigned long>(ticks), behind ? "GPs behind" : "ticks this GP",
           static_cast<unsigned int>(watching) & 0xffffu, nesting, nmi_nesting,
           static_cast<unsigned int>(rdp->invoked_total), static_cast<unsigned int>(rdp->invoked_total),
           static_cast<long>(READ_ONCE(rcu_state.fqs_count) - rcu_state.fqs_count_at_start), rcuc,
           false_positive ? " (false positive?)" : "");
}

void rcu_check_gp_kthread_expired_fqs_timer()
{
    task_struct *gpk = READ_ONCE(rcu_state.gp_thread);
    const unsigned long j = jiffies;
    if (smp_load_acquire(&rcu_state.gp_phase) != RCU_GP_WAIT_FQS || !gpk ||
        !time_after(j, READ_ONCE(rcu_state.fqs_due) + RCU_STALL_STARVED_JIFFIES) ||
        READ_ONCE(gpk->__state) == TASK_RUNNING)
        return;
    const int cpu = static_cast<int>(task_cpu(gpk));
    pr_err("%s kthread timer wakeup didn't happen for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x\n",
           rcu_state.name, static_cast<long>(j - READ_ONCE(rcu_state.fqs_due)),
           static_cast<long>(rcu_seq_current(&rcu_state.gp_seq)), rcu_state.gp_flags,
           gp_state_name(RCU_GP_WAIT_FQS), RCU_GP_WAIT_FQS, static_cast<unsigned int>(gpk->__state));
    pr_err("\tPossible timer handling issue on cpu=%d timer-softirq=%u\n", cpu, 0U);
}

void rcu_check_gp_kthread_starvation()
{
    task_struct *gpk = READ_ONCE(rcu_state.gp_thread);
    const long j = jiffies_since(READ_ONCE(rcu_state.gp_activity));
    if (j <= RCU_STALL_STARVED_JIFFIES)
        return;
    const int cpu = gpk ? static_cast<int>(task_cpu(gpk)) : -1;
    const unsigned int phase = READ_ONCE(rcu_state.gp_phase);
    pr_err("%s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n",
           rcu_state.name, j, static_cast<long>(rcu_seq_current(&rcu_state.gp_seq)),
           rcu_state.gp_flags, gp_state_name(phase), phase,
           gpk ? static_cast<unsigned int>(gpk->__state) : ~0U, cpu);
    if (!gpk)
        return;
    pr_err("\tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n",
           rcu_state.name);
    pr_err("RCU grace-period kthread stack dump:\n");
    sched_show_task(gpk);
    if (cpu >= 0) {
        if (!cpu_is_online(cpu)) {
            pr_err("RCU GP kthread last ran on offline CPU %d.\n", cpu);
        } else {
            pr_err("Stack dump where RCU GP kthread last ran:\n");
            dump_cpu_task(cpu);
        }
    }
    wake_up_process(gpk);
}

void rcu_dump_cpu_stacks() KOVRA_NO_TSA
{
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
            if (!cpu_is_online(cpu))
                pr_err("Offline CPU %d blocking current GP.\n", cpu);
            else
                dump_cpu_task(cpu);
        }
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
}

// Tasks queued on a leaf that still block the grace period; the leaf lock
// is released on return.
int rcu_print_task_stall(rcu_node *rnp, unsigned long flags) KOVRA_RELEASE(rnp->node_lock)
{
    if (!rnp->gp_tasks) {
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        return 0;
    }
    pr_err("\tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level, rnp->cpu_lo,
           rnp->cpu_hi);
    task_struct *ts[RCU_STALL_MAX_TASKS];
    int i = 0;
    for (list_head *e = rnp->gp_tasks; e != &rnp->blkd_tasks && i < RCU_STALL_MAX_TASKS; e = e->next) {
        ts[i] = container_of(e, &task_struct::rcu_blocked_entry);
        get_task_struct(ts[i++]);
    }
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    const int ndetected = i;
    while (i) {
        task_struct *t = ts[--i];
        if (task_curr(t))
            pr_cont(" P%d", t->pid);
        else
            pr_cont(" P%d/%d:%c%c%c%c", t->pid, t->rcu_read_depth,
                    t->rcu_special.b.blocked ? 'b' : '.', t->rcu_special.b.report_wanted ? 'q' : '.',
                    t->rcu_special.b.exp_wanted ? 'e' : '.',
                    t->rcu_blocked_entry.next && !list_empty(&t->rcu_blocked_entry) ? 'l' : '.');
        put_task_struct(t);
    }
    pr_cont("\n");
    return ndetected;
}

long total_queued_callbacks()
{
    long n = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        const rcu_segcblist *l = &per_cpu(rcu_data, cpu).callbacks;
        if (rcu_segcblist_is_enabled(l))
            n += rcu_segcblist_n_cbs(l);
    }
    return n;
}

// Slow consoles must not turn one stall into a stream of reports: the next
// report waits three timeouts.
unsigned long stall_due_after_report()
{
    return jiffies + 3 * rcu_jiffies_till_stall_check() + 3;
}

void push_stall_due()
{
    if (time_after_eq(jiffies, READ_ONCE(rcu_state.stall_due)))
        WRITE_ONCE(rcu_state.stall_due, stall_due_after_report());
}

void rcu_stall_kick_kthreads()
{
    if (!READ_ONCE(rcu_kick_kthreads))
        return;
    const unsigned long j = READ_ONCE(rcu_state.kick_due);
    task_struct *gpk = READ_ONCE(rcu_state.gp_thread);
    if (time_after(jiffies, j) && gpk &&
        (rcu_gp_in_progress() || READ_ONCE(rcu_state.gp_flags))) {
        WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_state.name);
        wake_up_process(gpk);
        WRITE_ONCE(rcu_state.kick_due, j + HZ);
    }
}

void print_other_cpu_stall(unsigned long gp_seq, unsigned long gps) KOVRA_NO_TSA
{
    rcu_stall_kick_kthreads();
    if (rcu_stall_is_suppressed())
        return;
    trace_rcu_stall_warning(rcu_state.name, "StallDetected");
    pr_err("INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
    int ndetected = 0;
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
            print_cpu_stall_info(cpu);
            ndetected++;
        }
        ndetected += rcu_print_task_stall(rnp, flags);
    }
    pr_err("\t(detected by %d, t=%ld jiffies, g=%ld, q=%lu ncpus=%d)\n",
           static_cast<int>(smp_processor_id()), jiffies_since(gps),
           static_cast<long>(rcu_seq_current(&rcu_state.gp_seq)),
           static_cast<unsigned long>(total_queued_callbacks()), rcu_state.ncpus);
    if (ndetected) {
        rcu_dump_cpu_stacks();
    } else if (READ_ONCE(rcu_state.gp_seq) != gp_seq) {
        pr_err("INFO: Stall ended before state dump start\n");
    } else {
        const unsigned long j = jiffies;
        const unsigned long gpa = READ_ONCE(rcu_state.gp_activity);
        pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
               rcu_state.name, static_cast<long>(j - gpa), static_cast<long>(j),
               static_cast<long>(gpa), static_cast<long>(READ_ONCE(jiffies_till_next_fqs)),
               READ_ONCE(rcu_get_root()->qsmask));
    }
    push_stall_due();
    rcu_check_gp_kthread_expired_fqs_timer();
    rcu_check_gp_kthread_starvation();
    panic_on_rcu_stall();
    rcu_force_quiescent_state();
}

void print_cpu_stall(unsigned long gps) KOVRA_NO_TSA
{
    rcu_stall_kick_kthreads();
    if (rcu_stall_is_suppressed())
        return;
    const int cpu = static_cast<int>(smp_processor_id());
    rcu_node *rnp = __this_cpu_ptr(&rcu_data)->leaf;
    trace_rcu_stall_warning(rcu_state.name, "SelfDetected");
    pr_err("INFO: %s self-detected stall on CPU\n", rcu_state.name);
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    print_cpu_stall_info(cpu);
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    pr_err("\t(t=%lu jiffies g=%ld q=%lu ncpus=%d)\n", jiffies - gps,
           static_cast<long>(rcu_seq_current(&rcu_state.gp_seq)),
           static_cast<unsigned long>(total_queued_callbacks()), rcu_state.ncpus);
    rcu_check_gp_kthread_expired_fqs_timer();
    rcu_check_gp_kthread_starvation();
    rcu_dump_cpu_stacks();

    rcu_node *root = rcu_get_root();
    flags = raw_spin_lock_irqsave(&root->node_lock);
    push_stall_due();
    raw_spin_unlock_irqrestore(&root->node_lock, flags);
    panic_on_rcu_stall();
    set_tsk_thread_flag(current, TIF_NEED_RESCHED);
    set_preempt_need_resched();
}

bool claim_stall_report(unsigned long js, unsigned long j)
{
    unsigned long expected = js;
    return __atomic_compare_exchange_n(&rcu_state.stall_due, &expected, j + RCU_STALL_CLAIM_AHEAD,
                                       false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

} // namespace

// ---- The tick-time check ----

void check_cpu_stall(rcu_cpu_data *rdp)
{
    if ((rcu_stall_is_suppressed() && !READ_ONCE(rcu_kick_kthreads)) || !rcu_gp_in_progress())
        return;
    rcu_stall_kick_kthreads();
    if (READ_ONCE(rcu_state.stall_reset_scans) > 0)
        return;

    // The grace period, its due time and its start must all belong to the
    // same grace period; a change meanwhile means no stall yet.
    const unsigned long j = jiffies;
    const unsigned long gs1 = READ_ONCE(rcu_state.gp_seq);
    smp_rmb();
    const unsigned long js = READ_ONCE(rcu_state.stall_due);
    smp_rmb();
    const unsigned long gps = READ_ONCE(rcu_state.gp_start);
    smp_rmb();
    const unsigned long gs2 = READ_ONCE(rcu_state.gp_seq);
    if (gs1 != gs2 || time_before(j, js) || time_after_eq(gps, js))
        return;

    rcu_node *rnp = rdp->leaf;
    bool reported = false;
    if (rcu_gp_in_progress() && (READ_ONCE(rnp->qsmask) & rdp->leaf_bit) && claim_stall_report(js, j)) {
        print_cpu_stall(gps);
        reported = true;
    } else if (rcu_gp_in_progress() && time_after_eq(j, js + RCU_STALL_OTHER_DELAY) &&
               claim_stall_report(js, j)) {
        print_other_cpu_stall(gs2, gps);
        reported = true;
    }
    if (reported && READ_ONCE(rcu_state.stall_due) == j + RCU_STALL_CLAIM_AHEAD)
        WRITE_ONCE(rcu_state.stall_due, stall_due_after_report());
}

// ---- Diagnostic dumps ----

void dump_blkd_tasks(rcu_node *rnp, int ncheck)
{
    pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__, rnp->cpu_lo,
            rnp->cpu_hi, rnp->level, static_cast<long>(rnp->gp_seq),
            static_cast<long>(rnp->completedqs));
    for (rcu_node *r = rnp; r; r = r->parent)
        pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx\n", __func__,
                r->cpu_lo, r->cpu_hi, r->qsmask, r->qsmaskinit, r->qsmaskinitnext);
    pr_info("%s: ->gp_tasks %p ->boost_tasks %p ->exp_tasks %p\n", __func__,
            static_cast<void *>(READ_ONCE(rnp->gp_tasks)), static_cast<void *>(rnp->boost_tasks),
            static_cast<void *>(READ_ONCE(rnp->exp_tasks)));
    pr_info("%s: ->blkd_tasks", __func__);
    int i = 0;
    for (list_head *e = rnp->blkd_tasks.next; e != &rnp->blkd_tasks && i < ncheck; e = e->next, i++)
        pr_cont(" %p", static_cast<void *>(e));
    pr_cont("\n");
    for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
        const rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
        pr_info("\t%d: %c online: %ld(%d) offline: %ld(%d)\n", cpu,
                (rnp->qsmaskinitnext & rdp->leaf_bit) ? 'o' : '.',
                static_cast<long>(rdp->online_seq), rdp->online_phase,
                static_cast<long>(rdp->offline_seq), rdp->offline_phase);
    }
}

void show_rcu_gp_kthreads()
{
    const unsigned long j = jiffies;
    task_struct *t = READ_ONCE(rcu_state.gp_thread);
    const unsigned int phase = READ_ONCE(rcu_state.gp_phase);
    pr_info("%s: wait state: %s(%d) ->state: %#x ->rt_priority %u delta ->gp_start %lu ->gp_activity %lu ->gp_req_activity %lu ->gp_wake_time %lu ->gp_wake_seq %ld ->gp_seq %ld ->gp_seq_needed %ld ->gp_max %lu ->gp_flags %#x\n",
            rcu_state.name, gp_state_name(phase), phase,
            t ? static_cast<unsigned int>(t->__state) : 0x1ffffU, t ? t->rt_priority : 0xffU,
            j - READ_ONCE(rcu_state.gp_start), j - READ_ONCE(rcu_state.gp_activity),
            j - READ_ONCE(rcu_state.gp_req_activity), j - READ_ONCE(rcu_state.gp_wake_time),
            static_cast<long>(READ_ONCE(rcu_state.gp_wake_seq)),
            static_cast<long>(READ_ONCE(rcu_state.gp_seq)),
            static_cast<long>(READ_ONCE(rcu_get_root()->gp_seq_needed)),
            READ_ONCE(rcu_state.gp_max), READ_ONCE(rcu_state.gp_flags));
    rcu_for_each_node_breadth_first(rnp) {
        if (!rcu_seq_after(READ_ONCE(rnp->gp_seq_needed), READ_ONCE(rcu_state.gp_seq)) &&
            !READ_ONCE(rnp->qsmask) && !READ_ONCE(rnp->boost_tasks) && !READ_ONCE(rnp->exp_tasks) &&
            !READ_ONCE(rnp->gp_tasks))
            continue;
        pr_info("\trcu_node %d:%d ->gp_seq %ld ->gp_seq_needed %ld ->qsmask %#lx %c%c%c%c ->n_boosts %ld\n",
                rnp->cpu_lo, rnp->cpu_hi, static_cast<long>(rnp->gp_seq),
                static_cast<long>(rnp->gp_seq_needed), READ_ONCE(rnp->qsmask),
                rnp->boost_thread ? 'b' : '.', READ_ONCE(rnp->boost_tasks) ? 'B' : '.',
                READ_ONCE(rnp->exp_tasks) ? 'E' : '.', READ_ONCE(rnp->gp_tasks) ? 'G' : '.',
                static_cast<long>(rnp->n_boosts));
        if (!rcu_is_leaf_node(rnp))
            continue;
        for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
            const rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
            if (READ_ONCE(rdp->seq_wrapped) ||
                !rcu_seq_after(READ_ONCE(rdp->gp_seq_needed), READ_ONCE(rcu_state.gp_seq)))
                continue;
            pr_info("\tcpu %d ->gp_seq_needed %ld\n", cpu, static_cast<long>(rdp->gp_seq_needed));
        }
    }
    unsigned long invoked = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
        invoked += rdp->invoked_total;
        if (rcu_state.offload_configured && rdp->group_leader)
            show_rcu_nocb_state(rdp);
    }
    pr_info("RCU callbacks invoked since boot: %lu\n", invoked);
}

void rcu_fwd_progress_check(unsigned long j)
{
    if (rcu_gp_in_progress()) {
        pr_info("%s: GP age %lu jiffies\n", __func__, jiffies - READ_ONCE(rcu_state.gp_start));
        show_rcu_gp_kthreads();
    } else {
        pr_info("%s: Last GP end %lu jiffies ago\n", __func__,
                jiffies - READ_ONCE(rcu_state.gp_end_time));
    }
    (void)j;
    bool first = true;
    int cpu;
    for_each_possible_cpu(cpu) {
        const long n = rcu_segcblist_n_cbs(&per_cpu(rcu_data, cpu).callbacks);
        if (n <= 0)
            continue;
        if (first)
            pr_info("%s: callbacks", __func__);
        first = false;
        pr_cont(" %d: %lu", cpu, static_cast<unsigned long>(n));
    }
    if (!first)
        pr_cont("\n");
}

// ---- The expedited report ----

void rcu_print_exp_stall(unsigned long jiffies_start) KOVRA_NO_TSA
{
    trace_rcu_stall_warning(rcu_state.name, "ExpeditedStall");
    pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
    int ndetected = 0;
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        if (rnp->exp_tasks) {
            for (list_head *e = rnp->exp_tasks; e != &rnp->blkd_tasks; e = e->next) {
                pr_cont(" P%d", container_of(e, &task_struct::rcu_blocked_entry)->pid);
                ndetected++;
            }
        }
        for_each_leaf_node_cpu_mask(rnp, cpu, rnp->exp_qsmask) {
            const rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
            const unsigned long mask = rdp->leaf_bit;
            pr_cont(" %d-%c%c%c%c", cpu, cpu_is_online(cpu) ? '.' : 'O',
                    (rnp->exp_qsmaskinit & mask) ? '.' : 'o',
                    (rnp->exp_qsmaskinitnext & mask) ? '.' : 'N',
                    rdp->qs_pending.b.qs_pending_exp ? '.' : 'D');
            ndetected++;
        }
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
    rcu_node *root = rcu_get_root();
    pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start,
            READ_ONCE(rcu_state.exp_seq), READ_ONCE(root->exp_qsmask),
            READ_ONCE(root->exp_tasks) ? 'T' : '.');
    if (ndetected) {
        pr_err("blocking rcu_node structures (internal RCU debug):");
        rcu_for_each_node_breadth_first(rnp) {
            if (rnp == root || (!READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->exp_qsmask)))
                continue;
            pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->cpu_lo, rnp->cpu_hi,
                    READ_ONCE(rnp->exp_qsmask), READ_ONCE(rnp->exp_tasks) ? 'T' : '.');
        }
        pr_cont("\n");
    }
    rcu_for_each_leaf_node(rnp) {
        for_each_leaf_node_cpu_mask(rnp, cpu, READ_ONCE(rnp->exp_qsmask))
            dump_cpu_task(cpu);
    }
    panic_on_rcu_stall();
}
