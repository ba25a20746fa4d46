// The combining tree: its shape for the CPUs present, the funnel that
// carries grace-period requests up to the root, and the reports that carry
// quiescent states up the same way.

#define pr_fmt(fmt) "rcu: " fmt

#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/panic.h>
#include <kovra/printk.h>

// The counter starts 300 grace periods short of its wrap.
struct rcu_state rcu_state = {
    .gp_seq = static_cast<unsigned long>(-300L) << RCU_SEQ_CTR_SHIFT,
    .name = "rcu_preempt",
    .abbreviation = 'p',
};

int rcu_num_lvls = RCU_MAX_LVLS;
int rcu_node_count = NUM_RCU_NODES;
int nodes_per_level[RCU_MAX_LVLS] = {1, NUM_RCU_NODES - 1};
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
bool rcu_fanout_exact;
bool dump_tree;

unsigned long jiffies_till_first_fqs = RCU_JIFFIES_UNSET;
unsigned long jiffies_till_next_fqs = RCU_JIFFIES_UNSET;
unsigned long jiffies_till_sched_qs = RCU_JIFFIES_UNSET;
unsigned long jiffies_to_sched_qs;

namespace {

unsigned int geometry_cpus;
bool geometry_done;

// One extra jiffy of forcing delay per 256 CPUs.
constexpr unsigned long RCU_JIFFIES_FQS_DIV = 256;

} // namespace

// At least one tenth of a second, plus the per-256-CPU term.
void adjust_jiffies_till_sched_qs()
{
    if (jiffies_till_sched_qs != RCU_JIFFIES_UNSET) {
        WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
        return;
    }
    unsigned long j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
    const unsigned long floor = HZ / 10 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
    if (j < floor)
        j = floor;
    pr_info("RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n",
            static_cast<long>(j));
    WRITE_ONCE(jiffies_to_sched_qs, j);
}

void rcu_init_geometry()
{
    if (geometry_done) {
        WARN_ON_ONCE(geometry_cpus != nr_cpu_ids);
        return;
    }
    geometry_cpus = nr_cpu_ids;
    geometry_done = true;

    const unsigned long d = 1 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
    if (jiffies_till_first_fqs == RCU_JIFFIES_UNSET)
        jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == RCU_JIFFIES_UNSET)
        jiffies_till_next_fqs = d;
    adjust_jiffies_till_sched_qs();

    if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == RCU_MAX_CPUS)
        return;
    pr_info("Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf,
            nr_cpu_ids);
    if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > 64) {
        rcu_fanout_leaf = RCU_FANOUT_LEAF;
        WARN_ON(1);
        return;
    }
    const int capacity[RCU_MAX_LVLS] = {rcu_fanout_leaf, rcu_fanout_leaf * RCU_FANOUT};
    if (nr_cpu_ids > static_cast<unsigned int>(capacity[RCU_MAX_LVLS - 1])) {
        rcu_fanout_leaf = RCU_FANOUT_LEAF;
        WARN_ON(1);
        return;
    }
    rcu_num_lvls = nr_cpu_ids <= static_cast<unsigned int>(capacity[0]) ? 1 : 2;
    rcu_node_count = 0;
    for (int i = 0; i < rcu_num_lvls; i++) {
        const int cap = capacity[rcu_num_lvls - 1 - i];
        nodes_per_level[i] = static_cast<int>(DIV_ROUND_UP(nr_cpu_ids, static_cast<unsigned int>(cap)));
        rcu_node_count += nodes_per_level[i];
    }
}

namespace {

void rcu_init_levelspread(int *spread)
{
    if (rcu_fanout_exact) {
        spread[rcu_num_lvls - 1] = rcu_fanout_leaf;
        for (int i = rcu_num_lvls - 2; i >= 0; i--)
            spread[i] = RCU_FANOUT;
        return;
    }
    int ccur = static_cast<int>(nr_cpu_ids);
    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        const int cprv = ccur;
        ccur = nodes_per_level[i];
        spread[i] = (cprv + ccur - 1) / ccur;
    }
}

