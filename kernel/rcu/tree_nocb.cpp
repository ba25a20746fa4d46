// Callback offloading: on CPUs named by "rcu_nocbs=", callbacks are not
// advanced or invoked by the CPU's own core processing. A grouping thread
// "rcuog/N" advances the lists of its group and waits for their grace
// periods; a per-CPU thread "rcuo<flavour>/N" invokes the ready callbacks.

#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."

#include "nocb_bypass.h"
#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/moduleparam.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/signal.h>
#include <kovra/smp.h>
#include <kovra/sched_api.h>
#include <kovra/softirq.h>
#include <kovra/vsprintf.h>

bool rcu_nocb_poll;
int rcu_nocb_gp_stride = -1;
module_param(rcu_nocb_gp_stride, int, 0444);
// Direct enqueues per jiffy before call_rcu floods go to the bypass: 16
// per millisecond.
int nocb_nobypass_lim_per_jiffy = 16 * 1000 / HZ;
module_param(nocb_nobypass_lim_per_jiffy, int, 0);

namespace {

cpumask offload_cpu_mask;

int rcu_nocb_setup(char *str)
{
    if (*str == '=') {
        if (cpulist_parse(str + 1, &offload_cpu_mask)) {
            pr_warn("rcu_nocbs= bad CPU range, all CPUs set\n");
            cpumask_setall(&offload_cpu_mask);
        }
    }
    rcu_state.offload_configured = true;
    return 1;
}

int parse_rcu_nocb_poll(char *)
{
    rcu_nocb_poll = true;
    return 1;
}

void nocb_spawn_failed(rcu_cpu_data *rdp);

bool cpu_is_offloaded(const rcu_cpu_data *rdp)
{
    return rcu_segcblist_is_offloaded(&rdp->callbacks);
}

void segcblist_set_flags(rcu_segcblist *l, u8 f)
{
    WRITE_ONCE(l->flags, static_cast<u8>(l->flags | f));
}

void segcblist_clear_flags(rcu_segcblist *l, u8 f)
{
    WRITE_ONCE(l->flags, static_cast<u8>(l->flags & ~f));
}

// ---- Waking the group thread ----

void wake_nocb_gp(rcu_cpu_data *rdp, bool force) KOVRA_NO_TSA
{
    rcu_cpu_data *leader = rdp->group_leader;
    unsigned long flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
    task_struct *t = leader->offload_gp_thread;
    if (!t) {
        raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
        return;
    }
    WRITE_ONCE(leader->deferred_wake_level, RCU_NOCB_WAKE_NOT);
    timer_delete(&leader->deferred_wake_timer);
    const bool wake = force || READ_ONCE(leader->gp_thread_asleep);
    if (wake)
        WRITE_ONCE(leader->gp_thread_asleep, false);
    raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
    if (wake)
        swake_up_one(&leader->nocb_gp_wq);
}

// Waking from here could take scheduler locks the caller already holds:
// let a timer (or the next safe point) do it. A bypass always waits two
// jiffies from its latest sighting, so that a flood keeps batching.
void wake_nocb_gp_defer(rcu_cpu_data *rdp, int level) KOVRA_NO_TSA
{
    rcu_cpu_data *leader = rdp->group_leader;
    unsigned long flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
    if (level == RCU_NOCB_WAKE_BYPASS) {
        mod_timer(&leader->deferred_wake_timer, jiffies + 2);
        WRITE_ONCE(leader->deferred_wake_level, level);
    } else {
        if (leader->deferred_wake_level < RCU_NOCB_WAKE)
            mod_timer(&leader->deferred_wake_timer, jiffies + 1);
        if (leader->deferred_wake_level < level)
            WRITE_ONCE(leader->deferred_wake_level, level);
    }
    raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
}

void do_nocb_deferred_wakeup_timer(wheel_timer *t)
{
    rcu_cpu_data *leader = container_of(t, &rcu_cpu_data::deferred_wake_timer);
    const int level = READ_ONCE(leader->deferred_wake_level);
    if (level >= RCU_NOCB_WAKE_BYPASS)
        wake_nocb_gp(leader, level == RCU_NOCB_WAKE_FORCE);
}

// A wake-up deferred at level wake or above, done now; true if one was.
bool do_nocb_deferred_wakeup(rcu_cpu_data *rdp)
{
    if (!cpu_is_offloaded(rdp) || !rdp->group_leader)
        return false;
    const int level = READ_ONCE(rdp->group_leader->deferred_wake_level);
    if (level < RCU_NOCB_WAKE)
        return false;
    wake_nocb_gp(rdp, level == RCU_NOCB_WAKE_FORCE);
    return true;
}

void __call_rcu_nocb_wake(rcu_cpu_data *rdp, bool was_alldone, unsigned long flags);

// ---- The bypass ----

void rcu_nocb_bypass_lock(rcu_cpu_data *rdp) KOVRA_ACQUIRE(rdp->bypass_lock)
{
    if (raw_spin_trylock(&rdp->bypass_lock))
        return;
    // Contention means someone else flushes this CPU's bypass: rare from
    // the CPU itself.
    WARN_ON_ONCE(static_cast<int>(smp_processor_id()) != rdp->cpu);
    raw_spin_lock(&rdp->bypass_lock);
}

// Bypass lock held; releases it.
bool rcu_nocb_do_flush_bypass(rcu_cpu_data *rdp, rcu_callback *rhp, unsigned long j)
    KOVRA_RELEASE(rdp->bypass_lock)
{
    if (rhp && !rdp->bypass.count) {
        raw_spin_unlock(&rdp->bypass_lock);
        return false;
    }
    if (rhp) {
        rcu_segcblist_inc_len(&rdp->callbacks);
        rcu_cblist_enqueue(&rdp->bypass, rhp);
    }
    rcu_cblist moved;
    rcu_cblist_init(&moved);
    rcu_cblist_flush_enqueue(&moved, &rdp->bypass, nullptr);
    rcu_segcblist_insert_pend_cbs(&rdp->callbacks, &moved);
    WRITE_ONCE(rdp->bypass_first_time, j);
    raw_spin_unlock(&rdp->bypass_lock);
    return true;
}

// From the group thread: never wait for the bypass lock.
bool rcu_nocb_try_flush_bypass(rcu_cpu_data *rdp, unsigned long j) KOVRA_NO_TSA
{
    if (!cpu_is_offloaded(rdp))
        return true;
    if (!raw_spin_trylock(&rdp->bypass_lock))
        return false;
    return rcu_nocb_do_flush_bypass(rdp, nullptr, j);
}

// Advance once per jiffy from the enqueue path, without waking anyone,
// when the first pending grace period has already ended at the leaf.
void nocb_advance_nowake(rcu_cpu_data *rdp, unsigned long j) KOVRA_NO_TSA
{
    unsigned long cur_gp_seq;
    rcu_node *rnp = rdp->leaf;
    if (j == rdp->last_advance_time || !rcu_segcblist_nextgp(&rdp->callbacks, &cur_gp_seq) ||
        !rcu_seq_done(&rnp->gp_seq, cur_gp_seq))
        return;
    if (!rcu_seq_state(rcu_seq_current(&rnp->gp_seq)) || !raw_spin_trylock(&rnp->node_lock))
        return;
    // A grace period is running: any new request is seen at its end.
    (void)rcu_advance_cbs(rnp, rdp);
    raw_spin_unlock(&rnp->node_lock);
    rdp->last_advance_time = j;
}

// Decides where an offloaded CPU's callback goes. True: it is queued
// (bypass or flushed along). False: the offload lock is held and the caller
// enqueues; *was_alldone tells whether the list had nothing pending.
bool rcu_nocb_try_bypass(rcu_cpu_data *rdp, rcu_callback *rhp, bool *was_alldone, unsigned long flags)
    KOVRA_NO_TSA
{
    rcu_segcblist *l = &rdp->callbacks;
    const unsigned long j = jiffies;
    const long ncbs = READ_ONCE(rdp->bypass.count);

    const nocb_bypass_action action =
        nocb_bypass_decide(rcu_segcblist_completely_offloaded(l), rcu_scheduler_active == RCU_SCHEDULER_RUNNING,
                           &rdp->direct_enqueue_time, &rdp->direct_enqueue_count, ncbs,
                           READ_ONCE(rdp->bypass_first_time), j, qhimark, nocb_nobypass_lim_per_jiffy);

    // Switching on or off, or too early for the threads: the plain way.
    if (action == NOCB_ENQUEUE_PLAIN) {
        raw_spin_lock(&rdp->offload_lock);
        WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_RUNNING && ncbs);
        *was_alldone = !rcu_segcblist_pend_cbs(l);
        return false;
    }

