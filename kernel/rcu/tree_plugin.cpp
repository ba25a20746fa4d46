// The preemptible read side: entering and leaving read-side sections,
// queuing readers preempted inside one on their CPU's leaf so that grace
// periods wait for the task rather than the CPU, and reporting quiescent
// states that could not be reported when they happened.

#define pr_fmt(fmt) "rcu: " fmt

#include "tree.h"

#include <kovra/jiffies.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>

namespace {

rcu_cpu_data *this_rdp()
{
    return __this_cpu_ptr(&rcu_data);
}

// Queue-position code of a preempted reader: which of the current grace
// periods already wait on older tasks here, and which wait for this CPU.
constexpr int RCU_GP_TASKS = 0x8;
constexpr int RCU_EXP_TASKS = 0x4;
constexpr int RCU_GP_BLKD = 0x2;
constexpr int RCU_EXP_BLKD = 0x1;

enum class queue_at : u8 { head, tail, after_exp, after_gp };

// Every task from gp_tasks (exp_tasks) to the tail blocks the normal
// (expedited) grace period; a new reader goes where that stays true.
constexpr queue_at queue_position[16] = {
    queue_at::head,      // 0: blocks nothing
    queue_at::tail,      // EXP_BLKD
    queue_at::tail,      // GP_BLKD
    queue_at::tail,      // GP_BLKD + EXP_BLKD
    queue_at::head,      // EXP_TASKS
    queue_at::after_exp, // EXP_TASKS + EXP_BLKD
    queue_at::head,      // EXP_TASKS + GP_BLKD
    queue_at::after_exp, // EXP_TASKS + GP_BLKD + EXP_BLKD
    queue_at::head,      // GP_TASKS
    queue_at::tail,      // GP_TASKS + EXP_BLKD
    queue_at::after_gp,  // GP_TASKS + GP_BLKD
    queue_at::tail,      // GP_TASKS + GP_BLKD + EXP_BLKD
    queue_at::head,      // GP_TASKS + EXP_TASKS
    queue_at::after_exp, // GP_TASKS + EXP_TASKS + EXP_BLKD
    queue_at::after_gp,  // GP_TASKS + EXP_TASKS + GP_BLKD
    queue_at::tail,      // all four
};

void rcu_preempt_ctxt_queue(rcu_node *rnp, rcu_cpu_data *rdp) KOVRA_REQUIRES(rnp->node_lock)
{
    task_struct *t = current;
    const int code = (rnp->gp_tasks ? RCU_GP_TASKS : 0) + (rnp->exp_tasks ? RCU_EXP_TASKS : 0) +
                     ((rnp->qsmask & rdp->leaf_bit) ? RCU_GP_BLKD : 0) +
                     ((rnp->exp_qsmask & rdp->leaf_bit) ? RCU_EXP_BLKD : 0);
    WARN_ON_ONCE(rdp->leaf != rnp);
    WARN_ON_ONCE(!rcu_is_leaf_node(rnp));

    switch (queue_position[code]) {
    case queue_at::head:
        list_add(&t->rcu_blocked_entry, &rnp->blkd_tasks);
        break;
    case queue_at::tail:
        list_add_tail(&t->rcu_blocked_entry, &rnp->blkd_tasks);
        break;
    case queue_at::after_exp:
        list_add(&t->rcu_blocked_entry, rnp->exp_tasks);
        break;
    case queue_at::after_gp:
        list_add(&t->rcu_blocked_entry, rnp->gp_tasks);
        break;
    }

    if (!rnp->gp_tasks && (code & RCU_GP_BLKD)) {
        WRITE_ONCE(rnp->gp_tasks, &t->rcu_blocked_entry);
        WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq);
    }
    if (!rnp->exp_tasks && (code & RCU_EXP_BLKD))
        WRITE_ONCE(rnp->exp_tasks, &t->rcu_blocked_entry);
    WARN_ON_ONCE(!(code & RCU_GP_BLKD) != !(rnp->qsmask & rdp->leaf_bit));
    WARN_ON_ONCE(!(code & RCU_EXP_BLKD) != !(rnp->exp_qsmask & rdp->leaf_bit));
}