void rcu_dump_rcu_node_tree()
{
    pr_info("rcu_node tree layout dump\n");
    pr_info(" ");
    int level = 0;
    rcu_for_each_node_breadth_first(rnp) {
        if (rnp->level != level) {
            pr_cont("\n");
            pr_info(" ");
            level = rnp->level;
        }
        pr_cont("%d:%d ^%d  ", rnp->cpu_lo, rnp->cpu_hi, rnp->parent_slot);
    }
    pr_cont("\n");
}

} // namespace

void rcu_init_one()
{
    if (rcu_num_lvls <= 0 || rcu_num_lvls > RCU_MAX_LVLS)
        panic("rcu_init_one: rcu_num_lvls out of range");

    rcu_state.level_first[0] = &rcu_state.nodes[0];
    for (int i = 1; i < rcu_num_lvls; i++)
        rcu_state.level_first[i] = rcu_state.level_first[i - 1] + nodes_per_level[i - 1];

    int spread[RCU_MAX_LVLS];
    rcu_init_levelspread(spread);

    int cpustride = 1;
    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        cpustride *= spread[i];
        rcu_node *rnp = rcu_state.level_first[i];
        for (int j = 0; j < nodes_per_level[i]; j++, rnp++) {
            raw_spin_lock_init(&rnp->node_lock);
            raw_spin_lock_init(&rnp->force_lock);
            rnp->gp_seq = rcu_state.gp_seq;
            rnp->gp_seq_needed = rcu_state.gp_seq;
            rnp->completedqs = rcu_state.gp_seq;
            rnp->qsmask = 0;
            rnp->qsmaskinit = 0;
            rnp->cpu_lo = j * cpustride;
            rnp->cpu_hi = (j + 1) * cpustride - 1;
            if (rnp->cpu_hi >= static_cast<int>(nr_cpu_ids))
                rnp->cpu_hi = static_cast<int>(nr_cpu_ids) - 1;
            if (i == 0) {
                rnp->parent_slot = 0;
                rnp->parent_bit = 0;
                rnp->parent = nullptr;
            } else {
                rnp->parent_slot = static_cast<u8>(j % spread[i - 1]);
                rnp->parent_bit = 1UL << rnp->parent_slot;
                rnp->parent = rcu_state.level_first[i - 1] + j / spread[i - 1];
            }
            rnp->level = static_cast<u8>(i);
            rnp->offline_waits_readers = false;
            INIT_LIST_HEAD(&rnp->blkd_tasks);
            rnp->gp_tasks = nullptr;
            rnp->exp_tasks = nullptr;
            rnp->boost_tasks = nullptr;
        }
    }
    if (dump_tree)
        rcu_dump_rcu_node_tree();
}

