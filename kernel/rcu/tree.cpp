// Tree RCU: the grace-period thread with its forcing scans, and the
// start-up of the machinery.

#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."

#include "kvfree_rcu.h"
#include "tree.h"

#include <kovra/context_tracking_state.h>

#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/moduleparam.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched_api.h>

DEFINE_PER_CPU(rcu_cpu_data, rcu_data);

int ct_rcu_watching_cpu(int cpu)
{
    return ct_rcu_watching_cpu_acquire(cpu);
}

bool rcu_watching_this_cpu()
{
    return rcu_is_watching_curr_cpu();
}

bool rcu_is_watching()
{
    preempt_guard g;
    return rcu_watching_this_cpu();
}

int kthread_prio = 1;
module_param(kthread_prio, int, 0444);
module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);

int gp_preinit_delay;
int gp_init_delay;
int gp_cleanup_delay;
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);

namespace {

// One second: the longest forcing delay accepted.
constexpr unsigned long RCU_FQS_MAX = HZ;

int param_set_first_fqs_jiffies(const char *val, const kernel_param *kp)
{
    unsigned long long j;
    const int ret = kstrtoull(val, 0, &j);
    if (!ret) {
        WRITE_ONCE(*static_cast<unsigned long *>(kp->arg),
                   static_cast<unsigned long>(j > RCU_FQS_MAX ? RCU_FQS_MAX : j));
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}

int param_set_next_fqs_jiffies(const char *val, const kernel_param *kp)
{
    unsigned long long j;
    const int ret = kstrtoull(val, 0, &j);
    if (!ret) {
        if (j < 1)
            j = 1;
        WRITE_ONCE(*static_cast<unsigned long *>(kp->arg),
                   static_cast<unsigned long>(j > RCU_FQS_MAX ? RCU_FQS_MAX : j));
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}

const param_ops first_fqs_jiffies_ops = {
    .flags = 0,
    .set = param_set_first_fqs_jiffies,
    .get = param_get_ulong,
    .free = nullptr,
};

const param_ops next_fqs_jiffies_ops = {
    .flags = 0,
    .set = param_set_next_fqs_jiffies,
    .get = param_get_ulong,
    .free = nullptr,
};

} // namespace

module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);

bool rcu_kick_kthreads;
bool sysrq_rcu;
module_param(rcu_kick_kthreads, bool, 0644);
module_param(sysrq_rcu, bool, 0444);

// Tie the CPU's counters back to its leaf after a long absence.
void rcu_gpnum_ovf(rcu_node *rnp, rcu_cpu_data *rdp)
{
    if (rcu_seq_before(rcu_seq_current(&rdp->gp_seq) + RCU_SEQ_QUARTER, rnp->gp_seq))
        WRITE_ONCE(rdp->seq_wrapped, true);
    if (rcu_seq_before(rdp->stall_probe_seq + RCU_SEQ_QUARTER, rnp->gp_seq))
        rdp->stall_probe_seq = rnp->gp_seq + RCU_SEQ_QUARTER;
}

namespace {

void rcu_sleep_idle(long j)
{
    __set_current_state(TASK_IDLE);
    schedule_timeout(j);
}

// Debugging slow-down on a fraction of the grace periods.
void rcu_gp_slow(int delay)
{
    if (delay > 0 &&
        !(rcu_seq_ctr(rcu_state.gp_seq) % static_cast<unsigned long>(rcu_node_count * 3 * delay)))
        rcu_sleep_idle(delay);
}

} // namespace

void rcu_gp_kthread_wake()
{
    task_struct *t = READ_ONCE(rcu_state.gp_thread);
    if ((current == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) ||
        !t)
        return;
    WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
    WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
    swake_up_one(&rcu_state.gp_wq);
}

namespace {

// Bring the leaf's CPU-presence masks up to date before the grace period
// starts, adding and removing whole leaves from their ancestors.
void rcu_gp_init_onoff() KOVRA_NO_TSA
{
    WRITE_ONCE(rcu_state.gp_phase, RCU_GP_ONOFF);
    rcu_for_each_leaf_node(rnp) {
        local_irq_disable();
        raw_spin_lock(&rcu_state.offline_lock);
        raw_spin_lock(&rnp->node_lock);
        if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->offline_waits_readers) {
            raw_spin_unlock(&rnp->node_lock);
            raw_spin_unlock(&rcu_state.offline_lock);
            local_irq_enable();
            continue;
        }
        const unsigned long oldmask = rnp->qsmaskinit;
        rnp->qsmaskinit = rnp->qsmaskinitnext;
        if (!oldmask != !rnp->qsmaskinit) {
            if (!oldmask) {
                if (!rnp->offline_waits_readers)
                    rcu_init_new_rnp(rnp);
            } else if (rcu_preempt_has_tasks(rnp)) {
                rnp->offline_waits_readers = true;
            } else {
                rcu_cleanup_dead_rnp(rnp);
            }
        }
        if (rnp->offline_waits_readers && (!rcu_preempt_has_tasks(rnp) || rnp->qsmaskinit)) {
            rnp->offline_waits_readers = false;
            if (!rnp->qsmaskinit)
                rcu_cleanup_dead_rnp(rnp);
        }
        raw_spin_unlock(&rnp->node_lock);
        raw_spin_unlock(&rcu_state.offline_lock);
        local_irq_enable();
    }
}

bool rcu_gp_init() KOVRA_NO_TSA
{
    rcu_node *root = rcu_get_root();
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    raw_spin_lock_irq(&root->node_lock);
    if (!READ_ONCE(rcu_state.gp_flags)) {
        raw_spin_unlock_irq(&root->node_lock);
        return false;
    }
    WRITE_ONCE(rcu_state.gp_flags, static_cast<u16>(0));
    if (WARN_ON_ONCE(rcu_gp_in_progress())) {
        raw_spin_unlock_irq(&root->node_lock);
        return false;
    }

    const unsigned long now = jiffies;
    rcu_state.gp_start = now;
    const unsigned long stall = rcu_jiffies_till_stall_check();
    smp_mb();
    WRITE_ONCE(rcu_state.stall_reset_scans, 0);
    WRITE_ONCE(rcu_state.stall_due, now + stall);
    WRITE_ONCE(rcu_state.resched_due, now + stall / 2);
    rcu_state.fqs_count_at_start = rcu_state.fqs_count;

    rcu_seq_start(&rcu_state.gp_seq);
    if (!rcu_seq_state(rcu_state.gp_seq_polled))
        rcu_seq_start(&rcu_state.gp_seq_polled);
    rcu_state.polled_snap = rcu_state.gp_seq_polled;
    raw_spin_unlock_irq(&root->node_lock);

    rcu_gp_init_onoff();
    rcu_gp_slow(gp_preinit_delay);

    // Set up the new grace period root first, so that a CPU reporting at a
    // leaf never finds an ancestor still on the previous one.
    WRITE_ONCE(rcu_state.gp_phase, RCU_GP_INIT);
    rcu_for_each_node_breadth_first(rnp) {
        rcu_gp_slow(gp_init_delay);
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        rcu_cpu_data *rdp = __this_cpu_ptr(&rcu_data);
        if (WARN_ON_ONCE(rnp->gp_tasks))
            rcu_print_task_stall_list(rnp, 10);
        if (rcu_preempt_has_tasks(rnp) && (rnp->qsmaskinit || rnp->offline_waits_readers))
            WRITE_ONCE(rnp->gp_tasks, rnp->blkd_tasks.next);
        WARN_ON_ONCE(rnp->qsmask);
        WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
        WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
        if (rnp == rdp->leaf)
            (void)__note_gp_changes(rnp, rdp);
        rnp->boost_due = jiffies + HZ / 2;
        const unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
        rnp->rcu_gp_init_mask = mask;
        if ((mask || rnp->offline_waits_readers) && rcu_is_leaf_node(rnp))
            rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
        else
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        WRITE_ONCE(rcu_state.gp_activity, jiffies);
    }
    return true;
}

bool rcu_gp_fqs_check_wake(int *gfp)
{
    if (*gfp & RCU_GPF_OVERLOAD)
        return true;
    *gfp = READ_ONCE(rcu_state.gp_flags);
    if (*gfp & RCU_GPF_FORCE)
        return true;
    rcu_node *root = rcu_get_root();
    return !READ_ONCE(root->qsmask) && !rcu_preempt_blocked_readers_cgp(root);
}

int dyntick_save_progress_counter(rcu_cpu_data *rdp)
{
    rdp->watch_snap = ct_rcu_watching_cpu(rdp->cpu);
    if (!(rdp->watch_snap & CT_RCU_WATCHING)) {
        rcu_gpnum_ovf(rdp->leaf, rdp);
        return 1;
    }
    return 0;
}

int rcu_implicit_dynticks_qs(rcu_cpu_data *rdp)
{
    rcu_node *rnp = rdp->leaf;
    if (ct_rcu_watching_cpu(rdp->cpu) != rdp->watch_snap) {
        rcu_gpnum_ovf(rnp, rdp);
        return 1;
    }

    // An offline CPU owes nothing: let the grace period go.
    if (WARN_ON_ONCE(!(rdp->leaf_bit & rnp->qsmaskinitnext))) {
        pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n",
                "rcu_implicit_dynticks_qs", rnp->cpu_lo, rnp->cpu_hi, rnp->level,
                static_cast<long>(rnp->gp_seq), static_cast<long>(rnp->completedqs));
        for (rcu_node *r = rnp; r; r = r->parent)
            pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
                    "rcu_implicit_dynticks_qs", r->cpu_lo, r->cpu_hi, r->qsmask, r->qsmaskinit,
                    r->qsmaskinitnext, r->rcu_gp_init_mask);
        pr_info("%s %d: %c online: %ld(%d) offline: %ld(%d)\n", "rcu_implicit_dynticks_qs",
                rdp->cpu, (rnp->qsmaskinitnext & rdp->leaf_bit) ? 'o' : '.',
                static_cast<long>(rdp->online_seq), rdp->online_phase,
                static_cast<long>(rdp->offline_seq), rdp->offline_phase);
        return 1;
    }

    const unsigned long now = jiffies;
    const unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);
    if (!READ_ONCE(rdp->heavy_qs_wanted) &&
        (time_after(now, rcu_state.gp_start + 2 * jtsq) ||
         time_after(now, rcu_state.resched_due) || rcu_state.overloaded)) {
        WRITE_ONCE(rdp->heavy_qs_wanted, true);
        smp_store_release(&rdp->qs_wanted_soon, true);
    } else if (time_after(now, rcu_state.gp_start + jtsq)) {
        WRITE_ONCE(rdp->qs_wanted_soon, true);
    }

    if (time_after(now, READ_ONCE(rcu_state.resched_due)) &&
        time_after(now, rdp->last_resched_kick + jtsq)) {
        resched_cpu(rdp->cpu);
        WRITE_ONCE(rdp->last_resched_kick, now);
    }
    return 0;
}