bool task_queued_on_leaf(const task_struct *t)
{
    return t->rcu_blocked_entry.next && !list_empty(&t->rcu_blocked_entry);
}

// The expedited grace period does not wait on this leaf.
bool exp_done_on_leaf(const rcu_node *rnp)
{
    return !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->exp_qsmask);
}

// Interrupts are disabled, `flags` holds their previous state.
void rcu_preempt_deferred_qs_irqrestore(task_struct *t, unsigned long flags) KOVRA_NO_TSA
{
    rcu_cpu_data *rdp = this_rdp();
    const rcu_special_word special = t->rcu_special;
    if (!special.s && !rdp->qs_pending.b.qs_pending_exp) {
        local_irq_restore(flags);
        return;
    }
    WRITE_ONCE(t->rcu_special.s, 0U);
    if (special.b.report_wanted)
        rcu_qs();
    if (rdp->qs_pending.b.qs_pending_exp)
        rcu_report_exp_rdp(rdp);

    if (!special.b.blocked) {
        local_irq_restore(flags);
        return;
    }

    rcu_node *rnp = t->rcu_blocked_leaf;
    raw_spin_lock(&rnp->node_lock);
    WARN_ON_ONCE(rnp != t->rcu_blocked_leaf);
    WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
    const bool empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
    WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq && (!empty_norm || rnp->qsmask));
    const bool empty_exp = exp_done_on_leaf(rnp);
    // An expedited waiter that sees the list shrink must also see the end
    // of this reader's section.
    smp_mb();
    list_head *np = t->rcu_blocked_entry.next;
    if (np == &rnp->blkd_tasks)
        np = nullptr;
    list_del_init(&t->rcu_blocked_entry);
    t->rcu_blocked_leaf = nullptr;
    if (&t->rcu_blocked_entry == rnp->gp_tasks)
        WRITE_ONCE(rnp->gp_tasks, np);
    if (&t->rcu_blocked_entry == rnp->exp_tasks)
        WRITE_ONCE(rnp->exp_tasks, np);
    if (&t->rcu_blocked_entry == rnp->boost_tasks)
        WRITE_ONCE(rnp->boost_tasks, np);
    const bool empty_exp_now = exp_done_on_leaf(rnp);
    // A boosted reader hands the lent priority back as it leaves.
    const bool drop_boost = rnp->boost_thread && rcu_boost_owned_by(rnp, t);

    if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp)) {
        rcu_report_leaf_unblocked(rnp, flags);
    } else {
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
    if (!empty_exp && empty_exp_now) {
        flags = raw_spin_lock_irqsave(&rnp->node_lock);
        rcu_exp_report_leaf_tasks_done(rnp, flags);
    }
    if (drop_boost)
        rcu_boost_release(rnp);
}

// Leaving the outermost section with something for the grace-period
// machinery to hear about.
void rcu_read_unlock_special(task_struct *t)
{
    if (in_nmi())
        return;
    unsigned long flags;
    local_irq_save(flags);
    const bool irqs_were_disabled = arch_irqs_disabled_flags(flags);
    const bool preempt_bh_were_disabled = preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK);
    if (preempt_bh_were_disabled || irqs_were_disabled) {
        // Report at the next preemption point instead.
        set_tsk_thread_flag(current, TIF_NEED_RESCHED);
        set_preempt_need_resched();
        local_irq_restore(flags);
        return;
    }
    rcu_preempt_deferred_qs_irqrestore(t, flags);
}

} // namespace

void __rcu_read_lock()
{
    current->rcu_read_depth++;
    barrier();
}

void __rcu_read_unlock()
{
    task_struct *t = current;
    barrier();
    if (--t->rcu_read_depth == 0) {
        barrier();
        if (unlikely(READ_ONCE(t->rcu_special.s)))
            rcu_read_unlock_special(t);
    }
}

bool rcu_read_lock_held()
{
    return current->rcu_read_depth > 0;
}

void rcu_qs()
{
    rcu_cpu_data *rdp = this_rdp();
    if (rdp->qs_pending.b.qs_pending_normal) {
        rdp->qs_pending.b.qs_pending_normal = false;
        WRITE_ONCE(current->rcu_special.b.report_wanted, static_cast<u8>(false));
    }
}

