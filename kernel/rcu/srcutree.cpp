// SRCU grace periods for the small layout: every callback of a domain waits
// on the boot CPU's record, and one work item per domain steps the two-scan
// state machine (scan the idle index, flip, scan the old index twice).

#define MODULE_PARAM_PREFIX "srcutree."

#include "rcu.h"
#include "rcu_segcblist.h"
#include "srcutree.h"

#include <kovra/delay.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/moduleparam.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/softirq.h>
#include <kovra/srcu.h>
#include <kovra/timekeeping.h>

bool rcu_gp_is_normal();
bool rcu_gp_is_expedited();

int convert_to_big = SRCU_SIZING_AUTO;
int big_cpu_lim = 128;
int small_contention_lim = 100;

namespace {

inline bool time_in_range_open(unsigned long t, unsigned long a, unsigned long b)
{
    return rcu_seq_after_eq(t, a) && rcu_seq_before(t, b);
}

unsigned long exp_holdoff = 25000;
unsigned long counter_wrap_check = ~0UL >> 2;
unsigned long srcu_retry_check_delay = 5;
unsigned long srcu_max_nodelay_phase = 1000;
unsigned long srcu_max_nodelay = 1000;

constexpr int SRCU_MAX_INTERVAL = 10; // jiffies between polls of an old grace period
constexpr unsigned long SRCU_NEEDED_WRAP = 100;
constexpr int boot_cpu = 0;

bool srcu_init_done;
LIST_HEAD(srcu_boot_list);
DEFINE_SPINLOCK(srcu_boot_lock);

// This CPU's record, or the boot CPU's until the layout has reached `state`.
srcu_data *srcu_local_sdp(srcu_struct *ssp, int state)
{
    return srcu_size_state_acquire(ssp) < state ? per_cpu_ptr(ssp->sda, boot_cpu) : this_cpu_ptr(ssp->sda);
}

// The domain lock guards the sequence fields; the analysis cannot see
// through the domain pointer, so these helpers carry the annotations.
void domain_lock(srcu_struct *ssp) KOVRA_NO_TSA { spin_lock(&ssp->lock); }
void domain_unlock(srcu_struct *ssp) KOVRA_NO_TSA { spin_unlock(&ssp->lock); }

unsigned long srcu_get_delay(srcu_struct *ssp)
{
    unsigned long j = jiffies;
    unsigned long base = ULONG_CMP_LT(READ_ONCE(ssp->srcu_gp_seq), READ_ONCE(ssp->srcu_gp_seq_needed_exp)) ? 0 : 1;
    if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq))) {
        const unsigned long gpstart = READ_ONCE(ssp->srcu_gp_start);
        if (time_after(j - 1, gpstart))
            base += j - 1 - gpstart;
        if (!base) {
            WRITE_ONCE(ssp->srcu_n_exp_nodelay, READ_ONCE(ssp->srcu_n_exp_nodelay) + 1);
            if (READ_ONCE(ssp->srcu_n_exp_nodelay) > srcu_max_nodelay_phase)
                base = 1;
        }
    }
    return base < SRCU_MAX_INTERVAL ? base : SRCU_MAX_INTERVAL;
}

hrtimer_restart srcu_delay_timer(hrtimer *t)
{
    srcu_data *sdp = container_of(t, &srcu_data::delay_work);
    queue_work_on(sdp->cpu, system_wq, &sdp->work);
    return HRTIMER_DONE;
}

hrtimer_restart srcu_work_timer(hrtimer *t)
{
    srcu_struct *ssp = container_of(t, &srcu_struct::work_timer);
    queue_work(system_unbound_wq, &ssp->work);
    return HRTIMER_DONE;
}

void srcu_timer_setup(hrtimer *t, hrtimer_restart (*fn)(hrtimer *))
{
    hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    t->function = fn;
}

