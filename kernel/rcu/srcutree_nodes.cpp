// The big SRCU layout: a combining tree shaped like the RCU node tree, the
// funnel that carries grace-period requests up it, the fan-out that wakes
// exactly the CPUs with callbacks, and the conversion from the small layout
// spread over seven grace-period ends.

#include "srcutree.h"

#include "rcu.h"
#include "tree.h"

#include <kovra/jiffies.h>
#include <kovra/slab.h>

static_assert(SRCU_MAX_LEVELS >= RCU_MAX_LVLS + 1);

namespace {

// The one value a slot never records a grace period with.
bool srcu_invl_snp_seq(unsigned long s)
{
    return s == SRCU_SNP_INIT_SEQ;
}

void node_lock(srcu_combining_node *snp) KOVRA_NO_TSA { spin_lock(&snp->lock); }
void node_unlock(srcu_combining_node *snp) KOVRA_NO_TSA { spin_unlock(&snp->lock); }

bool rcu_is_leaf_level(const srcu_struct *ssp, const srcu_combining_node *snp)
{
    return snp >= ssp->level[rcu_num_lvls - 1];
}

// The spread of each level, from the leaves up, as the RCU tree has it.
void srcu_levelspread(int *spread)
{
    int ccur = static_cast<int>(nr_cpu_ids);
    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        const int cprv = ccur;
        ccur = nodes_per_level[i];
        spread[i] = (cprv + ccur - 1) / ccur;
    }
}

#define srcu_for_each_node_breadth_first(ssp, snp)                                            \
    for ((snp) = &(ssp)->node[0]; (snp) < &(ssp)->node[rcu_node_count]; (snp)++)

} // namespace

bool init_srcu_struct_nodes(srcu_struct *ssp, gfp_t gfp_flags)
{
    rcu_init_geometry();
    // kcalloc refuses a count whose size overflows.
    ssp->node = static_cast<srcu_combining_node *>(
        kcalloc(static_cast<size_t>(rcu_node_count), sizeof(srcu_combining_node), gfp_flags));
    if (!ssp->node)
        return false;

    ssp->level[0] = &ssp->node[0];
    for (int i = 1; i < rcu_num_lvls; i++)
        ssp->level[i] = ssp->level[i - 1] + nodes_per_level[i - 1];
    int levelspread[RCU_MAX_LVLS];
    srcu_levelspread(levelspread);

    srcu_combining_node *snp;
    srcu_combining_node *snp_first = nullptr;
    int level = 0;
    srcu_for_each_node_breadth_first(ssp, snp) {
        spin_lock_init(&snp->lock);
        for (int i = 0; i < 4; i++) {
            snp->srcu_have_cbs[i] = SRCU_SNP_INIT_SEQ;
            snp->srcu_data_have_cbs[i] = 0;
        }
        snp->srcu_gp_seq_needed_exp = SRCU_SNP_INIT_SEQ;
        snp->grplo = -1;
        snp->grphi = -1;
        if (snp == &ssp->node[0]) {
            snp->srcu_parent = nullptr; // the root
            continue;
        }
        if (snp == ssp->level[level + 1]) {
            level++;
            snp_first = snp;
        }
        snp->srcu_parent = ssp->level[level - 1] + (snp - snp_first) / levelspread[level - 1];
    }

    int cpu;
    for_each_possible_cpu(cpu) {
        srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        const int leaf = rcu_num_lvls - 1;
        sdp->mynode = ssp->level[leaf] + cpu / levelspread[leaf];
        for (snp = sdp->mynode; snp; snp = snp->srcu_parent) {
            if (snp->grplo < 0)
                snp->grplo = cpu;
            snp->grphi = cpu;
        }
        sdp->grpmask = 1UL << (cpu - sdp->mynode->grplo);
    }
    // Whoever sees the new state also sees the tree and the leaf links.
    __atomic_store_n(&ssp->srcu_size_state, static_cast<int>(SRCU_SIZE_WAIT_BARRIER), __ATOMIC_RELEASE);
    return true;
}

void srcu_transition_to_big(srcu_struct *ssp) KOVRA_NO_TSA
{
    if (srcu_size_state_acquire(ssp) != SRCU_SIZE_SMALL)
        return;
    spin_lock(&ssp->lock);
    if (ssp->srcu_size_state == SRCU_SIZE_SMALL)
        __atomic_store_n(&ssp->srcu_size_state, static_cast<int>(SRCU_SIZE_ALLOC), __ATOMIC_RELEASE);
    spin_unlock(&ssp->lock);
}

void srcu_advance_size_state(srcu_struct *ssp)
{
    const int ss_state = srcu_size_state_acquire(ssp);
    if (!ss_state || ss_state == SRCU_SIZE_BIG)
        return;
    if (ss_state == SRCU_SIZE_ALLOC) {
        // A failed allocation leaves ALLOC: the next grace-period end tries
        // again, and requests keep using the boot CPU's record meanwhile.
        (void)init_srcu_struct_nodes(ssp, GFP_KERNEL);
        return;
    }
    __atomic_store_n(&ssp->srcu_size_state, ss_state + 1, __ATOMIC_RELEASE);
}