    // Light load: empty the bypass so that order is kept, enqueue directly.
    if (action == NOCB_FLUSH_ENQUEUE) {
        raw_spin_lock(&rdp->offload_lock);
        *was_alldone = !rcu_segcblist_pend_cbs(l);
        rcu_nocb_bypass_lock(rdp);
        WARN_ON_ONCE(!rcu_nocb_do_flush_bypass(rdp, nullptr, j));
        return false;
    }

    // An old or large bypass goes into the list with this callback.
    if (action == NOCB_FLUSH_WITH_CB) {
        raw_spin_lock(&rdp->offload_lock);
        *was_alldone = !rcu_segcblist_pend_cbs(l);
        rcu_nocb_bypass_lock(rdp);
        if (!rcu_nocb_do_flush_bypass(rdp, rhp, j))
            return false; // emptied meanwhile: the caller enqueues
        nocb_advance_nowake(rdp, j);
        raw_spin_unlock(&rdp->offload_lock);
        return true;
    }

    // Count first: rcu_barrier must never see fewer callbacks than exist.
    rcu_nocb_bypass_lock(rdp);
    rcu_segcblist_inc_len(l);
    rcu_cblist_enqueue(&rdp->bypass, rhp);
    if (!ncbs)
        WRITE_ONCE(rdp->bypass_first_time, j);
    raw_spin_unlock(&rdp->bypass_lock);
    smp_mb();
    if (!ncbs) {
        // A new bypass on an idle list: the group thread has to know.
        raw_spin_lock(&rdp->offload_lock);
        if (!rcu_segcblist_pend_cbs(l)) {
            __call_rcu_nocb_wake(rdp, true, flags);
            return true;
        }
        raw_spin_unlock(&rdp->offload_lock);
    }
    return true;
}