// Arms the timer delay jiffies from now, or brings an armed one forward.
void srcu_timer_reduce(hrtimer *t, unsigned long delay)
{
    const ktime_t rel = static_cast<ktime_t>(delay) * TICK_NSEC;
    if (hrtimer_is_queued(t) && hrtimer_get_expires(t) <= ktime_get() + rel)
        return;
    hrtimer_start(t, rel, HRTIMER_MODE_REL_HARD);
}

void queue_srcu_work(srcu_struct *ssp, unsigned long delay)
{
    if (!delay)
        queue_work(system_unbound_wq, &ssp->work);
    else
        srcu_timer_reduce(&ssp->work_timer, delay);
}

void srcu_queue_delayed_work_on(srcu_data *sdp, unsigned long delay)
{
    if (!delay)
        queue_work_on(sdp->cpu, system_wq, &sdp->work);
    else
        srcu_timer_reduce(&sdp->delay_work, delay);
}

void srcu_invoke_callbacks(work_item *work);
void process_srcu(work_item *work);

int init_srcu_struct_fields(srcu_struct *ssp, bool is_static)
{
    ssp->srcu_size_state = SRCU_SIZE_SMALL;
    ssp->node = nullptr;
    mutex_init(&ssp->srcu_cb_mutex);
    mutex_init(&ssp->srcu_gp_mutex);
    mutex_init(&ssp->srcu_barrier_mutex);
    ssp->srcu_idx = 0;
    ssp->srcu_gp_seq = 0;
    ssp->srcu_barrier_seq = 0;
    atomic_set(&ssp->srcu_barrier_cpu_cnt, 0);
    INIT_WORK(&ssp->work, process_srcu);
    srcu_timer_setup(&ssp->work_timer, srcu_work_timer);
    INIT_LIST_HEAD(&ssp->boot_entry);
    ssp->sda_is_static = is_static;
    if (!is_static)
        ssp->sda = alloc_percpu(srcu_data);
    if (!ssp->sda)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        spin_lock_init(&sdp->lock);
        rcu_segcblist_init(&sdp->srcu_cblist);
        sdp->srcu_cblist_invoking = false;
        sdp->srcu_gp_seq_needed = ssp->srcu_gp_seq;
        sdp->srcu_gp_seq_needed_exp = ssp->srcu_gp_seq;
        sdp->mynode = nullptr;
        sdp->cpu = cpu;
        INIT_WORK(&sdp->work, srcu_invoke_callbacks);
        srcu_timer_setup(&sdp->delay_work, srcu_delay_timer);
        sdp->ssp = ssp;
    }
    ssp->srcu_gp_seq_needed_exp = 0;
    ssp->srcu_last_gp_end = ktime_get_mono_fast_ns();
    if (ssp->srcu_size_state == SRCU_SIZE_SMALL && SRCU_SIZING_IS_INIT()) {
        if (!init_srcu_struct_nodes(ssp, GFP_ATOMIC)) {
            // A build-time domain keeps working small.
            if (!is_static) {
                free_percpu(ssp->sda);
                ssp->sda = nullptr;
                return -ENOMEM;
            }
        } else {
            __atomic_store_n(&ssp->srcu_size_state, static_cast<int>(SRCU_SIZE_BIG), __ATOMIC_RELEASE);
        }
    }
    // Published last: a racing first user sees a complete domain.
    __atomic_store_n(&ssp->srcu_gp_seq_needed, 0UL, __ATOMIC_RELEASE);
    return 0;
}

// A build-time domain initialises itself on first use, exactly once.
void check_init_srcu_struct(srcu_struct *ssp)
{
    if (!rcu_seq_state(__atomic_load_n(&ssp->srcu_gp_seq_needed, __ATOMIC_ACQUIRE)))
        return;
    __srcu_static_init(ssp);
}

bool srcu_readers_gone(srcu_struct *ssp, int idx)
{
    const unsigned long unlocks = srcu_readers_unlock_idx(ssp, idx);
    // Pairs with the readers' barriers: an unlock counted here has its lock
    // counted below.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return srcu_readers_lock_idx(ssp, idx) == unlocks;
}