bool rcu_preempt_need_deferred_qs(task_struct *t)
{
    return (this_rdp()->qs_pending.b.qs_pending_exp || READ_ONCE(t->rcu_special.s)) &&
           t->rcu_read_depth <= 0;
}

void rcu_preempt_deferred_qs(task_struct *t)
{
    if (!rcu_preempt_need_deferred_qs(t))
        return;
    unsigned long flags;
    local_irq_save(flags);
    rcu_preempt_deferred_qs_irqrestore(t, flags);
}

// Called by the scheduler with interrupts disabled before every switch.
void rcu_note_context_switch(bool preempt)
{
    task_struct *t = current;
    rcu_cpu_data *rdp = this_rdp();
    WARN_ONCE(!preempt && t->rcu_read_depth > 0,
              "Voluntary context switch within RCU read-side critical section!");
    rcu_node *rnp = rdp->leaf;
    if (t->rcu_read_depth > 0 && !t->rcu_special.b.blocked && rnp) {
        raw_spin_lock(&rnp->node_lock);
        t->rcu_special.b.blocked = true;
        t->rcu_blocked_leaf = rnp;
        WARN_ON_ONCE(!(rdp->leaf_bit & rnp->qsmaskinitnext));
        WARN_ON_ONCE(task_queued_on_leaf(t));
        rcu_preempt_ctxt_queue(rnp, rdp);
        raw_spin_unlock(&rnp->node_lock);
    } else {
        rcu_preempt_deferred_qs(t);
    }
    rcu_qs();
    // A switch is the CPU's quiescent state; a reader it leaves behind is
    // queued on the leaf and holds up the expedited grace period itself.
    if (rdp->qs_pending.b.qs_pending_exp)
        rcu_report_exp_rdp(rdp);
}

void rcu_flavor_sched_clock_irq(int)
{
    task_struct *t = current;
    if (t->rcu_read_depth > 0 || (preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK))) {
        if (rcu_preempt_need_deferred_qs(t)) {
            set_tsk_thread_flag(t, TIF_NEED_RESCHED);
            set_preempt_need_resched();
        }
    } else if (rcu_preempt_need_deferred_qs(t)) {
        rcu_preempt_deferred_qs(t);
        return;
    } else if (!WARN_ON_ONCE(t->rcu_read_depth)) {
        rcu_qs();
        return;
    }

    // A reader holding up a grace period for over a second reports on
    // its way out.
    rcu_cpu_data *rdp = this_rdp();
    if (t->rcu_read_depth > 0 && rdp->core_wants_qs && rdp->qs_pending.b.qs_pending_normal &&
        !t->rcu_special.b.report_wanted && time_after(jiffies, rcu_state.gp_start + HZ))
        t->rcu_special.b.report_wanted = true;
}

void rcu_softirq_qs()
{
    rcu_qs();
    rcu_preempt_deferred_qs(current);
}

// The child's copy of the parent's blocked-list links would make it look
// queued on a leaf, and unlinking it later would corrupt the parent's list.
void rcu_copy_process(task_struct *p)
{
    p->rcu_read_depth = 0;
    p->rcu_special.s = 0;
    p->rcu_blocked_leaf = nullptr;
    INIT_LIST_HEAD(&p->rcu_blocked_entry);
}

void exit_rcu()
{
    task_struct *t = current;
    if (unlikely(task_queued_on_leaf(t))) {
        t->rcu_read_depth = 1;
        barrier();
        WRITE_ONCE(t->rcu_special.b.blocked, static_cast<u8>(true));
    } else if (unlikely(t->rcu_read_depth)) {
        t->rcu_read_depth = 1;
    } else {
        return;
    }
    __rcu_read_unlock();
    rcu_preempt_deferred_qs(current);
}

void rcu_print_task_stall_list(rcu_node *rnp, int max)
{
    if (!rnp->gp_tasks)
        return;
    pr_err("\tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level, rnp->cpu_lo,
           rnp->cpu_hi);
    int i = 0;
    for (list_head *e = rnp->gp_tasks; e != &rnp->blkd_tasks && i < max; e = e->next, i++)
        pr_cont(" P%d", container_of(e, &task_struct::rcu_blocked_entry)->pid);
    pr_cont("\n");
}