// Offload lock held; releases it.
void __call_rcu_nocb_wake(rcu_cpu_data *rdp, bool was_alldone, unsigned long flags) KOVRA_NO_TSA
{
    rcu_cpu_data *leader = rdp->group_leader;
    if (rcu_nocb_poll || !READ_ONCE(leader->offload_gp_thread)) {
        raw_spin_unlock(&rdp->offload_lock);
        return;
    }
    const long len = rcu_segcblist_n_cbs(&rdp->callbacks);
    if (was_alldone) {
        rdp->qlen_at_force = len;
        raw_spin_unlock(&rdp->offload_lock);
        if (!arch_irqs_disabled_flags(flags) && rcu_watching_this_cpu())
            wake_nocb_gp(rdp, false);
        else
            wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE);
    } else if (len > rdp->qlen_at_force + qhimark) {
        rdp->qlen_at_force = len;
        nocb_advance_nowake(rdp, jiffies);
        smp_mb();
        const bool kick = (READ_ONCE(rdp->cb_thread_asleep) || !rcu_segcblist_ready_cbs(&rdp->callbacks)) &&
                          !timer_pending(&leader->deferred_wake_timer);
        raw_spin_unlock(&rdp->offload_lock);
        if (kick)
            wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE_FORCE);
    } else {
        raw_spin_unlock(&rdp->offload_lock);
    }
}

// ---- The group thread ----

struct nocb_scan_result {
    bool needwait_gp;
    bool bypass;
    unsigned long wait_gp_seq;
};

// One pass over the group: flush stale bypasses, advance each list, note
// the earliest grace period still needed, hand ready callbacks to the
// callback threads.
void nocb_gp_scan(rcu_cpu_data *leader, nocb_scan_result *res) KOVRA_NO_TSA
{
    for (rcu_cpu_data *rdp = leader->group_members; rdp; rdp = rdp->group_link) {
        const unsigned long j = jiffies;
        unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
        long bypass_ncbs = READ_ONCE(rdp->bypass.count);
        if (nocb_gp_should_flush(bypass_ncbs, READ_ONCE(rdp->bypass_first_time), j, qhimark)) {
            (void)rcu_nocb_try_flush_bypass(rdp, j);
            bypass_ncbs = READ_ONCE(rdp->bypass.count);
        } else if (!bypass_ncbs && rcu_segcblist_empty(&rdp->callbacks)) {
            raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
            continue;
        }
        if (bypass_ncbs)
            res->bypass = true;
        rcu_node *rnp = rdp->leaf;
        unsigned long cur_gp_seq;
        bool needwake_gp = false;
        if (!rcu_segcblist_restempty(&rdp->callbacks, SEG_NEXT_READY) ||
            (rcu_segcblist_nextgp(&rdp->callbacks, &cur_gp_seq) &&
             rcu_seq_done(&rnp->gp_seq, cur_gp_seq))) {
            raw_spin_lock(&rnp->node_lock);
            needwake_gp = rcu_advance_cbs(rnp, rdp);
            raw_spin_unlock(&rnp->node_lock);
        }
        if (rcu_segcblist_nextgp(&rdp->callbacks, &cur_gp_seq)) {
            if (!res->needwait_gp || rcu_seq_before(cur_gp_seq, res->wait_gp_seq))
                res->wait_gp_seq = cur_gp_seq;
            res->needwait_gp = true;
        }
        bool needwake_cb = false;
        if (rcu_segcblist_ready_cbs(&rdp->callbacks)) {
            needwake_cb = READ_ONCE(rdp->cb_thread_asleep);
            WRITE_ONCE(rdp->cb_thread_asleep, false);
            smp_mb();
        }
        raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
        if (needwake_cb)
            swake_up_one(&rdp->nocb_cb_wq);
        if (needwake_gp)
            rcu_gp_kthread_wake();
    }
}

void group_link_member(rcu_cpu_data *leader, rcu_cpu_data *rdp)
{
    rcu_cpu_data **pp = &leader->group_members;
    while (*pp && (*pp)->cpu < rdp->cpu)
        pp = &(*pp)->group_link;
    if (*pp == rdp)
        return;
    rdp->group_link = *pp;
    WRITE_ONCE(*pp, rdp);
}

void group_unlink_member(rcu_cpu_data *leader, rcu_cpu_data *rdp)
{
    for (rcu_cpu_data **pp = &leader->group_members; *pp; pp = &(*pp)->group_link) {
        if (*pp == rdp) {
            WRITE_ONCE(*pp, rdp->group_link);
            rdp->group_link = nullptr;
            return;
        }
    }
}

// The group thread's half of a switch: link or unlink the member and
// acknowledge with its bit.
void nocb_gp_toggle(rcu_cpu_data *leader, rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    rcu_segcblist *l = &rdp->callbacks;
    bool notify = false;
    unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    const bool offloaded = rcu_segcblist_test_flags(l, SEGF_OFFLOADED);
    const bool gp_bit = rcu_segcblist_test_flags(l, SEGF_GP_THREAD);
    if (offloaded && !gp_bit) {
        segcblist_set_flags(l, SEGF_GP_THREAD);
        notify = rcu_segcblist_test_flags(l, SEGF_CB_THREAD);
        group_link_member(leader, rdp);
    } else if (!offloaded && gp_bit) {
        segcblist_clear_flags(l, SEGF_GP_THREAD);
        notify = !rcu_segcblist_test_flags(l, SEGF_CB_THREAD);
        group_unlink_member(leader, rdp);
    } else {
        WARN_ON_ONCE(1);
    }
    raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
    if (notify)
        swake_up_one(&rdp->nocb_state_wq);
}