void spin_lock_irqsave_ssp_contention(srcu_struct *ssp) KOVRA_NO_TSA
{
    if (spin_trylock(&ssp->lock))
        return;
    spin_lock(&ssp->lock);
    if (!SRCU_SIZING_IS_CONTEND() || ssp->srcu_size_state)
        return;
    const unsigned long j = jiffies;
    if (ssp->srcu_size_jiffies != j) {
        ssp->srcu_size_jiffies = j;
        ssp->srcu_n_lock_retries = 0;
    }
    if (++ssp->srcu_n_lock_retries <= static_cast<unsigned long>(small_contention_lim))
        return;
    __atomic_store_n(&ssp->srcu_size_state, static_cast<int>(SRCU_SIZE_ALLOC), __ATOMIC_RELEASE);
}

void spin_lock_irqsave_sdp_contention(srcu_data *sdp) KOVRA_NO_TSA
{
    if (spin_trylock(&sdp->lock))
        return;
    spin_lock_irqsave_ssp_contention(sdp->ssp);
    spin_unlock(&sdp->ssp->lock);
    spin_lock(&sdp->lock);
}

void srcu_funnel_exp_start(srcu_struct *ssp, srcu_combining_node *snp, unsigned long s) KOVRA_NO_TSA
{
    for (; snp; snp = snp->srcu_parent) {
        const unsigned long sgsne = READ_ONCE(snp->srcu_gp_seq_needed_exp);
        if (rcu_seq_done(&ssp->srcu_gp_seq, s) || (!srcu_invl_snp_seq(sgsne) && ULONG_CMP_GE(sgsne, s)))
            return;
        node_lock(snp);
        const unsigned long now = snp->srcu_gp_seq_needed_exp;
        if (!srcu_invl_snp_seq(now) && ULONG_CMP_GE(now, s)) {
            node_unlock(snp);
            return;
        }
        WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
        node_unlock(snp);
    }
    spin_lock_irqsave_ssp_contention(ssp);
    if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, s))
        WRITE_ONCE(ssp->srcu_gp_seq_needed_exp, s);
    spin_unlock(&ssp->lock);
}

// A slot at or beyond s stops the walk: an earlier request or a finished
// grace period already covers s.
bool srcu_funnel_gp_start_walk(srcu_struct *ssp, srcu_data *sdp, unsigned long s, bool do_norm) KOVRA_NO_TSA
{
    if (srcu_size_state_acquire(ssp) < SRCU_SIZE_WAIT_BARRIER || !sdp->mynode)
        return true;
    const int idx = rcu_seq_ctr(s) % 4;
    srcu_combining_node *snp_leaf = sdp->mynode;
    for (srcu_combining_node *snp = snp_leaf; snp; snp = snp->srcu_parent) {
        if (snp != snp_leaf && rcu_seq_done(&ssp->srcu_gp_seq, s))
            return false;
        node_lock(snp);
        const unsigned long snp_seq = snp->srcu_have_cbs[idx];
        if (!srcu_invl_snp_seq(snp_seq) && ULONG_CMP_GE(snp_seq, s)) {
            if (snp == snp_leaf && snp_seq == s)
                snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
            node_unlock(snp);
            if (snp == snp_leaf && snp_seq != s) {
                // A later grace period is already recorded: its end will not
                // look at this record for s, so run its callbacks now.
                srcu_schedule_cbs_sdp(sdp, do_norm ? 1 : 0);
                return false;
            }
            if (!do_norm)
                srcu_funnel_exp_start(ssp, snp, s);
            return false;
        }
        snp->srcu_have_cbs[idx] = s;
        if (snp == snp_leaf)
            snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
        const unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
        if (!do_norm && (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, s)))
            WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
        node_unlock(snp);
    }
    return true;
}

void srcu_gp_end_fanout(srcu_struct *ssp, unsigned long gpseq, unsigned long cbdelay) KOVRA_NO_TSA
{
    const int idx = rcu_seq_ctr(gpseq) % 4;
    const int ss_state = srcu_size_state_acquire(ssp);
    srcu_combining_node *snp;
    srcu_for_each_node_breadth_first(ssp, snp) {
        node_lock(snp);
        bool cbs = false;
        const bool last_lvl = rcu_is_leaf_level(ssp, snp);
        if (last_lvl)
            cbs = ss_state < SRCU_SIZE_BIG || snp->srcu_have_cbs[idx] == gpseq;
        // Ended: the slot no longer equals any future snapshot.
        WRITE_ONCE(snp->srcu_have_cbs[idx], (gpseq & ~RCU_SEQ_STATE_MASK) | 1);
        const unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
        if (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, gpseq))
            WRITE_ONCE(snp->srcu_gp_seq_needed_exp, gpseq);
        const unsigned long mask = ss_state < SRCU_SIZE_BIG ? ~0UL : snp->srcu_data_have_cbs[idx];
        snp->srcu_data_have_cbs[idx] = 0;
        node_unlock(snp);
        if (!cbs)
            continue;
        for (int cpu = snp->grplo; cpu >= 0 && cpu <= snp->grphi; cpu++) {
            if (!((mask >> (cpu - snp->grplo)) & 1))
                continue;
            if (!cpumask_test_cpu(cpu, cpu_possible_mask))
                continue;
            srcu_schedule_cbs_sdp(per_cpu_ptr(ssp->sda, cpu), cbdelay);
        }
    }
}