void force_qs_rnp(int (*f)(rcu_cpu_data *rdp)) KOVRA_NO_TSA
{
    rcu_state.overloaded = rcu_state.overloaded_next;
    rcu_state.overloaded_next = false;
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        rcu_state.overloaded_next |= !!rnp->overload_mask;
        if (!rnp->qsmask) {
            // Only preempted readers left: maybe time to boost them.
            if (rcu_preempt_blocked_readers_cgp(rnp))
                rcu_initiate_boost(rnp, flags);
            else
                raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            continue;
        }
        unsigned long mask = 0;
        for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
            rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
            if (f(rdp)) {
                mask |= rdp->leaf_bit;
                rcu_disable_urgency_upon_qs(rdp);
            }
        }
        if (mask)
            rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
        else
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
}

void rcu_gp_fqs(bool first)
{
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.fqs_count, rcu_state.fqs_count + 1);
    if (rcu_state.stall_reset_scans > 0) {
        WARN_ON_ONCE(rcu_state.stall_reset_scans > 3);
        if (rcu_state.stall_reset_scans == 1)
            WRITE_ONCE(rcu_state.stall_due, jiffies + rcu_jiffies_till_stall_check());
        WRITE_ONCE(rcu_state.stall_reset_scans, rcu_state.stall_reset_scans - 1);
    }
    // The first scan only notes which CPUs are idle; later scans credit
    // those that have been idle since.
    force_qs_rnp(first ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs);
    if (READ_ONCE(rcu_state.gp_flags) & RCU_GPF_FORCE) {
        rcu_node *root = rcu_get_root();
        raw_spin_lock_irq(&root->node_lock);
        WRITE_ONCE(rcu_state.gp_flags,
                   static_cast<u16>(READ_ONCE(rcu_state.gp_flags) & ~RCU_GPF_FORCE));
        raw_spin_unlock_irq(&root->node_lock);
    }
}

