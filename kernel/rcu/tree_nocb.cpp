// Callback offloading: on CPUs named by "rcu_nocbs=", callbacks are not
// advanced or invoked by the CPU's own core processing. A grouping thread
// "rcuog/N" advances the lists of its group and waits for their grace
// periods; a per-CPU thread "rcuo<flavour>/N" invokes the ready callbacks.

#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."

#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/moduleparam.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/sched_api.h>
#include <kovra/softirq.h>
#include <kovra/vsprintf.h>

bool rcu_nocb_poll;
int rcu_nocb_gp_stride = -1;
module_param(rcu_nocb_gp_stride, int, 0444);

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

bool cpu_is_offloaded(const rcu_cpu_data *rdp)
{
    return rcu_segcblist_is_offloaded(&rdp->callbacks);
}

// ---- Waking the group thread ----

void wake_nocb_gp(rcu_cpu_data *leader, bool force) KOVRA_NO_TSA
{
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
// let a timer do it a jiffy later.
void wake_nocb_gp_defer(rcu_cpu_data *leader, int level) KOVRA_NO_TSA
{
    unsigned long flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
    if (leader->deferred_wake_level < RCU_NOCB_WAKE)
        mod_timer(&leader->deferred_wake_timer, jiffies + 1);
    if (leader->deferred_wake_level < level)
        WRITE_ONCE(leader->deferred_wake_level, level);
    raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
}

void do_nocb_deferred_wakeup_timer(wheel_timer *t)
{
    rcu_cpu_data *leader = container_of(t, &rcu_cpu_data::deferred_wake_timer);
    const int level = READ_ONCE(leader->deferred_wake_level);
    if (level >= RCU_NOCB_WAKE_BYPASS)
        wake_nocb_gp(leader, level == RCU_NOCB_WAKE_FORCE);
}

// ---- The group thread ----

template <typename Cond>
void nocb_swait(swait_queue_head *q, Cond cond)
{
    swait_entry w;
    init_swait_entry(&w);
    for (;;) {
        prepare_to_swait_exclusive(q, &w, TASK_IDLE);
        if (cond())
            break;
        schedule();
    }
    finish_swait(q, &w);
}

// One pass over the group: advance each list, note the earliest grace
// period still needed, hand ready callbacks to the callback threads.
bool nocb_gp_scan(rcu_cpu_data *leader, unsigned long *wait_gp_seq) KOVRA_NO_TSA
{
    bool needwait_gp = false;
    for (rcu_cpu_data *rdp = leader->group_members; rdp; rdp = rdp->group_link) {
        unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
        if (rcu_segcblist_empty(&rdp->callbacks)) {
            raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
            continue;
        }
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
            if (!needwait_gp || rcu_seq_before(cur_gp_seq, *wait_gp_seq))
                *wait_gp_seq = cur_gp_seq;
            needwait_gp = true;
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
    return needwait_gp;
}

int rcu_nocb_gp_kthread(void *arg)
{
    rcu_cpu_data *leader = static_cast<rcu_cpu_data *>(arg);
    WARN_ON_ONCE(leader->group_leader != leader);
    for (;;) {
        WRITE_ONCE(leader->gp_loops, leader->gp_loops + 1);
        unsigned long wait_gp_seq = 0;
        const bool needwait_gp = nocb_gp_scan(leader, &wait_gp_seq);
        WRITE_ONCE(leader->gp_needs_gp, needwait_gp);
        WRITE_ONCE(leader->gp_wait_seq, needwait_gp ? wait_gp_seq : 0);
        if (rcu_nocb_poll) {
            __set_current_state(TASK_IDLE);
            schedule_timeout(1);
            continue;
        }
        // Mark asleep before the last look, so an enqueue after it wakes us.
        unsigned long flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
        WRITE_ONCE(leader->gp_thread_asleep, true);
        raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
        if (!needwait_gp) {
            nocb_swait(&leader->nocb_gp_wq, [leader] { return !READ_ONCE(leader->gp_thread_asleep); });
        } else {
            rcu_node *rnp = leader->leaf;
            swait_queue_head *q = &rnp->nocb_gp_wq[rcu_seq_ctr(wait_gp_seq) & 0x1];
            nocb_swait(q, [rnp, leader, wait_gp_seq] {
                return rcu_seq_done(&rnp->gp_seq, wait_gp_seq) || !READ_ONCE(leader->gp_thread_asleep);
            });
        }
        flags = raw_spin_lock_irqsave(&leader->gp_thread_lock);
        WRITE_ONCE(leader->gp_thread_asleep, false);
        raw_spin_unlock_irqrestore(&leader->gp_thread_lock, flags);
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

int rcu_nocb_cb_kthread(void *arg)
{
    rcu_cpu_data *rdp = static_cast<rcu_cpu_data *>(arg);
    for (;;) {
        nocb_swait(&rdp->nocb_cb_wq, [rdp] { return !READ_ONCE(rdp->cb_thread_asleep); });
        nocb_invoke_ready(rdp);
        unsigned long flags = raw_spin_lock_irqsave(&rdp->offload_lock);
        const bool more = rcu_segcblist_ready_cbs(&rdp->callbacks);
        WRITE_ONCE(rdp->cb_thread_asleep, !more);
        raw_spin_unlock_irqrestore(&rdp->offload_lock, flags);
        // Invoking may have queued more: let the group thread look again.
        if (!more && !rcu_segcblist_empty(&rdp->callbacks))
            wake_nocb_gp(rdp->group_leader, false);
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
                  __func__))
        return;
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
    raw_spin_lock(&rdp->offload_lock);
    const bool was_alldone = !rcu_segcblist_pend_cbs(&rdp->callbacks);
    rcu_segcblist_enqueue(&rdp->callbacks, rhp);
    const long len = rcu_segcblist_n_cbs(&rdp->callbacks);
    bool wake = false;
    if (!rcu_nocb_poll && READ_ONCE(rdp->offload_gp_thread)) {
        if (was_alldone) {
            rdp->qlen_at_force = len;
            wake = true;
        } else if (len > rdp->qlen_at_force + qhimark) {
            rdp->qlen_at_force = len;
            wake = true;
        }
    }
    raw_spin_unlock(&rdp->offload_lock);
    if (wake) {
        if (arch_irqs_disabled_flags(flags) || !rcu_watching_this_cpu())
            wake_nocb_gp_defer(rdp->group_leader, RCU_NOCB_WAKE);
        else
            wake_nocb_gp(rdp->group_leader, false);
    }
    return true;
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
    rcu_cpu_data *rdp = __this_cpu_ptr(&rcu_data);
    if (!cpu_is_offloaded(rdp) || !rdp->group_leader)
        return;
    rcu_cpu_data *leader = rdp->group_leader;
    const int level = READ_ONCE(leader->deferred_wake_level);
    if (level >= RCU_NOCB_WAKE)
        wake_nocb_gp(leader, level == RCU_NOCB_WAKE_FORCE);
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
            '.', READ_ONCE(rdp->gp_needs_gp) ? 'G' : '.', static_cast<long>(READ_ONCE(rdp->gp_wait_seq)),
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
            rdp->group_leader->cpu, rdp->group_link ? rdp->group_link->cpu : -1, t ? 'K' : 'k', 'b',
            raw_spin_is_locked(&rdp->offload_lock) ? 'L' : 'l', READ_ONCE(rdp->cb_thread_asleep) ? 'S' : 's',
            swait_active(&rdp->nocb_cb_wq) ? 'W' : '.', 0L, 0L, 0,
            rcu_segcblist_ready_cbs(l) ? 'D' : '.', wait_cbs ? 'W' : '.', bufw, ready_cbs ? 'R' : '.',
            bufr, !rcu_segcblist_segempty(l, SEG_NEXT) ? 'N' : '.', '.', rcu_segcblist_n_cbs(l),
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