void nocb_gp_wait(rcu_cpu_data *leader) KOVRA_NO_TSA
{
    nocb_scan_result res = {false, false, 0};
    nocb_gp_scan(leader, &res);
    WRITE_ONCE(leader->gp_saw_bypass, res.bypass);
    WRITE_ONCE(leader->gp_needs_gp, res.needwait_gp);
    WRITE_ONCE(leader->gp_wait_seq, res.needwait_gp ? res.wait_gp_seq : 0);
    // A bypass left behind is looked at again in two jiffies at most.
    if (res.bypass && !rcu_nocb_poll)
        wake_nocb_gp_defer(leader, RCU_NOCB_WAKE_BYPASS);

    if (rcu_nocb_poll) {
        if (!READ_ONCE(leader->group_members)) {
            unsigned long flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
            if (!leader->toggling)
                WRITE_ONCE(leader->gp_thread_asleep, true);
            raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
            rcu_swait_idle_exclusive(&leader->nocb_gp_wq, MAX_SCHEDULE_TIMEOUT, [leader] { return !READ_ONCE(leader->gp_thread_asleep); });
        } else {
            __set_current_state(TASK_IDLE);
            schedule_timeout(1);
        }
    } else if (!res.needwait_gp) {
        rcu_swait_idle_exclusive(&leader->nocb_gp_wq, MAX_SCHEDULE_TIMEOUT, [leader] { return !READ_ONCE(leader->gp_thread_asleep); });
    } else {
        rcu_node *rnp = leader->leaf;
        const unsigned long seq = res.wait_gp_seq;
        swait_queue_head *q = &rnp->nocb_gp_wq[rcu_seq_ctr(seq) & 0x1];
        rcu_swait_idle_exclusive(q, MAX_SCHEDULE_TIMEOUT, [rnp, leader, seq] {
            return rcu_seq_done(&rnp->gp_seq, seq) || !READ_ONCE(leader->gp_thread_asleep);
        });
    }

    unsigned long flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
    rcu_cpu_data *toggling = leader->toggling;
    leader->toggling = nullptr;
    if (!rcu_nocb_poll) {
        // Asleep from here on: whoever queues work after this point sees
        // it and wakes us, so nothing is missed by the next scan.
        if (leader->deferred_wake_level) {
            WRITE_ONCE(leader->deferred_wake_level, RCU_NOCB_WAKE_NOT);
            timer_delete(&leader->deferred_wake_timer);
        }
        WRITE_ONCE(leader->gp_thread_asleep, true);
    }
    raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
    if (toggling)
        nocb_gp_toggle(leader, toggling);
    WRITE_ONCE(leader->gp_wait_seq, static_cast<unsigned long>(-1));
}

int rcu_nocb_gp_kthread(void *arg)
{
    rcu_cpu_data *leader = static_cast<rcu_cpu_data *>(arg);
    WARN_ON_ONCE(leader->group_leader != leader);
    for (;;) {
        WRITE_ONCE(leader->gp_loops, leader->gp_loops + 1);
        nocb_gp_wait(leader);
        if (need_resched())
            schedule();
    }
    return 0;
}

// ---- The callback thread ----

void nocb_invoke_ready(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    rcu_cblist done;
    rcu_cblist_init(&done);
    unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    rcu_segcblist_extract_done_cbs(&rdp->callbacks, &done);
    raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);

    long count = 0;
    local_bh_disable();
    for (rcu_callback *rhp = rcu_cblist_dequeue(&done); rhp; rhp = rcu_cblist_dequeue(&done)) {
        count++;
        void (*f)(rcu_callback *) = rhp->func;
        WRITE_ONCE(rhp->func, nullptr);
        if (f)
            f(rhp);
        local_bh_enable();
        local_bh_disable();
    }
    local_bh_enable();

    flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    rdp->invoked_total += static_cast<unsigned long>(count);
    rcu_segcblist_insert_done_cbs(&rdp->callbacks, &done);
    rcu_segcblist_add_len(&rdp->callbacks, -count);
    raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
}

// The thread runs while the list is offloaded or it still has to give its
// bit back after a switch off.
bool nocb_cb_can_run(const rcu_cpu_data *rdp)
{
    return rcu_segcblist_test_flags(&rdp->callbacks, SEGF_OFFLOADED | SEGF_CB_THREAD);
}

void nocb_cb_wait(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    rcu_segcblist *l = &rdp->callbacks;
    do {
        rcu_swait_idle_exclusive(&rdp->nocb_cb_wq, MAX_SCHEDULE_TIMEOUT, [rdp] { return !READ_ONCE(rdp->cb_thread_asleep); });
        WARN_ON_ONCE(signal_pending(current) && READ_ONCE(rdp->cb_thread_asleep));
    } while (!nocb_cb_can_run(rdp));

    nocb_invoke_ready(rdp);

    bool needwake_gp = false;
    bool needwake_state = false;
    bool can_sleep = true;
    unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    unsigned long cur_gp_seq;
    rcu_node *rnp = rdp->leaf;
    if (rcu_segcblist_nextgp(l, &cur_gp_seq) && rcu_seq_done(&rnp->gp_seq, cur_gp_seq) &&
        raw_spin_trylock(&rnp->node_lock)) {
        needwake_gp = rcu_advance_cbs(rnp, rdp);
        raw_spin_unlock(&rnp->node_lock);
    }
    if (rcu_segcblist_test_flags(l, SEGF_OFFLOADED)) {
        if (!rcu_segcblist_test_flags(l, SEGF_CB_THREAD)) {
            segcblist_set_flags(l, SEGF_CB_THREAD);
            needwake_state = rcu_segcblist_test_flags(l, SEGF_GP_THREAD);
        }
        if (rcu_segcblist_ready_cbs(l))
            can_sleep = false;
    } else {
        WARN_ON_ONCE(!rcu_segcblist_test_flags(l, SEGF_CB_THREAD));
        segcblist_clear_flags(l, SEGF_CB_THREAD);
        needwake_state = !rcu_segcblist_test_flags(l, SEGF_GP_THREAD);
    }
    WRITE_ONCE(rdp->cb_thread_asleep, can_sleep);
    // Invoking may have queued more: let the group thread look again.
    const bool more = can_sleep && rcu_segcblist_test_flags(l, SEGF_OFFLOADED) && !rcu_segcblist_empty(l);
    raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
    if (needwake_gp)
        rcu_gp_kthread_wake();
    if (needwake_state)
        swake_up_one(&rdp->nocb_state_wq);
    if (more)
        wake_nocb_gp(rdp, false);
}