void rcu_gp_fqs_loop()
{
    bool first = true;
    int gf = rcu_state.overloaded ? RCU_GPF_OVERLOAD : 0;
    unsigned long j = READ_ONCE(jiffies_till_first_fqs);
    int ret = 0;
    rcu_node *root = rcu_get_root();
    for (;;) {
        if (rcu_state.overloaded) {
            j = (j + 2) / 3;
            if (j == 0)
                j = 1;
        }
        if (!ret || time_before(jiffies + j, rcu_state.fqs_due)) {
            WRITE_ONCE(rcu_state.fqs_due, jiffies + j);
            smp_wmb();
            WRITE_ONCE(rcu_state.kick_due, jiffies + (j ? 3 * j : 2));
        }
        WRITE_ONCE(rcu_state.gp_phase, RCU_GP_WAIT_FQS);
        rcu_swait_idle_exclusive(&rcu_state.gp_wq, static_cast<long>(j),
                                 [&gf] { return rcu_gp_fqs_check_wake(&gf); });
        WRITE_ONCE(rcu_state.gp_phase, RCU_GP_DOING_FQS);
        if (!READ_ONCE(root->qsmask) && !rcu_preempt_blocked_readers_cgp(root))
            break;
        if (!time_after(rcu_state.fqs_due, jiffies) || (gf & (RCU_GPF_FORCE | RCU_GPF_OVERLOAD))) {
            rcu_gp_fqs(first);
            gf = 0;
            if (first) {
                first = false;
                gf = rcu_state.overloaded ? RCU_GPF_OVERLOAD : 0;
            }
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            ret = 0;
            j = READ_ONCE(jiffies_till_next_fqs);
        } else {
            // A stray wake-up: sleep out the rest of the interval.
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            ret = 1;
            const unsigned long now = jiffies;
            j = time_after(rcu_state.fqs_due, now) ? rcu_state.fqs_due - now : 1;
            gf = 0;
        }
    }
}