bool try_check_zero(srcu_struct *ssp, int idx, int trycount)
{
    const int extra = srcu_get_delay(ssp) ? 0 : 1;
    for (;;) {
        if (srcu_readers_gone(ssp, idx))
            return true;
        if (--trycount + extra <= 0)
            return false;
        udelay(srcu_retry_check_delay);
    }
}

void srcu_flip(srcu_struct *ssp)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void srcu_gp_start(srcu_struct *ssp) KOVRA_NO_TSA
{
    srcu_data *sdp = srcu_local_sdp(ssp, SRCU_SIZE_WAIT_BARRIER);
    WARN_ON_ONCE(ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed));
    spin_lock(&sdp->lock);
    rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
    rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&ssp->srcu_gp_seq));
    spin_unlock(&sdp->lock);
    WRITE_ONCE(ssp->srcu_gp_start, jiffies);
    WRITE_ONCE(ssp->srcu_n_exp_nodelay, 0UL);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    rcu_seq_start(&ssp->srcu_gp_seq);
}

void srcu_gp_end(srcu_struct *ssp) KOVRA_NO_TSA
{
    mutex_lock(&ssp->srcu_cb_mutex);
    domain_lock(ssp);
    const int idx = rcu_seq_state(ssp->srcu_gp_seq);
    WARN_ON_ONCE(idx != 2);
    const unsigned long cbdelay =
        ULONG_CMP_LT(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed_exp) ? 0 : 1;
    WRITE_ONCE(ssp->srcu_last_gp_end, ktime_get_mono_fast_ns());
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    rcu_seq_end(&ssp->srcu_gp_seq);
    const unsigned long gpseq = rcu_seq_current(&ssp->srcu_gp_seq);
    if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, gpseq))
        WRITE_ONCE(ssp->srcu_gp_seq_needed_exp, gpseq);
    domain_unlock(ssp);
    mutex_unlock(&ssp->srcu_gp_mutex);

    if (srcu_size_state_acquire(ssp) < SRCU_SIZE_WAIT_BARRIER)
        srcu_queue_delayed_work_on(per_cpu_ptr(ssp->sda, boot_cpu), cbdelay);
    else
        srcu_gp_end_fanout(ssp, gpseq, cbdelay);

    if (!(gpseq & counter_wrap_check)) {
        int cpu;
        for_each_possible_cpu(cpu) {
            srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
            spin_lock(&sdp->lock);
            if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + SRCU_NEEDED_WRAP))
                sdp->srcu_gp_seq_needed = gpseq;
            if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + SRCU_NEEDED_WRAP))
                sdp->srcu_gp_seq_needed_exp = gpseq;
            spin_unlock(&sdp->lock);
        }
    }
    mutex_unlock(&ssp->srcu_cb_mutex);

    domain_lock(ssp);
    const unsigned long gpseq2 = rcu_seq_current(&ssp->srcu_gp_seq);
    if (!rcu_seq_state(gpseq2) && ULONG_CMP_LT(gpseq2, ssp->srcu_gp_seq_needed)) {
        srcu_gp_start(ssp);
        domain_unlock(ssp);
        queue_srcu_work(ssp, 0);
    } else {
        domain_unlock(ssp);
    }
    srcu_advance_size_state(ssp);
}