int rcu_nocb_cb_kthread(void *arg)
{
    rcu_cpu_data *rdp = static_cast<rcu_cpu_data *>(arg);
    for (;;) {
        nocb_cb_wait(rdp);
        if (need_resched())
            schedule();
    }
    return 0;
}

void rcu_organize_nocb_kthreads()
{
    int ls = rcu_nocb_gp_stride;
    if (ls == -1) {
        ls = rcu_nocb_default_stride(nr_cpu_ids);
        rcu_nocb_gp_stride = ls;
    }
    if (ls < 1)
        ls = 1;
    int nl = 0;
    rcu_cpu_data *leader = nullptr;
    rcu_cpu_data *last = nullptr;
    bool first = true;
    int cpu;
    for_each_possible_cpu(cpu) {
        rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
        if (cpu >= nl) {
            nl = (cpu / ls + 1) * ls;
            if (dump_tree && leader) {
                if (!leader->group_members || (leader->group_members == leader && !leader->group_link))
                    pr_cont(" (self only)");
                pr_cont("\n");
            }
            leader = rdp;
            last = nullptr;
            if (dump_tree) {
                pr_alert("%s: No-CB GP kthread CPU %d:", "rcu_organize_nocb_kthreads", cpu);
                first = false;
            }
        }
        rdp->group_leader = leader;
        if (!cpumask_test_cpu(static_cast<unsigned int>(cpu), &offload_cpu_mask))
            continue;
        if (dump_tree)
            pr_cont(" %d", cpu);
        if (last)
            last->group_link = rdp;
        else
            leader->group_members = rdp;
        last = rdp;
    }
    if (dump_tree && !first)
        pr_cont("\n");
}

} // namespace

__setup("rcu_nocbs", rcu_nocb_setup);
early_param("rcu_nocb_poll", parse_rcu_nocb_poll);

void rcu_nocb_init_cpu(rcu_cpu_data *rdp)
{
    raw_spin_lock_init(&rdp->offload_lock);
    raw_spin_lock_init(&rdp->gp_thread_lock);
    init_swait_queue_head(&rdp->nocb_gp_wq);
    init_swait_queue_head(&rdp->nocb_cb_wq);
    mutex_init(&rdp->nocb_gp_kthread_mutex);
    timer_setup(&rdp->deferred_wake_timer, do_nocb_deferred_wakeup_timer, 0);
    rdp->cb_thread_asleep = true;
    rdp->gp_thread_asleep = true;
    raw_spin_lock_init(&rdp->bypass_lock);
    rcu_cblist_init(&rdp->bypass);
    init_swait_queue_head(&rdp->nocb_state_wq);
}

void rcu_init_nohz()
{
    if (!rcu_state.offload_configured)
        return;
    if (!cpumask_subset(&offload_cpu_mask, cpu_possible_mask)) {
        pr_info("\tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.\n");
        cpumask_and(&offload_cpu_mask, &offload_cpu_mask, cpu_possible_mask);
    }
    if (cpumask_empty(&offload_cpu_mask))
        pr_info("\tOffload RCU callbacks from CPUs: (none).\n");
    else
        pr_info("\tOffload RCU callbacks from CPUs: %*pbl.\n", static_cast<int>(nr_cpu_ids),
                cpumask_bits(&offload_cpu_mask));
    if (rcu_nocb_poll)
        pr_info("\tPoll for callbacks from no-CBs CPUs.\n");

    unsigned int cpu;
    for_each_cpu(cpu, &offload_cpu_mask) {
        rcu_segcblist *l = &per_cpu(rcu_data, cpu).callbacks;
        if (!rcu_segcblist_is_enabled(l))
            rcu_segcblist_init(l);
        rcu_segcblist_offload(l, true);
        WRITE_ONCE(l->flags, static_cast<u8>((l->flags | SEGF_CB_THREAD | SEGF_GP_THREAD) & ~SEGF_CORE));
    }
    rcu_organize_nocb_kthreads();
}

bool rcu_nocb_cpu_is_offloaded(int cpu)
{
    return cpu_is_offloaded(&per_cpu(rcu_data, cpu));
}