void rcu_gp_cleanup() KOVRA_NO_TSA
{
    rcu_node *root = rcu_get_root();
    bool needgp = false;

    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    raw_spin_lock_irq(&root->node_lock);
    rcu_state.gp_end_time = jiffies;
    const unsigned long gp_duration = rcu_state.gp_end_time - rcu_state.gp_start;
    if (gp_duration > rcu_state.gp_max)
        rcu_state.gp_max = gp_duration;
    if (rcu_state.polled_snap && rcu_state.polled_snap == READ_ONCE(rcu_state.gp_seq_polled)) {
        rcu_seq_end(&rcu_state.gp_seq_polled);
        rcu_state.polled_snap = 0;
        rcu_state.polled_exp_snap = 0;
    } else {
        rcu_state.polled_snap = 0;
    }
    raw_spin_unlock_irq(&root->node_lock);

    const unsigned long new_gp_seq = rcu_seq_endval(&rcu_state.gp_seq);
    rcu_for_each_node_breadth_first(rnp) {
        raw_spin_lock_irq(&rnp->node_lock);
        if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)))
            rcu_print_task_stall_list(rnp, 10);
        WARN_ON_ONCE(rnp->qsmask);
        WRITE_ONCE(rnp->gp_seq, new_gp_seq);
        if (!rnp->parent)
            smp_mb();
        rcu_cpu_data *rdp = __this_cpu_ptr(&rcu_data);
        if (rnp == rdp->leaf)
            needgp = __note_gp_changes(rnp, rdp) || needgp;
        if (rcu_seq_after(rnp->gp_seq_needed, rnp->gp_seq))
            needgp = true;
        else
            WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
        if (rcu_is_leaf_node(rnp))
            for_each_leaf_node_cpu_mask(rnp, cpu, rnp->overload_mask)
                check_cb_ovld_locked(&per_cpu(rcu_data, cpu), rnp);
        raw_spin_unlock_irq(&rnp->node_lock);
        rcu_nocb_gp_cleanup(rnp);
        WRITE_ONCE(rcu_state.gp_activity, jiffies);
        rcu_gp_slow(gp_cleanup_delay);
    }

    raw_spin_lock_irq(&root->node_lock);
    rcu_seq_end(&rcu_state.gp_seq);
    WRITE_ONCE(rcu_state.gp_phase, RCU_GP_IDLE);
    rcu_cpu_data *rdp = __this_cpu_ptr(&rcu_data);
    if (!needgp && rcu_seq_before(root->gp_seq, root->gp_seq_needed))
        needgp = true;
    if ((rcu_segcblist_is_offloaded(&rdp->callbacks) || !rcu_accelerate_cbs(root, rdp)) && needgp) {
        WRITE_ONCE(rcu_state.gp_flags, static_cast<u16>(RCU_GPF_START));
        WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    } else {
        WRITE_ONCE(rcu_state.gp_flags, static_cast<u16>(rcu_state.gp_flags & RCU_GPF_START));
    }
    raw_spin_unlock_irq(&root->node_lock);
}