void srcu_advance_state(srcu_struct *ssp) KOVRA_NO_TSA
{
    mutex_lock(&ssp->srcu_gp_mutex);
    int idx = rcu_seq_state(__atomic_load_n(&ssp->srcu_gp_seq, __ATOMIC_ACQUIRE));
    if (idx == 0) {
        domain_lock(ssp);
        if (ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed)) {
            WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq));
            domain_unlock(ssp);
            mutex_unlock(&ssp->srcu_gp_mutex);
            return;
        }
        idx = rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq));
        if (idx == 0)
            srcu_gp_start(ssp);
        domain_unlock(ssp);
        if (idx != 0) {
            mutex_unlock(&ssp->srcu_gp_mutex);
            return; // someone else started it
        }
    }
    if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) == 1) {
        idx = 1 ^ (ssp->srcu_idx & 1);
        if (!try_check_zero(ssp, idx, 1)) {
            mutex_unlock(&ssp->srcu_gp_mutex);
            return; // readers of the idle index still drain
        }
        srcu_flip(ssp);
        domain_lock(ssp);
        ssp->srcu_gp_seq = (ssp->srcu_gp_seq & ~RCU_SEQ_STATE_MASK) | 2;
        ssp->srcu_n_exp_nodelay = 0;
        domain_unlock(ssp);
    }
    if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) == 2) {
        idx = 1 ^ (ssp->srcu_idx & 1);
        if (!try_check_zero(ssp, idx, 2)) {
            mutex_unlock(&ssp->srcu_gp_mutex);
            return;
        }
        ssp->srcu_n_exp_nodelay = 0;
        srcu_gp_end(ssp); // releases srcu_gp_mutex
    }
}

void srcu_reschedule(srcu_struct *ssp, unsigned long delay)
{
    bool pushgp = true;
    domain_lock(ssp);
    if (ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed)) {
        if (!WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq)))
            pushgp = false; // all requests served: go idle
    } else if (!rcu_seq_state(ssp->srcu_gp_seq)) {
        srcu_gp_start(ssp);
    }
    domain_unlock(ssp);
    if (pushgp)
        queue_srcu_work(ssp, delay);
}

void process_srcu(work_item *work)
{
    srcu_struct *ssp = container_of(work, &srcu_struct::work);
    srcu_advance_state(ssp);
    unsigned long delay = srcu_get_delay(ssp);
    if (delay) {
        WRITE_ONCE(ssp->reschedule_count, 0UL);
    } else {
        const unsigned long j = jiffies;
        if (READ_ONCE(ssp->reschedule_jiffies) == j) {
            WRITE_ONCE(ssp->reschedule_count, READ_ONCE(ssp->reschedule_count) + 1);
            if (READ_ONCE(ssp->reschedule_count) > srcu_max_nodelay)
                delay = 1;
        } else {
            WRITE_ONCE(ssp->reschedule_count, 1UL);
            WRITE_ONCE(ssp->reschedule_jiffies, j);
        }
    }
    srcu_reschedule(ssp, delay);
}

void srcu_invoke_callbacks(work_item *work) KOVRA_NO_TSA
{
    srcu_data *sdp = container_of(work, &srcu_data::work);
    srcu_struct *ssp = sdp->ssp;
    rcu_cblist ready;
    rcu_cblist_init(&ready);
    spin_lock(&sdp->lock);
    rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
    if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
        spin_unlock(&sdp->lock);
        return;
    }
    sdp->srcu_cblist_invoking = true;
    rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready);
    spin_unlock(&sdp->lock);

    long invoked = 0;
    for (rcu_callback *rhp = rcu_cblist_dequeue(&ready); rhp; rhp = rcu_cblist_dequeue(&ready)) {
        invoked++;
        // A record without a function cannot be run; report and drop it.
        if (WARN_ONCE(!rhp->func, "srcu: callback %p without a function\n", rhp))
            continue;
        local_bh_disable();
        rhp->func(rhp);
        local_bh_enable();
    }
    WARN_ON_ONCE(ready.count);

    spin_lock(&sdp->lock);
    rcu_segcblist_add_len(&sdp->srcu_cblist, -invoked);
    rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&ssp->srcu_gp_seq));
    sdp->srcu_cblist_invoking = false;
    const bool more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
    spin_unlock(&sdp->lock);
    if (more)
        srcu_queue_delayed_work_on(sdp, 0);
}