void rcu_spawn_cpu_nocb_kthread(int cpu) KOVRA_NO_TSA
{
    rcu_cpu_data *rdp = &per_cpu(rcu_data, cpu);
    if (!READ_ONCE(rcu_threads_spawned) || !rcu_state.offload_configured ||
        !cpu_is_offloaded(rdp) || rdp->offload_cb_thread)
        return;
    rcu_cpu_data *leader = rdp->group_leader;
    mutex_lock(&leader->nocb_gp_kthread_mutex);
    if (!leader->offload_gp_thread) {
        task_struct *t = kthread_create(rcu_nocb_gp_kthread, leader, "rcuog/%d", leader->cpu);
        if (WARN_ONCE(IS_ERR(t), "%s: Could not start rcuo GP kthread, OOM is now expected behavior\n",
                      __func__)) {
            mutex_unlock(&leader->nocb_gp_kthread_mutex);
            nocb_spawn_failed(rdp);
            return;
        }
        sched_set_fifo_low(t);
        unsigned long flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
        WRITE_ONCE(leader->offload_gp_thread, t);
        raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
        wake_up_process(t);
    }
    mutex_unlock(&leader->nocb_gp_kthread_mutex);

    task_struct *t = kthread_create(rcu_nocb_cb_kthread, rdp, "rcuo%c/%d", rcu_state.abbreviation, cpu);
    if (WARN_ONCE(IS_ERR(t), "%s: Could not start rcuo CB kthread, OOM is now expected behavior\n",
                  __func__)) {
        nocb_spawn_failed(rdp);
        return;
    }
    sched_set_fifo_low(t);
    WRITE_ONCE(rdp->offload_cb_thread, t);
    WRITE_ONCE(rdp->offload_gp_thread, leader->offload_gp_thread);
    wake_up_process(t);
    // Callbacks queued before the threads existed still need a look.
    wake_nocb_gp(leader, true);
}

// Interrupts are off (their earlier state in `flags`); false when the list
// is not offloaded and the caller enqueues as usual.
bool rcu_nocb_enqueue(rcu_cpu_data *rdp, rcu_callback *rhp, unsigned long flags) KOVRA_NO_TSA
{
    if (!cpu_is_offloaded(rdp))
        return false;
    bool was_alldone;
    if (rcu_nocb_try_bypass(rdp, rhp, &was_alldone, flags))
        return true;
    rcu_segcblist_enqueue(&rdp->callbacks, rhp);
    __call_rcu_nocb_wake(rdp, was_alldone, flags);
    return true;
}

bool rcu_nocb_flush_bypass(rcu_cpu_data *rdp, rcu_callback *rhp, unsigned long j) KOVRA_NO_TSA
{
    if (!cpu_is_offloaded(rdp))
        return true;
    rcu_nocb_bypass_lock(rdp);
    return rcu_nocb_do_flush_bypass(rdp, rhp, j);
}

unsigned long rcu_nocb_lock_irqsave(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    unsigned long flags;
    local_irq_save(flags);
    if (cpu_is_offloaded(rdp))
        raw_spin_lock(&rdp->offload_lock);
    return flags;
}

void rcu_nocb_unlock_irqrestore(rcu_cpu_data *rdp, unsigned long flags) KOVRA_NO_TSA
{
    if (cpu_is_offloaded(rdp))
        raw_spin_unlock(&rdp->offload_lock);
    local_irq_restore(flags);
}

// A barrier callback was queued on an offloaded list: have it looked at.
void rcu_nocb_barrier_kick(rcu_cpu_data *rdp)
{
    if (cpu_is_offloaded(rdp) && READ_ONCE(rdp->offload_gp_thread))
        wake_nocb_gp_defer(rdp->group_leader, RCU_NOCB_WAKE_FORCE);
}

// The grace period has ended at this node: wake the group threads waiting
// for it.
void rcu_nocb_gp_cleanup(rcu_node *rnp)
{
    swake_up_all(&rnp->nocb_gp_wq[rcu_seq_ctr(READ_ONCE(rnp->gp_seq)) & 0x1]);
}

unsigned long rcu_nocb_invoked_total()
{
    unsigned long n = 0;
    unsigned int cpu;
    for_each_cpu(cpu, &offload_cpu_mask)
        n += READ_ONCE(per_cpu(rcu_data, cpu).invoked_total);
    return n;
}

// Interrupts are enabled: a wake-up deferred on this CPU's group leader
// can be done now.
void rcu_nocb_flush_deferred_wakeup()
{
    (void)do_nocb_deferred_wakeup(__this_cpu_ptr(&rcu_data));
}

// On the way to user mode, possibly past the last reschedule check: if the
// deferred wake-up made this task due for a reschedule, interrupt ourselves
// so that the scheduler runs before user code does.
void rcu_irq_work_resched()
{
    if (!do_nocb_deferred_wakeup(__this_cpu_ptr(&rcu_data)))
        return;
    if (need_resched())
        smp_send_reschedule(static_cast<int>(smp_processor_id()));
}

// ---- Switching a CPU at run time ----

