// Expedited grace periods: instead of waiting for CPUs to pass quiescent
// states on their own, interrupt each one that might be inside a read-side
// section and wait for the preempted readers queued on the leaves.

#define pr_fmt(fmt) "rcu: " fmt

#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/jiffies.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/smp.h>

workqueue *rcu_gp_wq;
workqueue *rcu_par_gp_wq;

namespace {

bool rcu_exp_gp_seq_done(unsigned long s)
{
    return rcu_seq_done(&rcu_state.exp_seq, s);
}

bool sync_exp_work_done(unsigned long s)
{
    if (rcu_exp_gp_seq_done(s)) {
        smp_mb();
        return true;
    }
    return false;
}

swait_queue_head *exp_wq_for(rcu_node *rnp, unsigned long s)
{
    return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3];
}

// Sleep on `q` until `cond` holds, or until `timeout` jiffies have passed
// (MAX_SCHEDULE_TIMEOUT for no limit); true when `cond` held.
template <typename Cond>
bool rcu_exp_swait(swait_queue_head *q, long timeout, Cond cond)
{
    swait_entry w;
    init_swait_entry(&w);
    bool ok;
    for (;;) {
        (void)prepare_to_swait_event(q, &w, TASK_IDLE);
        ok = cond();
        if (ok)
            break;
        if (timeout == MAX_SCHEDULE_TIMEOUT) {
            schedule();
        } else {
            timeout = schedule_timeout(timeout);
            if (!timeout) {
                ok = cond();
                break;
            }
        }
    }
    finish_swait(q, &w);
    return ok;
}

// Nothing holds up the expedited grace period at this node or below.
bool rcu_exp_node_done(const rcu_node *rnp)
{
    return !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->exp_qsmask);
}

bool sync_rcu_exp_done_unlocked(rcu_node *rnp) KOVRA_NO_TSA
{
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    const bool ret = rcu_exp_node_done(rnp);
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    return ret;
}

// Carry a finished node's report upward; the node is locked with the
// interrupt state in `flags`, and is released.
void __rcu_report_exp_rnp(rcu_node *rnp, bool wake, unsigned long flags) KOVRA_NO_TSA
{
    for (;;) {
        if (!rcu_exp_node_done(rnp)) {
            if (!rnp->exp_qsmask)
                rcu_initiate_boost(rnp, flags);
            else
                raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            return;
        }
        if (!rnp->parent) {
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            if (wake) {
                smp_mb();
                swake_up_one(&rcu_state.expedited_wq);
            }
            return;
        }
        const unsigned long mask = rnp->parent_bit;
        raw_spin_unlock(&rnp->node_lock);
        rnp = rnp->parent;
        raw_spin_lock(&rnp->node_lock);
        WARN_ON_ONCE(!(rnp->exp_qsmask & mask));
        WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmask & ~mask);
    }
}

void rcu_report_exp_cpu_mult(rcu_node *rnp, unsigned long mask, bool wake) KOVRA_NO_TSA
{
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    if (!(rnp->exp_qsmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        return;
    }
    WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmask & ~mask);
    __rcu_report_exp_rnp(rnp, wake, flags);
}

// ---- Requesting ----

// True when someone else's expedited grace period covers `s`; otherwise
// returns with `exp_serialize` held and the grace period started.
bool exp_funnel_lock(unsigned long s) KOVRA_NO_TSA
{
    rcu_node *rnp = __this_cpu_ptr(&rcu_data)->leaf;
    rcu_node *root = rcu_get_root();
    if (rcu_seq_before(READ_ONCE(rnp->exp_seq_requested), s) &&
        rcu_seq_before(READ_ONCE(root->exp_seq_requested), s) &&
        mutex_trylock(&rcu_state.exp_serialize))
        goto fastpath;

    for (; rnp; rnp = rnp->parent) {
        if (sync_exp_work_done(s))
            return true;
        raw_spin_lock(&rnp->exp_req_lock);
        if (rcu_seq_after_eq(rnp->exp_seq_requested, s)) {
            raw_spin_unlock(&rnp->exp_req_lock);
            rcu_exp_swait(exp_wq_for(rnp, s), MAX_SCHEDULE_TIMEOUT,
                          [s] { return sync_exp_work_done(s); });
            return true;
        }
        WRITE_ONCE(rnp->exp_seq_requested, s);
        raw_spin_unlock(&rnp->exp_req_lock);
    }
    mutex_lock(&rcu_state.exp_serialize);
fastpath:
    if (sync_exp_work_done(s)) {
        mutex_unlock(&rcu_state.exp_serialize);
        return true;
    }
    rcu_seq_start(&rcu_state.exp_seq);
    rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_exp_snap);
    return false;
}

