// Waiting for grace periods: synchronize_rcu, rcu_barrier and the polled
// cookies.

#define pr_fmt(fmt) "rcu: " fmt

#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/jiffies.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>

namespace {

bool rcu_init_invoked()
{
    return READ_ONCE(rcu_state.ncpus) != 0;
}

} // namespace

// Boot-time grace periods touch the polled counter before the tree exists,
// so the root lock is taken only once RCU is initialised.
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap) KOVRA_NO_TSA
{
    rcu_node *root = rcu_get_root();
    const bool locked = rcu_init_invoked();
    unsigned long flags = 0;
    if (locked)
        flags = raw_spin_lock_irqsave(&root->node_lock);
    if (!rcu_seq_state(rcu_state.gp_seq_polled))
        rcu_seq_start(&rcu_state.gp_seq_polled);
    *snap = rcu_state.gp_seq_polled;
    if (locked)
        raw_spin_unlock_irqrestore(&root->node_lock, flags);
}

void rcu_poll_gp_seq_end_unlocked(unsigned long *snap) KOVRA_NO_TSA
{
    rcu_node *root = rcu_get_root();
    const bool locked = rcu_init_invoked();
    unsigned long flags = 0;
    if (locked)
        flags = raw_spin_lock_irqsave(&root->node_lock);
    if (*snap && *snap == rcu_state.gp_seq_polled) {
        rcu_seq_end(&rcu_state.gp_seq_polled);
        rcu_state.polled_snap = 0;
        rcu_state.polled_exp_snap = 0;
    } else {
        *snap = 0;
    }
    if (locked)
        raw_spin_unlock_irqrestore(&root->node_lock, flags);
}

namespace {

struct gp_wait_record {
    rcu_callback head;
    completion done;
};

void wakeme_after_rcu(rcu_callback *head)
{
    complete(&container_of(head, &gp_wait_record::head)->done);
}

} // namespace

void synchronize_rcu()
{
    // A single task and no scheduler yet: no reader can be running, so the
    // grace period is over as soon as it is recorded.
    if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
        rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_snap);
        rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_snap);
        WARN_ON(num_online_cpus() > 1);
        unsigned long flags;
        local_irq_save(flags);
        rcu_state.gp_seq += 1UL << RCU_SEQ_CTR_SHIFT;
        for (rcu_node *rnp = __this_cpu_ptr(&rcu_data)->leaf; rnp; rnp = rnp->parent) {
            rnp->gp_seq = rcu_state.gp_seq;
            rnp->gp_seq_needed = rcu_state.gp_seq;
        }
        local_irq_restore(flags);
        return;
    }
    if (rcu_gp_is_expedited()) {
        synchronize_rcu_expedited();
        return;
    }
    synchronize_rcu_normal();
}

void synchronize_rcu_normal()
{
    gp_wait_record rec;
    init_completion(&rec.done);
    call_rcu(&rec.head, wakeme_after_rcu);
    wait_for_completion(&rec.done);
}

unsigned long get_completed_synchronize_rcu()
{
    return RCU_GET_STATE_COMPLETED;
}

unsigned long get_state_synchronize_rcu()
{
    smp_mb();
    return rcu_seq_snap(&rcu_state.gp_seq_polled);
}

bool poll_state_synchronize_rcu(unsigned long cookie)
{
    if (cookie == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.gp_seq_polled, cookie)) {
        smp_mb();
        return true;
    }
    return false;
}

unsigned long start_poll_synchronize_rcu()
{
    const unsigned long cookie = get_state_synchronize_rcu();
    unsigned long flags;
    local_irq_save(flags);
    rcu_cpu_data *rdp = __this_cpu_ptr(&rcu_data);
    rcu_node *rnp = rdp->leaf;
    bool needwake = false;
    if (rnp) {
        raw_spin_lock(&rnp->node_lock);
        needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
        raw_spin_unlock(&rnp->node_lock);
    }
    local_irq_restore(flags);
    if (needwake)
        rcu_gp_kthread_wake();
    return cookie;
}

void cond_synchronize_rcu(unsigned long cookie)
{
    if (!poll_state_synchronize_rcu(cookie))
        synchronize_rcu();
}

// ---- rcu_barrier ----