namespace {

// Sets or clears the offloaded state and hands the member to its group
// thread. Offload lock held (interrupts off, earlier state in flags);
// releases it. True when the group thread must be woken.
bool rdp_offload_toggle(rcu_cpu_data *rdp, bool offload, unsigned long flags) KOVRA_NO_TSA
{
    rcu_cpu_data *leader = rdp->group_leader;
    rcu_segcblist_offload(&rdp->callbacks, offload);
    WRITE_ONCE(rdp->cb_thread_asleep, false);
    raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
    swake_up_one(&rdp->nocb_cb_wq);

    bool wake_gp = false;
    flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
    leader->toggling = rdp;
    if (leader->gp_thread_asleep) {
        WRITE_ONCE(leader->gp_thread_asleep, false);
        wake_gp = true;
    }
    raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
    return wake_gp;
}

bool segcblist_bits_set(rcu_cpu_data *rdp, u8 bits)
{
    return (READ_ONCE(rdp->callbacks.flags) & bits) == bits;
}

bool segcblist_bits_clear(rcu_cpu_data *rdp, u8 bits)
{
    return !(READ_ONCE(rdp->callbacks.flags) & bits);
}

template <typename Cond>
void nocb_state_wait(rcu_cpu_data *rdp, Cond cond)
{
    swait_entry w;
    init_swait_entry(&w);
    for (;;) {
        prepare_to_swait_exclusive(&rdp->nocb_state_wq, &w, TASK_UNINTERRUPTIBLE);
        if (cond())
            break;
        schedule();
    }
    finish_swait(&rdp->nocb_state_wq, &w);
}

int rcu_nocb_rdp_deoffload(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    rcu_segcblist *l = &rdp->callbacks;
    rcu_cpu_data *leader = rdp->group_leader;
    WARN_ON_ONCE(cpumask_test_cpu(static_cast<unsigned int>(rdp->cpu), cpu_online_mask) &&
                 rdp->cpu != static_cast<int>(raw_smp_processor_id()));
    pr_info("De-offloading %d\n", rdp->cpu);

    unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    // Core processing takes the list over: it must find every callback.
    WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, jiffies));
    segcblist_set_flags(l, SEGF_CORE);
    invoke_rcu_core();
    const bool wake_gp = rdp_offload_toggle(rdp, false, flags);

    mutex_lock(&leader->nocb_gp_kthread_mutex);
    if (leader->offload_gp_thread) {
        // It may be waiting on its leaf for a grace period: wake it directly.
        if (wake_gp)
            wake_up_process(leader->offload_gp_thread);
        if (!rdp->offload_cb_thread) {
            flags = raw_spin_lock_irqsave(&rdp->offload_lock);
            segcblist_clear_flags(l, SEGF_CB_THREAD);
            raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
        }
        nocb_state_wait(rdp, [rdp] { return segcblist_bits_clear(rdp, SEGF_CB_THREAD | SEGF_GP_THREAD); });
    } else {
        flags = raw_spin_lock_irqsave(&rdp->offload_lock);
        segcblist_clear_flags(l, SEGF_CB_THREAD | SEGF_GP_THREAD);
        raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
        group_unlink_member(leader, rdp);
        flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
        if (leader->toggling == rdp)
            leader->toggling = nullptr;
        raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
    }
    mutex_unlock(&leader->nocb_gp_kthread_mutex);

    // Nobody else takes the offload lock from here: release it directly.
    flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    segcblist_clear_flags(l, SEGF_LOCKING);
    raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
    WARN_ON_ONCE(READ_ONCE(rdp->bypass.count));
    return 0;
}

int rcu_nocb_rdp_offload(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    rcu_cpu_data *leader = rdp->group_leader;
    WARN_ON_ONCE(rdp->cpu != static_cast<int>(raw_smp_processor_id()));
    if (!leader)
        return -EINVAL;
    if (WARN_ON_ONCE(!leader->offload_gp_thread))
        return -EINVAL;
    // Without its callback thread nobody would ever acknowledge the switch.
    if (!rdp->offload_cb_thread)
        return -EINVAL;
    pr_info("Offloading %d\n", rdp->cpu);

    unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    if (rdp_offload_toggle(rdp, true, flags))
        wake_up_process(leader->offload_gp_thread);
    nocb_state_wait(rdp, [rdp] { return segcblist_bits_set(rdp, SEGF_CB_THREAD | SEGF_GP_THREAD); });
    flags = raw_spin_lock_irqsave(&rdp->offload_lock);
    segcblist_clear_flags(&rdp->callbacks, SEGF_CORE);
    raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
    return 0;
}

struct nocb_switch_request {
    rcu_cpu_data *rdp;
    bool offload;
    int ret;
    completion done;
};

int nocb_switch_fn(void *arg)
{
    auto *req = static_cast<nocb_switch_request *>(arg);
    req->ret = req->offload ? rcu_nocb_rdp_offload(req->rdp) : rcu_nocb_rdp_deoffload(req->rdp);
    complete(&req->done);
    return 0;
}

// The switch runs on the CPU itself, in a thread bound there.
int nocb_switch_on_cpu(int cpu, bool offload)
{
    nocb_switch_request req = {&per_cpu(rcu_data, cpu), offload, 0, {}};
    init_completion(&req.done);
    task_struct *t = kthread_create(nocb_switch_fn, &req, "rcu_nocb_switch/%d", cpu);
    if (IS_ERR(t))
        return static_cast<int>(PTR_ERR(t));
    kthread_bind(t, static_cast<unsigned int>(cpu));
    wake_up_process(t);
    wait_for_completion(&req.done);
    return req.ret;
}

int rcu_nocb_cpu_switch(int cpu, bool offload) KOVRA_NO_TSA
{
    if (cpu < 0 || static_cast<unsigned int>(cpu) >= nr_cpu_ids)
        return -EINVAL;
    mutex_lock(&rcu_state.barrier_serialize);
    int ret = 0;
    if (rcu_nocb_cpu_is_offloaded(cpu) == offload) {
        ret = 0;
    } else if (!cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask)) {
        if (offload)
            pr_info("NOCB: Cannot CB-offload offline CPU %d\n", cpu);
        else
            pr_info("NOCB: Cannot CB-deoffload offline CPU %d\n", cpu);
        ret = -EINVAL;
    } else {
        ret = nocb_switch_on_cpu(cpu, offload);
        if (!ret) {
            if (offload)
                cpumask_set_cpu(static_cast<unsigned int>(cpu), &offload_cpu_mask);
            else
                cpumask_clear_cpu(static_cast<unsigned int>(cpu), &offload_cpu_mask);
        }
    }
    mutex_unlock(&rcu_state.barrier_serialize);
    return ret;
}