int rcu_gp_kthread(void *)
{
    for (;;) {
        for (;;) {
            WRITE_ONCE(rcu_state.gp_phase, RCU_GP_WAIT_GPS);
            rcu_swait_idle_exclusive(&rcu_state.gp_wq, MAX_SCHEDULE_TIMEOUT, [] {
                return READ_ONCE(rcu_state.gp_flags) & RCU_GPF_START;
            });
            WRITE_ONCE(rcu_state.gp_phase, RCU_GP_DONE_GPS);
            if (rcu_gp_init())
                break;
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            WARN_ON(signal_pending_state(TASK_INTERRUPTIBLE, current));
        }
        rcu_gp_fqs_loop();
        WRITE_ONCE(rcu_state.gp_phase, RCU_GP_CLEANUP);
        rcu_gp_cleanup();
        WRITE_ONCE(rcu_state.gp_phase, RCU_GP_CLEANED);
    }
    return 0;
}

} // namespace

// Funnel up the force locks so that only one caller per grace period
// reaches the root.
void rcu_force_quiescent_state() KOVRA_NO_TSA
{
    rcu_node *rnp_old = nullptr;
    rcu_node *rnp = __this_cpu_ptr(&rcu_data)->leaf;
    if (!rnp)
        return;
    for (; rnp; rnp = rnp->parent) {
        const bool ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GPF_FORCE) ||
                         !raw_spin_trylock(&rnp->force_lock);
        if (rnp_old)
            raw_spin_unlock(&rnp_old->force_lock);
        if (ret)
            return;
        rnp_old = rnp;
    }
    rcu_node *root = rcu_get_root();
    unsigned long flags = raw_spin_lock_irqsave(&root->node_lock);
    raw_spin_unlock(&rnp_old->force_lock);
    if (READ_ONCE(rcu_state.gp_flags) & RCU_GPF_FORCE) {
        raw_spin_unlock_irqrestore(&root->node_lock, flags);
        return;
    }
    WRITE_ONCE(rcu_state.gp_flags, static_cast<u16>(READ_ONCE(rcu_state.gp_flags) | RCU_GPF_FORCE));
    raw_spin_unlock_irqrestore(&root->node_lock, flags);
    rcu_gp_kthread_wake();
}

// ---- Start-up ----

int rcu_scheduler_active;
bool rcu_threads_spawned;

