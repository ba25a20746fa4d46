// Each CPU's side of tree RCU: queuing callbacks, catching up with grace
// periods, reporting its own quiescent states, the scheduling-clock hook
// and the per-CPU "rcuc" threads that invoke callbacks.

#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."

#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/jiffies.h>
#include <kovra/moduleparam.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/rcupdate_trace.h>
#include <kovra/softirq.h>

long blimit = 10;
long qhimark = 10000;
long qlowmark = 100;
long qovld = 20000;
// Computed at boot; negative until then: no overload tracking.
long qovld_calc = -1;
int rcu_divisor = 7;
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(qovld, long, 0444);
module_param(rcu_divisor, int, 0644);

namespace {

rcu_cpu_data *this_rdp()
{
    return __this_cpu_ptr(&rcu_data);
}

} // namespace

// ---- Callback grace-period bookkeeping ----

bool rcu_accelerate_cbs(rcu_node *rnp, rcu_cpu_data *rdp)
{
    if (!rcu_segcblist_pend_cbs(&rdp->callbacks))
        return false;
    const unsigned long seq = rcu_seq_snap(&rcu_state.gp_seq);
    if (rcu_segcblist_accelerate(&rdp->callbacks, seq))
        return rcu_start_this_gp(rnp, rdp, seq);
    return false;
}

// Interrupts are off; the leaf lock is taken only when the grace period
// the callbacks need has not been requested yet.
void rcu_accelerate_cbs_unlocked(rcu_node *rnp, rcu_cpu_data *rdp)
{
    const unsigned long seq = rcu_seq_snap(&rcu_state.gp_seq);
    if (!READ_ONCE(rdp->seq_wrapped) && rcu_seq_after_eq(rdp->gp_seq_needed, seq)) {
        (void)rcu_segcblist_accelerate(&rdp->callbacks, seq);
        return;
    }
    raw_spin_lock(&rnp->node_lock);
    const bool needwake = rcu_accelerate_cbs(rnp, rdp);
    raw_spin_unlock(&rnp->node_lock);
    if (needwake)
        rcu_gp_kthread_wake();
}

bool rcu_advance_cbs(rcu_node *rnp, rcu_cpu_data *rdp)
{
    if (!rcu_segcblist_pend_cbs(&rdp->callbacks))
        return false;
    rcu_segcblist_advance(&rdp->callbacks, rnp->gp_seq);
    return rcu_accelerate_cbs(rnp, rdp);
}

void check_cb_ovld_locked(rcu_cpu_data *rdp, rcu_node *rnp)
{
    if (qovld_calc <= 0)
        return;
    if (rcu_segcblist_n_cbs(&rdp->callbacks) >= qovld_calc)
        WRITE_ONCE(rnp->overload_mask, rnp->overload_mask | rdp->leaf_bit);
    else
        WRITE_ONCE(rnp->overload_mask, rnp->overload_mask & ~rdp->leaf_bit);
}

namespace {

void check_cb_ovld(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    rcu_node *rnp = rdp->leaf;
    if (qovld_calc <= 0 || (rcu_segcblist_n_cbs(&rdp->callbacks) >= qovld_calc) ==
                               !!(READ_ONCE(rnp->overload_mask) & rdp->leaf_bit))
        return;
    raw_spin_lock(&rnp->node_lock);
    check_cb_ovld_locked(rdp, rnp);
    raw_spin_unlock(&rnp->node_lock);
}

} // namespace

// ---- Catching up and reporting ----

bool __note_gp_changes(rcu_node *rnp, rcu_cpu_data *rdp)
{
    bool ret = false;
    const bool offloaded = rcu_segcblist_is_offloaded(&rdp->callbacks);
    if (rdp->gp_seq == rnp->gp_seq)
        return false;

    if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->seq_wrapped)) {
        if (!offloaded)
            ret = rcu_advance_cbs(rnp, rdp);
        rdp->core_wants_qs = false;
    } else {
        if (!offloaded)
            ret = rcu_accelerate_cbs(rnp, rdp);
        if (rdp->core_wants_qs)
            rdp->core_wants_qs = !!(rnp->qsmask & rdp->leaf_bit);
    }

    if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->seq_wrapped)) {
        const bool need_qs = !!(rnp->qsmask & rdp->leaf_bit);
        rdp->qs_pending.b.qs_pending_normal = need_qs;
        rdp->core_wants_qs = need_qs;
        rdp->gp_ticks = 0;
        WRITE_ONCE(rdp->last_resched_kick, jiffies);
    }
    rdp->gp_seq = rnp->gp_seq;
    if (rcu_seq_before(rdp->gp_seq_needed, rnp->gp_seq_needed) || READ_ONCE(rdp->seq_wrapped))
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    WRITE_ONCE(rdp->seq_wrapped, false);
    rcu_gpnum_ovf(rnp, rdp);
    return ret;
}