// Thread creation failed: the CPU's callbacks go back to core processing.
void nocb_spawn_failed(rcu_cpu_data *rdp) KOVRA_NO_TSA
{
    mutex_lock(&rcu_state.barrier_serialize);
    if (cpu_is_offloaded(rdp)) {
        rcu_nocb_rdp_deoffload(rdp);
        cpumask_clear_cpu(static_cast<unsigned int>(rdp->cpu), &offload_cpu_mask);
    }
    mutex_unlock(&rcu_state.barrier_serialize);
}

} // namespace

int rcu_nocb_cpu_offload(int cpu)
{
    return rcu_nocb_cpu_switch(cpu, true);
}

int rcu_nocb_cpu_deoffload(int cpu)
{
    return rcu_nocb_cpu_switch(cpu, false);
}

// ---- State dump ----

namespace {

char thread_state(task_struct *t)
{
    return t ? task_state_to_char(t) : '.';
}

int thread_cpu(task_struct *t)
{
    return t ? static_cast<int>(task_cpu(t)) : -1;
}

void show_rcu_nocb_gp_state(rcu_cpu_data *rdp)
{
    rcu_node *rnp = rdp->leaf;
    task_struct *t = READ_ONCE(rdp->offload_gp_thread);
    pr_info("nocb GP %d %c%c%c%c%c %c[%c%c] %c%c:%ld rnp %d:%d %lu %c CPU %d%s\n", rdp->cpu,
            t ? 'K' : 'k', raw_spin_is_locked(&rdp->gp_thread_lock) ? 'L' : 'l',
            READ_ONCE(rdp->deferred_wake_level) ? 'D' : 'd',
            timer_pending(&rdp->deferred_wake_timer) ? 'T' : 't',
            READ_ONCE(rdp->gp_thread_asleep) ? 'S' : 's', swait_active(&rdp->nocb_gp_wq) ? 'W' : '.',
            swait_active(&rnp->nocb_gp_wq[0]) ? 'W' : '.', swait_active(&rnp->nocb_gp_wq[1]) ? 'W' : '.',
            READ_ONCE(rdp->gp_saw_bypass) ? 'B' : '.', READ_ONCE(rdp->gp_needs_gp) ? 'G' : '.', static_cast<long>(READ_ONCE(rdp->gp_wait_seq)),
            rnp->cpu_lo, rnp->cpu_hi, READ_ONCE(rdp->gp_loops), thread_state(t), thread_cpu(t), "");
}

void show_rcu_nocb_cb_state(rcu_cpu_data *rdp)
{
    const rcu_segcblist *l = &rdp->callbacks;
    task_struct *t = READ_ONCE(rdp->offload_cb_thread);
    char bufw[24] = "";
    char bufr[24] = "";
    const bool wait_cbs = !rcu_segcblist_segempty(l, SEG_WAIT);
    const bool ready_cbs = !rcu_segcblist_segempty(l, SEG_NEXT_READY);
    if (wait_cbs)
        snprintf(bufw, sizeof(bufw), "%ld", static_cast<long>(l->gp_seq[SEG_WAIT]));
    if (ready_cbs)
        snprintf(bufr, sizeof(bufr), "%ld", static_cast<long>(l->gp_seq[SEG_NEXT_READY]));
    pr_info("   CB %d^%d->%d %c%c%c%c%c F%ld L%ld C%d %c%c%s%c%s%c%c q%ld %c CPU %d%s\n", rdp->cpu,
            rdp->group_leader->cpu, rdp->group_link ? rdp->group_link->cpu : -1, t ? 'K' : 'k',
            raw_spin_is_locked(&rdp->bypass_lock) ? 'B' : 'b',
            raw_spin_is_locked(&rdp->offload_lock) ? 'L' : 'l', READ_ONCE(rdp->cb_thread_asleep) ? 'S' : 's',
            swait_active(&rdp->nocb_cb_wq) ? 'W' : '.', static_cast<long>(jiffies - READ_ONCE(rdp->bypass_first_time)),
            static_cast<long>(jiffies - READ_ONCE(rdp->direct_enqueue_time)), READ_ONCE(rdp->direct_enqueue_count),
            rcu_segcblist_ready_cbs(l) ? 'D' : '.', wait_cbs ? 'W' : '.', bufw, ready_cbs ? 'R' : '.',
            bufr, !rcu_segcblist_segempty(l, SEG_NEXT) ? 'N' : '.', READ_ONCE(rdp->bypass.count) ? 'B' : '.',
            rcu_segcblist_n_cbs(l),
            thread_state(t), thread_cpu(t), "");
}

} // namespace

void show_rcu_nocb_state(rcu_cpu_data *rdp)
{
    if (rdp->group_leader == rdp)
        show_rcu_nocb_gp_state(rdp);
    if (!cpu_is_offloaded(rdp))
        return;
    show_rcu_nocb_cb_state(rdp);
    // Only leaders run the grace-period side.
    if (rdp->group_leader != rdp &&
        (READ_ONCE(rdp->offload_gp_thread) != READ_ONCE(rdp->group_leader->offload_gp_thread) ||
         READ_ONCE(rdp->gp_loops) || READ_ONCE(rdp->deferred_wake_level)))
        pr_info("   nocb GP activity on CB-only CPU!!! %c%c%c %c\n",
                READ_ONCE(rdp->gp_loops) ? 'L' : '.', READ_ONCE(rdp->deferred_wake_level) ? 'D' : '.',
                timer_pending(&rdp->deferred_wake_timer) ? 'T' : '.', READ_ONCE(rdp->gp_needs_gp) ? 'G' : '.');
}