namespace {

void rcu_boot_init_percpu_data(int cpu)
{
    rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    rcu_node *rnp = rcu_first_leaf_node();
    while (rnp < &rcu_state.nodes[rcu_node_count - 1] && rnp->cpu_hi < cpu)
        rnp++;
    rdp->leaf = rnp;
    rdp->leaf_bit = leaf_cpu_bit(rnp, cpu);
    WARN_ON_ONCE(!(ct_rcu_watching_cpu(cpu) & CT_RCU_WATCHING));
    rdp->barrier_snap = rcu_state.barrier_seq;
    rdp->offline_seq = rcu_state.gp_seq;
    rdp->online_seq = rcu_state.gp_seq;
    rdp->offline_phase = RCU_GP_CLEANED;
    rdp->online_phase = RCU_GP_CLEANED;
    rdp->last_tick = jiffies;
    rdp->cpu = cpu;
    rcu_nocb_init_cpu(rdp);
}

void sanitize_kthread_prio()
{
    const int prio = kthread_prio;
    if (kthread_prio < 1)
        kthread_prio = 1;
    else if (kthread_prio > 99)
        kthread_prio = 99;
    if (kthread_prio != prio)
        pr_alert("%s: Limited prio to %d from %d\n", "sanitize_kthread_prio", kthread_prio, prio);
}

void rcu_bootup_announce()
{
    pr_info("Preemptible hierarchical RCU implementation.\n");
    pr_info("\tCONFIG_RCU_FANOUT set to non-default value of %d.\n", RCU_FANOUT);
    if (rcu_fanout_exact)
        pr_info("\tHierarchical RCU autobalancing is disabled.\n");
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
        pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != RCU_MAX_CPUS)
        pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", RCU_MAX_CPUS,
                nr_cpu_ids);
    pr_info("\tRCU priority boosting: priority %d delay %d ms.\n", kthread_prio, 500);
    if (blimit != 10)
        pr_info("\tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
    if (qhimark != 10000)
        pr_info("\tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
    if (qlowmark != 100)
        pr_info("\tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
    if (qovld != 20000)
        pr_info("\tBoot-time adjustment of callback overload level to %ld.\n", qovld);
    if (jiffies_till_first_fqs != RCU_JIFFIES_UNSET)
        pr_info("\tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
                static_cast<long>(jiffies_till_first_fqs));
    if (jiffies_till_next_fqs != RCU_JIFFIES_UNSET)
        pr_info("\tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
                static_cast<long>(jiffies_till_next_fqs));
    if (jiffies_till_sched_qs != RCU_JIFFIES_UNSET)
        pr_info("\tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
                static_cast<long>(jiffies_till_sched_qs));
    if (rcu_kick_kthreads)
        pr_info("\tKick kthreads if too-long grace period.\n");
    if (gp_preinit_delay)
        pr_info("\tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
    if (gp_init_delay)
        pr_info("\tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
    if (gp_cleanup_delay)
        pr_info("\tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
    pr_info("\tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
    rcupdate_announce_bootup_oddness();
}

} // namespace

int rcutree_prepare_cpu(unsigned int cpu) KOVRA_NO_TSA
{
    rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    rcu_node *root = rcu_get_root();
    unsigned long flags = raw_spin_lock_irqsave(&root->node_lock);
    rdp->qlen_at_force = 0;
    rdp->force_count_snap = rcu_state.fqs_count;
    rdp->batch_limit = blimit;
    if (!rcu_segcblist_is_enabled(&rdp->callbacks))
        rcu_segcblist_init(&rdp->callbacks);
    raw_spin_unlock(&root->node_lock);

    rcu_node *rnp = rdp->leaf;
    raw_spin_lock(&rnp->node_lock);
    rdp->gp_seq = rnp->gp_seq;
    rdp->gp_seq_needed = rnp->gp_seq;
    rdp->qs_pending.b.qs_pending_normal = true;
    rdp->core_wants_qs = false;
    rdp->stall_probe_seq = rdp->gp_seq - 1;
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    rcu_state.ncpus++;
    return 0;
}

void rcu_cpu_starting(unsigned int cpu) KOVRA_NO_TSA
{
    rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    if (rdp->onlined)
        return;
    rdp->onlined = true;
    rcu_node *rnp = rdp->leaf;
    const unsigned long mask = rdp->leaf_bit;

    unsigned long flags;
    local_irq_save(flags);
    raw_spin_lock(&rcu_state.offline_lock);
    atomic_t *watching = &per_cpu_ptr(&context_tracking, cpu)->state;
    if (!(atomic_read(watching) & CT_RCU_WATCHING))
        atomic_add_return(CT_RCU_WATCHING, watching);
    raw_spin_lock(&rcu_state.barrier_snap_lock);
    raw_spin_lock(&rnp->node_lock);
    WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
    raw_spin_unlock(&rcu_state.barrier_snap_lock);
    const unsigned long oldmask = rnp->exp_qsmaskinitnext;
    rnp->exp_qsmaskinitnext |= mask;
    if (oldmask != rnp->exp_qsmaskinitnext)
        smp_store_release(&rcu_state.cpus_seen, rcu_state.cpus_seen + 1);
    rcu_gpnum_ovf(rnp, rdp);
    rdp->online_seq = rcu_state.gp_seq;
    rdp->online_phase = static_cast<short>(READ_ONCE(rcu_state.gp_flags));
    if (WARN_ON_ONCE(rnp->qsmask & mask)) {
        rcu_disable_urgency_upon_qs(rdp);
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
        local_irq_save(flags);
    } else {
        raw_spin_unlock(&rnp->node_lock);
    }
    raw_spin_unlock(&rcu_state.offline_lock);
    local_irq_restore(flags);
    smp_store_release(&rdp->ever_online, true);
    smp_mb();
}

int rcutree_online_cpu(unsigned int cpu)
{
    rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    rcu_node *rnp = rdp->leaf;
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    rnp->fully_online_mask |= rdp->leaf_bit;
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        return 0;
    rcu_spawn_one_boost_kthread(rnp);
    rcu_spawn_cpu_nocb_kthread(static_cast<int>(cpu));
    return 0;
}

void rcu_init()
{
    kfree_rcu_batch_init();
    rcu_bootup_announce();
    sanitize_kthread_prio();
    rcu_init_geometry();
    rcu_init_one();

    rcu_exp_init();
    rcu_for_each_node_breadth_first(rnp) {
        rcu_boost_init_node(rnp);
        for (swait_queue_head &q : rnp->nocb_gp_wq)
            init_swait_queue_head(&q);
    }
    init_swait_queue_head(&rcu_state.gp_wq);
    init_completion(&rcu_state.barrier_done);
    raw_spin_lock_init(&rcu_state.barrier_snap_lock);
    raw_spin_lock_init(&rcu_state.offline_lock);
    int cpu;
    for_each_possible_cpu(cpu)
        rcu_boot_init_percpu_data(cpu);

    WARN_ON(num_online_cpus() > 1);
    cpu = static_cast<int>(smp_processor_id());
    rcutree_prepare_cpu(static_cast<unsigned int>(cpu));
    rcu_cpu_starting(static_cast<unsigned int>(cpu));
    rcutree_online_cpu(static_cast<unsigned int>(cpu));

    rcu_gp_wq = alloc_workqueue("rcu_gp", WQF_MEM_RECLAIM, 0);
    WARN_ON(!rcu_gp_wq);
    rcu_par_gp_wq = alloc_workqueue("rcu_par_gp", WQF_MEM_RECLAIM, 0);
    WARN_ON(!rcu_par_gp_wq);

    qovld_calc = qovld < 0 ? 2 * qhimark : qovld;
    rcu_init_nohz();
}

// Until the scheduler runs every node simply follows the state, which
// boot-time grace periods advanced alone.
void rcu_scheduler_starting()
{
    WARN_ON(num_online_cpus() != 1);
    unsigned long flags;
    local_irq_save(flags);
    rcu_for_each_node_breadth_first(rnp) {
        rnp->gp_seq = rcu_state.gp_seq;
        rnp->gp_seq_needed = rcu_state.gp_seq;
    }
    local_irq_restore(flags);
    rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

extern "C" int rcu_spawn_gp_kthread()
{
    rcu_threads_spawned = true;
    task_struct *t = kthread_create_on_node(rcu_gp_kthread, nullptr, -1, "%s", rcu_state.name);
    if (WARN_ONCE(IS_ERR(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
                  "rcu_spawn_gp_kthread"))
        return 0;
    if (kthread_prio)
        sched_set_fifo_low(t);
    rcu_node *root = rcu_get_root();
    unsigned long flags = raw_spin_lock_irqsave(&root->node_lock);
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    smp_store_release(&rcu_state.gp_thread, t);
    raw_spin_unlock_irqrestore(&root->node_lock, flags);
    wake_up_process(t);
    WARN_ON(num_online_cpus() > 1);
    rcu_spawn_cpu_nocb_kthread(static_cast<int>(smp_processor_id()));
    rcu_spawn_one_boost_kthread(__this_cpu_ptr(&rcu_data)->leaf);
    rcu_spawn_core_kthreads();
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);