namespace {

// The leaf is only trylocked: the tick must never spin on a busy leaf.
void note_gp_changes(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_node *rnp = rdp->leaf;
    if ((rdp->gp_seq == READ_ONCE(rnp->gp_seq) && !READ_ONCE(rdp->seq_wrapped)) ||
        !raw_spin_trylock(&rnp->node_lock)) {
        local_irq_restore(flags);
        return;
    }
    const bool needwake = __note_gp_changes(rnp, rdp);
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    if (needwake)
        rcu_gp_kthread_wake();
}

} // namespace

void rcu_disable_urgency_upon_qs(rcu_cpu_data *rdp)
{
    WRITE_ONCE(rdp->qs_wanted_soon, false);
    WRITE_ONCE(rdp->heavy_qs_wanted, false);
}

void rcu_report_qs_rdp(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    rcu_node *rnp = rdp->leaf;
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    // A quiescent state noted before this grace period began does not count.
    if (rdp->qs_pending.b.qs_pending_normal || rdp->gp_seq != rnp->gp_seq ||
        READ_ONCE(rdp->seq_wrapped)) {
        rdp->qs_pending.b.qs_pending_normal = true;
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        return;
    }
    const unsigned long mask = rdp->leaf_bit;
    rdp->core_wants_qs = false;
    if (!(rnp->qsmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        return;
    }
    bool needwake = false;
    if (!rcu_segcblist_is_offloaded(&rdp->callbacks))
        needwake = rcu_accelerate_cbs(rnp, rdp);
    rcu_disable_urgency_upon_qs(rdp);
    rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
    if (needwake)
        rcu_gp_kthread_wake();
}

namespace {

void rcu_note_own_qs(rcu_cpu_data *rdp)
{
    note_gp_changes(rdp);
    if (!rdp->core_wants_qs || rdp->qs_pending.b.qs_pending_normal)
        return;
    rcu_report_qs_rdp(rdp);
}

} // namespace

// ---- The scheduling-clock hook ----

namespace {

// The tick interrupted the idle loop directly, not a nested interrupt.
bool rcu_is_cpu_rrupt_from_idle()
{
    return is_idle_task(current) &&
           (static_cast<unsigned long>(preempt_count()) & (HARDIRQ_MASK | NMI_MASK)) <= HARDIRQ_OFFSET;
}

bool rcu_pending()
{
    rcu_cpu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->leaf;
    check_cpu_stall(rdp);
    if (rdp->core_wants_qs && !rdp->qs_pending.b.qs_pending_normal && rcu_gp_in_progress())
        return true;
    if (!rcu_segcblist_is_offloaded(&rdp->callbacks) && rcu_segcblist_ready_cbs(&rdp->callbacks))
        return true;
    if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->callbacks) &&
        !rcu_segcblist_is_offloaded(&rdp->callbacks) &&
        !rcu_segcblist_restempty(&rdp->callbacks, SEG_NEXT_READY))
        return true;
    if (READ_ONCE(rnp->gp_seq) != rdp->gp_seq || READ_ONCE(rdp->seq_wrapped))
        return true;
    return false;
}

} // namespace

void rcu_sched_clock_irq(int user)
{
    rcu_cpu_data *rdp = this_rdp();
    rdp->gp_ticks++;
    if (smp_load_acquire(&rdp->qs_wanted_soon)) {
        if (!rcu_is_cpu_rrupt_from_idle() && !user) {
            set_tsk_thread_flag(current, TIF_NEED_RESCHED);
            set_preempt_need_resched();
        }
        WRITE_ONCE(rdp->qs_wanted_soon, false);
    }
    rcu_flavor_sched_clock_irq(user);
    // User mode and idle are quiescent for the tasks flavour too.
    if (user || is_idle_task(current))
        rcu_tasks_qs(current, false);
    if (rcu_pending())
        invoke_rcu_core();
}

bool rcu_needs_cpu()
{
    const rcu_segcblist *l = &this_rdp()->callbacks;
    return !rcu_segcblist_empty(l) && !rcu_segcblist_is_offloaded(l);
}

// ---- Queuing callbacks ----

void invoke_rcu_core()
{
    if (!cpu_is_online(static_cast<int>(smp_processor_id())))
        return;
    unsigned long flags;
    local_irq_save(flags);
    rcu_cpu_data *rdp = this_rdp();
    WRITE_ONCE(rdp->core_has_work, 1);
    task_struct *t = rdp->core_thread;
    // A yielding thread is left to finish its pause unless the CPU is idle.
    if (t && t != current && (rdp->core_thread_status != RCU_KTHREAD_YIELDING || is_idle_task(current)))
        wake_up_process(t);
    local_irq_restore(flags);
}