// The request path shared by call_srcu, the waits and the polled start.
unsigned long srcu_gp_start_if_needed(srcu_struct *ssp, rcu_callback *rhp, bool do_norm) KOVRA_NO_TSA
{
    check_init_srcu_struct(ssp);
    const int idx = __srcu_read_lock(ssp);
    srcu_data *sdp = srcu_local_sdp(ssp, SRCU_SIZE_WAIT_CALL);
    bool needgp = false, needexp = false;

    spin_lock_irqsave_sdp_contention(sdp);
    if (rhp)
        rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp);
    const unsigned long s = rcu_seq_snap(&ssp->srcu_gp_seq);
    rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
    WARN_ON_ONCE(!rcu_segcblist_accelerate(&sdp->srcu_cblist, s) && rhp);
    if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
        sdp->srcu_gp_seq_needed = s;
        needgp = true;
    }
    if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
        sdp->srcu_gp_seq_needed_exp = s;
        needexp = true;
    }
    spin_unlock(&sdp->lock);

    if (needgp && srcu_funnel_gp_start_walk(ssp, sdp, s, do_norm)) {
        spin_lock_irqsave_ssp_contention(ssp);
        if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed, s))
            __atomic_store_n(&ssp->srcu_gp_seq_needed, s, __ATOMIC_RELEASE);
        if (!do_norm && ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, s))
            WRITE_ONCE(ssp->srcu_gp_seq_needed_exp, s);
        if (!rcu_seq_done(&ssp->srcu_gp_seq, s) && rcu_seq_state(ssp->srcu_gp_seq) == 0) {
            WARN_ON_ONCE(ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed));
            srcu_gp_start(ssp);
            if (READ_ONCE(srcu_init_done)) {
                queue_srcu_work(ssp, srcu_get_delay(ssp) ? 1 : 0);
            } else {
                spin_lock(&srcu_boot_lock);
                if (list_empty(&ssp->boot_entry))
                    list_add_tail(&ssp->boot_entry, &srcu_boot_list);
                spin_unlock(&srcu_boot_lock);
            }
        }
        domain_unlock(ssp);
    } else if (!needgp && needexp) {
        srcu_funnel_exp_start(ssp, sdp->mynode, s);
    }
    __srcu_read_unlock(ssp, idx);
    return s;
}

struct srcu_wait_record {
    rcu_callback head;
    completion done;
};

void srcu_wakeme(rcu_callback *head)
{
    complete(&container_of(head, &srcu_wait_record::head)->done);
}

void __synchronize_srcu(srcu_struct *ssp, bool do_norm)
{
    if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
        return; // one task, no reader can be inside
    check_init_srcu_struct(ssp);
    srcu_wait_record rec;
    init_completion(&rec.done);
    rec.head.func = srcu_wakeme;
    srcu_gp_start_if_needed(ssp, &rec.head, do_norm);
    wait_for_completion(&rec.done);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

bool srcu_might_be_idle(srcu_struct *ssp)
{
    check_init_srcu_struct(ssp);
    srcu_data *sdp = srcu_local_sdp(ssp, SRCU_SIZE_WAIT_CALL);
    {
        spin_guard g(&sdp->lock);
        if (rcu_segcblist_pend_cbs(&sdp->srcu_cblist))
            return false;
    }
    const unsigned long t = ktime_get_mono_fast_ns();
    const unsigned long tlast = READ_ONCE(ssp->srcu_last_gp_end);
    if (exp_holdoff == 0 || (time_in_range_open(t, tlast, tlast + exp_holdoff)))
        return false;
    const unsigned long curseq = rcu_seq_current(&ssp->srcu_gp_seq);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (ULONG_CMP_LT(curseq, READ_ONCE(ssp->srcu_gp_seq_needed)))
        return false;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return curseq == rcu_seq_current(&ssp->srcu_gp_seq);
}

void srcu_barrier_cb(rcu_callback *rhp)
{
    srcu_data *sdp = container_of(rhp, &srcu_data::srcu_barrier_head);
    if (atomic_dec_and_test(&sdp->ssp->srcu_barrier_cpu_cnt))
        complete(&sdp->ssp->srcu_barrier_completion);
}

void srcu_barrier_one_cpu(srcu_struct *ssp, srcu_data *sdp) KOVRA_NO_TSA
{
    spin_lock(&sdp->lock);
    atomic_inc(&ssp->srcu_barrier_cpu_cnt);
    sdp->srcu_barrier_head.func = srcu_barrier_cb;
    if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head))
        atomic_dec(&ssp->srcu_barrier_cpu_cnt); // nothing queued to wait for
    spin_unlock(&sdp->lock);
}

} // namespace