namespace {

void rcu_barrier_callback(rcu_callback *)
{
    if (atomic_dec_and_test(&rcu_state.barrier_pending))
        complete(&rcu_state.barrier_done);
}

// Queue the CPU's barrier callback behind everything it has queued, once
// per barrier.
void rcu_barrier_entrain(rcu_cpu_data *rdp)
{
    const unsigned long gseq = READ_ONCE(rcu_state.barrier_seq);
    const unsigned long lseq = READ_ONCE(rdp->barrier_snap);
    if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
        return;
    rdp->barrier_callback.func = rcu_barrier_callback;
    if (rcu_segcblist_entrain(&rdp->callbacks, &rdp->barrier_callback))
        atomic_inc(&rcu_state.barrier_pending);
    smp_store_release(&rdp->barrier_snap, gseq);
}

void rcu_barrier_handler(void *info) KOVRA_NO_TSA
{
    rcu_cpu_data *rdp = static_cast<rcu_cpu_data *>(info);
    raw_spin_lock(&rcu_state.barrier_snap_lock);
    // An offloaded list is shared with its threads.
    const bool offloaded = rcu_segcblist_is_offloaded(&rdp->callbacks);
    if (offloaded) {
        raw_spin_lock(&rdp->offload_lock);
        // Bypassed callbacks are counted but not yet in the list: the
        // barrier callback must go behind them.
        WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, jiffies));
    }
    rcu_barrier_entrain(rdp);
    if (offloaded)
        raw_spin_unlock(&rdp->offload_lock);
    raw_spin_unlock(&rcu_state.barrier_snap_lock);
    if (offloaded)
        rcu_nocb_barrier_kick(rdp);
}

} // namespace

void rcu_barrier() KOVRA_NO_TSA
{
    const unsigned long s = rcu_seq_snap(&rcu_state.barrier_seq);
    mutex_lock(&rcu_state.barrier_serialize);
    if (rcu_seq_done(&rcu_state.barrier_seq, s)) {
        smp_mb();
        mutex_unlock(&rcu_state.barrier_serialize);
        return;
    }

    unsigned long flags = raw_spin_lock_irqsave(&rcu_state.barrier_snap_lock);
    rcu_seq_start(&rcu_state.barrier_seq);
    const unsigned long gseq = rcu_state.barrier_seq;
    reinit_completion(&rcu_state.barrier_done);
    // Two extra counts so that callbacks running meanwhile cannot finish
    // the barrier before every CPU has been visited.
    atomic_set(&rcu_state.barrier_pending, 2);
    raw_spin_unlock_irqrestore(&rcu_state.barrier_snap_lock, flags);

    int cpu;
    for_each_possible_cpu(cpu) {
        rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    retry:
        if (smp_load_acquire(&rdp->barrier_snap) == gseq)
            continue;
        flags = raw_spin_lock_irqsave(&rcu_state.barrier_snap_lock);
        if (!rcu_segcblist_n_cbs(&rdp->callbacks)) {
            WRITE_ONCE(rdp->barrier_snap, gseq);
            raw_spin_unlock_irqrestore(&rcu_state.barrier_snap_lock, flags);
            continue;
        }
        if (!rdp->leaf || !(rdp->leaf_bit & READ_ONCE(rdp->leaf->qsmaskinitnext))) {
            if (rcu_segcblist_is_offloaded(&rdp->callbacks)) {
                raw_spin_lock(&rdp->offload_lock);
                WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, jiffies));
                raw_spin_unlock(&rdp->offload_lock);
            }
            rcu_barrier_entrain(rdp);
            WARN_ON_ONCE(READ_ONCE(rdp->barrier_snap) != gseq);
            raw_spin_unlock_irqrestore(&rcu_state.barrier_snap_lock, flags);
            continue;
        }
        raw_spin_unlock_irqrestore(&rcu_state.barrier_snap_lock, flags);
        preempt_disable();
        int ret;
        if (static_cast<unsigned int>(cpu) == smp_processor_id()) {
            local_irq_save(flags);
            rcu_barrier_handler(rdp);
            local_irq_restore(flags);
            ret = 0;
        } else {
            ret = smp_call_function_single(cpu, rcu_barrier_handler, rdp, 1);
        }
        preempt_enable();
        if (ret) {
            __set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(1);
            goto retry;
        }
        WARN_ON_ONCE(READ_ONCE(rdp->barrier_snap) != gseq);
    }

    if (atomic_sub_return(2, &rcu_state.barrier_pending) == 0)
        complete(&rcu_state.barrier_done);
    wait_for_completion(&rcu_state.barrier_done);

    rcu_seq_end(&rcu_state.barrier_seq);
    const unsigned long end = READ_ONCE(rcu_state.barrier_seq);
    for_each_possible_cpu(cpu)
        WRITE_ONCE(per_cpu(rcu_data, cpu).barrier_snap, end);
    mutex_unlock(&rcu_state.barrier_serialize);
}