namespace {

void __call_rcu_core(rcu_cpu_data *rdp, rcu_callback *head, unsigned long flags)
{
    if (!rcu_watching_this_cpu())
        invoke_rcu_core();
    // Interrupts off at the call, or an offline CPU: nothing heavier here.
    if (arch_irqs_disabled_flags(flags) || !cpu_is_online(static_cast<int>(smp_processor_id())))
        return;

    const long n = rcu_segcblist_n_cbs(&rdp->callbacks);
    if (n <= rdp->qlen_at_force + qhimark)
        return;
    note_gp_changes(rdp);
    if (!rcu_gp_in_progress()) {
        rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
    } else {
        rdp->batch_limit = DEFAULT_MAX_RCU_BLIMIT;
        if (READ_ONCE(rcu_state.fqs_count) == rdp->force_count_snap &&
            rcu_segcblist_first_pend_cb(&rdp->callbacks) != head)
            rcu_force_quiescent_state();
        rdp->force_count_snap = READ_ONCE(rcu_state.fqs_count);
        rdp->qlen_at_force = rcu_segcblist_n_cbs(&rdp->callbacks);
    }
}

} // namespace

void call_rcu(rcu_callback *rhp, void (*func)(rcu_callback *head))
{
    WARN_ON_ONCE(reinterpret_cast<unsigned long>(rhp) & (sizeof(void *) - 1));
    if (WARN_ON_ONCE(!func))
        return;
    rhp->next = nullptr;
    rhp->func = func;

    unsigned long flags;
    local_irq_save(flags);
    rcu_cpu_data *rdp = this_rdp();
    if (!rcu_segcblist_is_enabled(&rdp->callbacks)) {
        // Only before RCU initialisation; later, a call from an offline CPU.
        WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
        if (rcu_segcblist_empty(&rdp->callbacks))
            rcu_segcblist_init(&rdp->callbacks);
    }
    if (rdp->leaf)
        check_cb_ovld(rdp);
    // An offloaded list is its threads' business: queue and wake them.
    if (rdp->leaf && rcu_nocb_enqueue(rdp, rhp, flags)) {
        local_irq_restore(flags);
        return;
    }
    rcu_segcblist_enqueue(&rdp->callbacks, rhp);
    if (rdp->leaf)
        __call_rcu_core(rdp, rhp, flags);
    local_irq_restore(flags);
}

// ---- Invoking callbacks ----

namespace {

void rcu_do_batch(rcu_cpu_data *rdp)
{
    if (!rcu_segcblist_ready_cbs(&rdp->callbacks))
        return;

    // While a switch of offloading is under way the callback thread may
    // work on the same list: take its lock then.
    unsigned long flags = rcu_nocb_lock_irqsave(rdp);
    WARN_ON_ONCE(!cpu_is_online(rdp->cpu));
    rcu_cblist done;
    rcu_cblist_init(&done);
    rcu_segcblist_extract_done_cbs(&rdp->callbacks, &done);
    rcu_nocb_unlock_irqrestore(rdp, flags);

    // In this thread every ready callback runs; the batch limit only
    // matters to softirq-context invocation, which this kernel never uses.
    long count = 0;
    for (rcu_callback *rhp = rcu_cblist_dequeue(&done); rhp; rhp = rcu_cblist_dequeue(&done)) {
        count++;
        void (*f)(rcu_callback *) = rhp->func;
        WRITE_ONCE(rhp->func, nullptr);
        if (f)
            f(rhp);
        else
            pr_err("callback %p queued without a function, skipped\n", static_cast<void *>(rhp));
        local_bh_enable();
        local_bh_disable();
    }

    flags = rcu_nocb_lock_irqsave(rdp);
    rdp->invoked_total += static_cast<unsigned long>(count);
    rcu_segcblist_insert_done_cbs(&rdp->callbacks, &done);
    rcu_segcblist_add_len(&rdp->callbacks, -count);

    const long n = rcu_segcblist_n_cbs(&rdp->callbacks);
    if (rdp->batch_limit >= DEFAULT_MAX_RCU_BLIMIT && n <= qlowmark)
        rdp->batch_limit = blimit;
    if (n == 0 && rdp->qlen_at_force != 0) {
        rdp->qlen_at_force = 0;
        rdp->force_count_snap = READ_ONCE(rcu_state.fqs_count);
    } else if (n < rdp->qlen_at_force - qhimark) {
        rdp->qlen_at_force = n;
    }
    const bool empty = rcu_segcblist_empty(&rdp->callbacks);
    WARN_ON_ONCE(n == 0 && !empty);
    WARN_ON_ONCE(n == 0 && rcu_segcblist_n_segment_cbs(&rdp->callbacks) != 0);
    WARN_ON_ONCE(!empty && rcu_segcblist_n_segment_cbs(&rdp->callbacks) == 0);
    rcu_nocb_unlock_irqrestore(rdp, flags);
}

// Runs in the CPU's rcuc thread with bottom halves disabled.
void rcu_core()
{
    rcu_cpu_data *rdp = this_rdp();
    const bool do_batch = !rcu_segcblist_completely_offloaded(&rdp->callbacks);
    if (!cpu_is_online(rdp->cpu))
        return;
    WARN_ON_ONCE(!rdp->ever_online);

    if (!(preempt_count() & PREEMPT_MASK)) {
        rcu_preempt_deferred_qs(current);
    } else if (rcu_preempt_need_deferred_qs(current)) {
        set_tsk_thread_flag(current, TIF_NEED_RESCHED);
        set_preempt_need_resched();
    }

    rcu_note_own_qs(rdp);

    // Callbacks nobody has asked a grace period for yet.
    if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->callbacks) && do_batch) {
        const unsigned long flags = rcu_nocb_lock_irqsave(rdp);
        if (!rcu_segcblist_restempty(&rdp->callbacks, SEG_NEXT_READY))
            rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
        rcu_nocb_unlock_irqrestore(rdp, flags);
    }

    if (do_batch && rcu_segcblist_ready_cbs(&rdp->callbacks) && READ_ONCE(rcu_threads_spawned)) {
        rcu_do_batch(rdp);
        if (rcu_segcblist_ready_cbs(&rdp->callbacks))
            invoke_rcu_core();
    }
    // A wake-up of the offload threads deferred by a caller that could
    // not do it.
    rcu_nocb_flush_deferred_wakeup();
}