module_param(exp_holdoff, ulong, 0444);
module_param(counter_wrap_check, ulong, 0444);
module_param(srcu_retry_check_delay, ulong, 0444);
module_param(srcu_max_nodelay_phase, ulong, 0444);
module_param(srcu_max_nodelay, ulong, 0444);
module_param(convert_to_big, int, 0444);
module_param(big_cpu_lim, int, 0444);
module_param(small_contention_lim, int, 0444);

void srcu_schedule_cbs_sdp(srcu_data *sdp, unsigned long delay)
{
    srcu_queue_delayed_work_on(sdp, delay);
}

void __srcu_static_init(srcu_struct *ssp)
{
    spin_guard g(&srcu_boot_lock);
    if (!rcu_seq_state(__atomic_load_n(&ssp->srcu_gp_seq_needed, __ATOMIC_ACQUIRE)))
        return;
    spin_lock_init(&ssp->lock);
    init_srcu_struct_fields(ssp, true);
}

int init_srcu_struct(srcu_struct *ssp)
{
    spin_lock_init(&ssp->lock);
    ssp->sda = nullptr;
    return init_srcu_struct_fields(ssp, false);
}

void cleanup_srcu_struct(srcu_struct *ssp)
{
    if (WARN_ON(!srcu_get_delay(ssp)))
        return; // an expedited grace period is still being pushed
    if (WARN_ON(srcu_readers_active(ssp)))
        return; // a reader is inside: leak rather than free under it
    hrtimer_cancel(&ssp->work_timer);
    flush_work(&ssp->work);
    int cpu;
    for_each_possible_cpu(cpu) {
        srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        hrtimer_cancel(&sdp->delay_work);
        flush_work(&sdp->work);
        if (WARN_ON(rcu_segcblist_n_cbs(&sdp->srcu_cblist)))
            return; // callbacks left: leak
    }
    // Still busy after the flushes: report and leak rather than free.
    if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) != 0 ||
        rcu_seq_current(&ssp->srcu_gp_seq) != ssp->srcu_gp_seq_needed || srcu_readers_active(ssp)) {
        pr_info("rcu: %s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", __func__, ssp,
                rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)), rcu_seq_current(&ssp->srcu_gp_seq),
                ssp->srcu_gp_seq_needed);
        return;
    }
    if (!ssp->sda_is_static) {
        free_percpu(ssp->sda);
        ssp->sda = nullptr;
    }
    kfree(ssp->node);
    ssp->node = nullptr;
    ssp->srcu_size_state = SRCU_SIZE_SMALL;
}

void call_srcu(srcu_struct *ssp, rcu_callback *rhp, void (*func)(rcu_callback *head))
{
    rhp->func = func;
    srcu_gp_start_if_needed(ssp, rhp, true);
}

void synchronize_srcu_expedited(srcu_struct *ssp)
{
    __synchronize_srcu(ssp, rcu_gp_is_normal());
}

void synchronize_srcu(srcu_struct *ssp)
{
    if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
        synchronize_srcu_expedited(ssp);
    else
        __synchronize_srcu(ssp, true);
}

unsigned long get_state_synchronize_srcu(srcu_struct *ssp)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return rcu_seq_snap(&ssp->srcu_gp_seq);
}