// ---- Selecting the CPUs to interrupt ----

// Fold CPUs that came online since the last expedited grace period into
// the tree's expedited masks.
void sync_exp_reset_tree_hotplug() KOVRA_NO_TSA
{
    const int ncpus = smp_load_acquire(&rcu_state.cpus_seen);
    if (likely(ncpus == rcu_state.exp_cpus_seen_snap))
        return;
    rcu_state.exp_cpus_seen_snap = ncpus;
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        if (rnp->exp_qsmaskinit == rnp->exp_qsmaskinitnext) {
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            continue;
        }
        const unsigned long oldmask = rnp->exp_qsmaskinit;
        rnp->exp_qsmaskinit = rnp->exp_qsmaskinitnext;
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        if (oldmask)
            continue;
        unsigned long mask = rnp->parent_bit;
        for (rcu_node *up = rnp->parent; up; up = up->parent) {
            flags = raw_spin_lock_irqsave(&up->node_lock);
            const bool was_empty = !up->exp_qsmaskinit;
            up->exp_qsmaskinit |= mask;
            raw_spin_unlock_irqrestore(&up->node_lock, flags);
            if (!was_empty)
                break;
            mask = up->parent_bit;
        }
    }
}

void sync_exp_reset_tree() KOVRA_NO_TSA
{
    sync_exp_reset_tree_hotplug();
    rcu_for_each_node_breadth_first(rnp) {
        unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
        WARN_ON_ONCE(rnp->exp_qsmask);
        WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmaskinit);
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
}

void __sync_rcu_exp_select_node_cpus(rcu_node *rnp) KOVRA_NO_TSA
{
    unsigned long mask_done = 0;
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    const int self = static_cast<int>(smp_processor_id());
    for_each_leaf_node_cpu_mask(rnp, cpu, rnp->exp_qsmask) {
        rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
        const unsigned long mask = rdp->leaf_bit;
        if (cpu == self || !(rnp->qsmaskinitnext & mask)) {
            mask_done |= mask;
            continue;
        }
        const int snap = ct_rcu_watching_cpu(cpu);
        if (!(snap & CT_RCU_WATCHING))
            mask_done |= mask;
        else
            rdp->exp_watch_snap = snap;
    }
    const unsigned long mask_ipi = rnp->exp_qsmask & ~mask_done;
    // Any queued task may have entered its section before this grace period.
    if (rcu_preempt_has_tasks(rnp))
        WRITE_ONCE(rnp->exp_tasks, rnp->blkd_tasks.next);
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);

    for_each_leaf_node_cpu_mask(rnp, cpu, mask_ipi) {
        rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
        const unsigned long mask = rdp->leaf_bit;
        for (;;) {
            preempt_disable();
            if (ct_rcu_watching_cpu(cpu) != rdp->exp_watch_snap ||
                cpu == static_cast<int>(smp_processor_id())) {
                preempt_enable();
                mask_done |= mask;
                break;
            }
            const int ret = smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0);
            preempt_enable();
            if (!ret)
                break;
            // The CPU is on its way out: wait for it, or credit it once gone.
            flags = raw_spin_lock_irqsave(&rnp->node_lock);
            if ((rnp->qsmaskinitnext & mask) && (rnp->exp_qsmask & mask)) {
                raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
                __set_current_state(TASK_IDLE);
                schedule_timeout(1);
                continue;
            }
            if (rnp->exp_qsmask & mask)
                mask_done |= mask;
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            break;
        }
    }
    if (mask_done)
        rcu_report_exp_cpu_mult(rnp, mask_done, false);
}