// ---- The per-CPU "rcuc" threads ----

bool rcu_cpu_kthread_should_run(unsigned int cpu)
{
    return READ_ONCE(per_cpu(rcu_data, cpu).core_has_work);
}

void rcu_cpu_kthread_setup(unsigned int cpu)
{
    WRITE_ONCE(per_cpu(rcu_data, cpu).core_activity, jiffies);
}

void rcu_cpu_kthread(unsigned int cpu)
{
    rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    for (int spincnt = 0; spincnt < 10; spincnt++) {
        WRITE_ONCE(rdp->core_activity, jiffies);
        local_bh_disable();
        rdp->core_thread_status = RCU_KTHREAD_RUNNING;
        local_irq_disable();
        const char work = rdp->core_has_work;
        rdp->core_has_work = 0;
        local_irq_enable();
        if (work)
            rcu_core();
        local_bh_enable();
        if (!READ_ONCE(rdp->core_has_work)) {
            rdp->core_thread_status = RCU_KTHREAD_WAITING;
            return;
        }
    }
    // Ten busy rounds in a row: let the other tasks of this CPU run.
    rdp->core_thread_status = RCU_KTHREAD_YIELDING;
    __set_current_state(TASK_IDLE);
    schedule_timeout(2);
    rdp->core_thread_status = RCU_KTHREAD_WAITING;
    WRITE_ONCE(rdp->core_activity, jiffies);
}

// The per-CPU thread body: sleep until there is work, then run it.
int rcu_cpu_kthread_loop(void *arg)
{
    const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
    rcu_cpu_kthread_setup(cpu);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        preempt_disable();
        if (!rcu_cpu_kthread_should_run(cpu)) {
            preempt_enable_no_resched();
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            rcu_cpu_kthread(cpu);
        }
    }
    return 0;
}

} // namespace

void rcu_spawn_core_kthreads()
{
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(rcu_data, cpu).core_has_work = 0;
    for_each_online_cpu(cpu) {
        if (rcu_spawn_cpu_core_kthread(static_cast<unsigned int>(cpu)))
            return;
    }
}

// Also the CPU-online step for CPUs started after the threads were spawned.
int rcu_spawn_cpu_core_kthread(unsigned int cpu)
{
    rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    if (rdp->core_thread || !READ_ONCE(rcu_threads_spawned))
        return 0;
    task_struct *t = kthread_create_on_node(rcu_cpu_kthread_loop, reinterpret_cast<void *>(static_cast<unsigned long>(cpu)),
                                            -1, "rcuc/%u", cpu);
    if (WARN_ONCE(IS_ERR(t), "%s: Could not start rcuc kthread, OOM is now expected behavior\n",
                  "rcu_spawn_core_kthreads"))
        return static_cast<int>(PTR_ERR(t));
    kthread_bind(t, cpu);
    WRITE_ONCE(rdp->core_thread, t);
    wake_up_process(t);
    return 0;
}