// The leaf lock stays held throughout; nodes above it are locked one at a
// time and the root stays locked to the end.
bool rcu_start_this_gp(rcu_node *leaf, rcu_cpu_data *rdp, unsigned long seq) KOVRA_NO_TSA
{
    bool ret = false;
    rcu_node *rnp = leaf;
    for (;; rnp = rnp->parent) {
        if (rnp != leaf)
            raw_spin_lock(&rnp->node_lock);
        // Already requested here, or the grace period has already started.
        if (rcu_seq_after_eq(rnp->gp_seq_needed, seq) ||
            rcu_seq_before((seq - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(rnp->gp_seq)) ||
            (rnp != leaf && rcu_seq_state(READ_ONCE(rnp->gp_seq))))
            goto unlock_out;
        WRITE_ONCE(rnp->gp_seq_needed, seq);
        // A grace period runs here: its cleanup will see the mark.
        if (rcu_seq_state(READ_ONCE(rnp->gp_seq)))
            goto unlock_out;
        if (rnp != leaf && rnp->parent)
            raw_spin_unlock(&rnp->node_lock);
        if (!rnp->parent)
            break;
    }

    if (rcu_gp_in_progress())
        goto unlock_out;
    WRITE_ONCE(rcu_state.gp_flags, static_cast<u16>(rcu_state.gp_flags | RCU_GPF_START));
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    // Before the thread exists it finds the flag when it first runs.
    if (!smp_load_acquire(&rcu_state.gp_thread))
        goto unlock_out;
    ret = true;

unlock_out:
    if (rcu_seq_before(seq, rnp->gp_seq_needed)) {
        WRITE_ONCE(leaf->gp_seq_needed, rnp->gp_seq_needed);
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    }
    if (rnp != leaf)
        raw_spin_unlock(&rnp->node_lock);
    return ret;
}

void rcu_report_qs_rsp(unsigned long flags) KOVRA_NO_TSA
{
    WARN_ON_ONCE(!rcu_gp_in_progress());
    WRITE_ONCE(rcu_state.gp_flags, static_cast<u16>(READ_ONCE(rcu_state.gp_flags) | RCU_GPF_FORCE));
    raw_spin_unlock_irqrestore(&rcu_get_root()->node_lock, flags);
    rcu_gp_kthread_wake();
}

void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gp_seq,
                       unsigned long flags) KOVRA_NO_TSA
{
    unsigned long oldmask = 0;
    for (;;) {
        // A report for another grace period, or one already made.
        if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gp_seq) {
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            return;
        }
        WARN_ON_ONCE(oldmask);
        WARN_ON_ONCE(!rcu_is_leaf_node(rnp) && rcu_preempt_blocked_readers_cgp(rnp));
        WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
        if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
            raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
            return;
        }
        rnp->completedqs = rnp->gp_seq;
        mask = rnp->parent_bit;
        if (!rnp->parent)
            break;
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        rcu_node *child = rnp;
        rnp = rnp->parent;
        flags = raw_spin_lock_irqsave(&rnp->node_lock);
        oldmask = READ_ONCE(child->qsmask);
    }
    rcu_report_qs_rsp(flags);
}

void rcu_report_leaf_unblocked(rcu_node *rnp, unsigned long flags) KOVRA_NO_TSA
{
    if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)) || rnp->qsmask != 0) {
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        return;
    }
    rnp->completedqs = rnp->gp_seq;
    rcu_node *parent = rnp->parent;
    if (!parent) {
        rcu_report_qs_rsp(flags);
        return;
    }
    const unsigned long gps = rnp->gp_seq;
    const unsigned long mask = rnp->parent_bit;
    raw_spin_unlock(&rnp->node_lock);
    raw_spin_lock(&parent->node_lock);
    rcu_report_qs_rnp(mask, parent, gps, flags);
}

// A leaf gained its first CPU: make its ancestors expect it.
void rcu_init_new_rnp(rcu_node *leaf) KOVRA_NO_TSA
{
    WARN_ON_ONCE(leaf->offline_waits_readers);
    rcu_node *rnp = leaf;
    for (;;) {
        const unsigned long mask = rnp->parent_bit;
        rnp = rnp->parent;
        if (!rnp)
            return;
        raw_spin_lock(&rnp->node_lock);
        const unsigned long oldmask = rnp->qsmaskinit;
        rnp->qsmaskinit |= mask;
        raw_spin_unlock(&rnp->node_lock);
        if (oldmask)
            return;
    }
}

// A leaf lost its last CPU and has no readers left: its ancestors stop
// waiting for it.
void rcu_cleanup_dead_rnp(rcu_node *leaf) KOVRA_NO_TSA
{
    if (WARN_ON_ONCE(leaf->qsmaskinit) || WARN_ON_ONCE(rcu_preempt_has_tasks(leaf)))
        return;
    rcu_node *rnp = leaf;
    for (;;) {
        const unsigned long mask = rnp->parent_bit;
        rnp = rnp->parent;
        if (!rnp)
            return;
        raw_spin_lock(&rnp->node_lock);
        rnp->qsmaskinit &= ~mask;
        WARN_ON_ONCE(rnp->qsmask);
        if (rnp->qsmaskinit) {
            raw_spin_unlock(&rnp->node_lock);
            return;
        }
        raw_spin_unlock(&rnp->node_lock);
    }
}