void sync_rcu_exp_select_node_cpus(work_item *wp)
{
    rcu_exp_work *rewp = container_of(wp, &rcu_exp_work::rew_work);
    __sync_rcu_exp_select_node_cpus(container_of(rewp, &rcu_node::exp_work));
}

void sync_rcu_exp_select_cpus()
{
    sync_exp_reset_tree();
    rcu_node *last = &rcu_state.nodes[rcu_node_count - 1];
    rcu_for_each_leaf_node(rnp) {
        rnp->exp_work_queued = false;
        if (!READ_ONCE(rnp->exp_qsmask))
            continue;
        if (!READ_ONCE(rcu_par_gp_wq) || rcu_scheduler_active != RCU_SCHEDULER_RUNNING ||
            rnp == last) {
            __sync_rcu_exp_select_node_cpus(rnp);
            continue;
        }
        INIT_WORK(&rnp->exp_work.rew_work, sync_rcu_exp_select_node_cpus);
        int cpu = static_cast<int>(cpumask_first(cpu_online_mask));
        for (int c = rnp->cpu_lo; c <= rnp->cpu_hi; c++) {
            if (rnp->fully_online_mask & leaf_cpu_bit(rnp, c)) {
                cpu = c;
                break;
            }
        }
        queue_work_on(cpu, rcu_par_gp_wq, &rnp->exp_work.rew_work);
        rnp->exp_work_queued = true;
    }
    rcu_for_each_leaf_node(rnp) {
        if (rnp->exp_work_queued)
            flush_work(&rnp->exp_work.rew_work);
    }
}

// ---- Waiting and ending ----

bool synchronize_rcu_expedited_wait_once(long tlimit)
{
    rcu_node *root = rcu_get_root();
    return rcu_exp_swait(&rcu_state.expedited_wq, tlimit,
                         [root] { return sync_rcu_exp_done_unlocked(root); });
}

void synchronize_rcu_expedited_wait()
{
    unsigned long jiffies_stall = rcu_exp_jiffies_till_stall_check();
    const unsigned long jiffies_start = jiffies;
    for (;;) {
        if (synchronize_rcu_expedited_wait_once(static_cast<long>(jiffies_stall)))
            return;
        if (rcu_stall_is_suppressed())
            continue;
        rcu_print_exp_stall(jiffies_start);
        jiffies_stall = 3 * rcu_exp_jiffies_till_stall_check() + 3;
    }
}

void rcu_exp_wait_wake(unsigned long s) KOVRA_NO_TSA
{
    synchronize_rcu_expedited_wait();

    mutex_lock(&rcu_state.exp_wake_serialize);
    rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_exp_snap);
    rcu_seq_end(&rcu_state.exp_seq);
    smp_mb();
    rcu_for_each_node_breadth_first(rnp) {
        if (rcu_seq_before(READ_ONCE(rnp->exp_seq_requested), s)) {
            raw_spin_lock(&rnp->exp_req_lock);
            if (rcu_seq_before(rnp->exp_seq_requested, s))
                WRITE_ONCE(rnp->exp_seq_requested, s);
            raw_spin_unlock(&rnp->exp_req_lock);
        }
        smp_mb();
        swake_up_all(exp_wq_for(rnp, s));
    }
    mutex_unlock(&rcu_state.exp_wake_serialize);
}

void rcu_exp_sel_wait_wake(unsigned long s)
{
    sync_rcu_exp_select_cpus();
    rcu_exp_wait_wake(s);
}

void wait_rcu_exp_gp(work_item *wp)
{
    rcu_exp_work *rewp = container_of(wp, &rcu_exp_work::rew_work);
    rcu_exp_sel_wait_wake(rewp->rew_s);
}

// The tick interrupted the idle loop itself, not a nested interrupt.
bool exp_rrupt_from_idle()
{
    return is_idle_task(current) &&
           (static_cast<unsigned long>(preempt_count()) & (HARDIRQ_MASK | NMI_MASK)) <= HARDIRQ_OFFSET;
}

} // namespace