unsigned long start_poll_synchronize_srcu(srcu_struct *ssp)
{
    return srcu_gp_start_if_needed(ssp, nullptr, true);
}

bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie)
{
    if (!rcu_seq_done(&ssp->srcu_gp_seq, cookie))
        return false;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return true;
}

void srcu_barrier(srcu_struct *ssp) KOVRA_NO_TSA
{
    const unsigned long s = rcu_seq_snap(&ssp->srcu_barrier_seq);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    check_init_srcu_struct(ssp);
    mutex_lock(&ssp->srcu_barrier_mutex);
    if (rcu_seq_done(&ssp->srcu_barrier_seq, s)) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        mutex_unlock(&ssp->srcu_barrier_mutex);
        return; // another barrier did the work
    }
    rcu_seq_start(&ssp->srcu_barrier_seq);
    init_completion(&ssp->srcu_barrier_completion);
    atomic_set(&ssp->srcu_barrier_cpu_cnt, 1);

    const int idx = __srcu_read_lock(ssp);
    if (srcu_size_state_acquire(ssp) < SRCU_SIZE_WAIT_BARRIER) {
        srcu_barrier_one_cpu(ssp, per_cpu_ptr(ssp->sda, boot_cpu));
    } else {
        int cpu;
        for_each_possible_cpu(cpu)
            srcu_barrier_one_cpu(ssp, per_cpu_ptr(ssp->sda, cpu));
    }
    __srcu_read_unlock(ssp, idx);

    if (atomic_dec_and_test(&ssp->srcu_barrier_cpu_cnt))
        complete(&ssp->srcu_barrier_completion);
    wait_for_completion(&ssp->srcu_barrier_completion);
    rcu_seq_end(&ssp->srcu_barrier_seq);
    mutex_unlock(&ssp->srcu_barrier_mutex);
}

unsigned long srcu_batches_completed(srcu_struct *ssp)
{
    return READ_ONCE(ssp->srcu_idx);
}

void srcu_init()
{
    if (SRCU_SIZING_IS(SRCU_SIZING_AUTO)) {
        if (nr_cpu_ids >= static_cast<unsigned int>(big_cpu_lim)) {
            convert_to_big = SRCU_SIZING_INIT;
            pr_info("rcu: %s: Setting srcu_struct sizes to big.\n", __func__);
        } else {
            convert_to_big = SRCU_SIZING_NONE | SRCU_SIZING_CONTEND;
            pr_info("rcu: %s: Setting srcu_struct sizes based on contention.\n", __func__);
        }
    }
    WRITE_ONCE(srcu_init_done, true);
    for (;;) {
        srcu_struct *ssp;
        {
            spin_guard g(&srcu_boot_lock);
            if (list_empty(&srcu_boot_list))
                break;
            ssp = container_of(srcu_boot_list.next, &srcu_struct::boot_entry);
            list_del_init(&ssp->boot_entry);
        }
        if (SRCU_SIZING_IS_INIT() && srcu_size_state_acquire(ssp) == SRCU_SIZE_SMALL)
            __atomic_store_n(&ssp->srcu_size_state, static_cast<int>(SRCU_SIZE_ALLOC), __ATOMIC_RELEASE);
        queue_work(system_unbound_wq, &ssp->work);
    }
}

extern "C" int srcu_bootup_announce()
{
    pr_info("rcu: Hierarchical SRCU implementation.\n");
    if (exp_holdoff != 25000)
        pr_info("rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
    if (srcu_retry_check_delay != 5)
        pr_info("rcu: \tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
    if (srcu_max_nodelay != 1000)
        pr_info("rcu: \tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
    pr_info("rcu: \tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
    return 0;
}
early_initcall(srcu_bootup_announce);

// Workqueues exist by then; requests made earlier wait on the boot list.
extern "C" int srcu_init_call()
{
    srcu_init();
    return 0;
}
core_initcall(srcu_init_call);