void rcu_report_exp_rdp(rcu_cpu_data *rdp)
{
    WRITE_ONCE(rdp->qs_pending.b.qs_pending_exp, static_cast<u8>(false));
    rcu_report_exp_cpu_mult(rdp->leaf, rdp->leaf_bit, true);
}

// A reader left the leaf's blocked list and was the last thing the
// expedited grace period waited for there.
void rcu_exp_report_leaf_tasks_done(rcu_node *rnp, unsigned long flags) KOVRA_NO_TSA
{
    __rcu_report_exp_rnp(rnp, true, flags);
}

// Runs in hard interrupt context on the CPU being asked.
void rcu_exp_handler(void *) KOVRA_NO_TSA
{
    rcu_cpu_data *rdp = __this_cpu_ptr(&rcu_data);
    rcu_node *rnp = rdp->leaf;
    task_struct *t = current;
    const int depth = t->rcu_read_depth;
    if (!(READ_ONCE(rnp->exp_qsmask) & rdp->leaf_bit))
        return;
    if (depth == 0) {
        if (!(preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK)) || exp_rrupt_from_idle()) {
            rcu_report_exp_rdp(rdp);
        } else {
            WRITE_ONCE(rdp->qs_pending.b.qs_pending_exp, static_cast<u8>(true));
            set_tsk_thread_flag(t, TIF_NEED_RESCHED);
            set_preempt_need_resched();
        }
        return;
    }
    if (depth > 0) {
        raw_spin_lock(&rnp->node_lock);
        if (rnp->exp_qsmask & rdp->leaf_bit) {
            WRITE_ONCE(rdp->qs_pending.b.qs_pending_exp, static_cast<u8>(true));
            WRITE_ONCE(t->rcu_special.b.exp_wanted, static_cast<u8>(true));
        }
        raw_spin_unlock(&rnp->node_lock);
        return;
    }
    WARN_ON_ONCE(1);
}

void rcu_exp_init()
{
    init_swait_queue_head(&rcu_state.expedited_wq);
    mutex_init(&rcu_state.exp_serialize);
    mutex_init(&rcu_state.exp_wake_serialize);
    rcu_for_each_node_breadth_first(rnp) {
        raw_spin_lock_init(&rnp->exp_req_lock);
        for (swait_queue_head &q : rnp->exp_wq)
            init_swait_queue_head(&q);
        rnp->exp_seq_requested = rcu_state.exp_seq;
    }
}

unsigned long rcu_exp_batches_completed()
{
    return READ_ONCE(rcu_state.exp_seq);
}

void synchronize_rcu_expedited() KOVRA_NO_TSA
{
    // A single task: the call itself is a grace period.
    if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
        rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_exp_snap);
        rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_exp_snap);
        WARN_ON(num_online_cpus() > 1);
        unsigned long flags;
        local_irq_save(flags);
        WRITE_ONCE(rcu_state.exp_seq, rcu_state.exp_seq + (1UL << RCU_SEQ_CTR_SHIFT));
        local_irq_restore(flags);
        return;
    }
    if (rcu_gp_is_normal()) {
        synchronize_rcu_normal();
        return;
    }

    smp_mb();
    const unsigned long s = rcu_seq_snap(&rcu_state.exp_seq);
    if (exp_funnel_lock(s))
        return;

    rcu_exp_work rew;
    const bool direct = rcu_scheduler_active == RCU_SCHEDULER_INIT || !READ_ONCE(rcu_gp_wq);
    if (direct) {
        rcu_exp_sel_wait_wake(s);
    } else {
        rew.rew_s = s;
        INIT_WORK(&rew.rew_work, wait_rcu_exp_gp);
        queue_work(rcu_gp_wq, &rew.rew_work);
    }
    rcu_node *root = rcu_get_root();
    rcu_exp_swait(exp_wq_for(root, s), MAX_SCHEDULE_TIMEOUT, [s] { return sync_exp_work_done(s); });
    smp_mb();
    // The item lives on this stack: the worker must be done with it.
    if (!direct)
        flush_work(&rew.rew_work);
    mutex_unlock(&rcu_state.exp_serialize);
}
