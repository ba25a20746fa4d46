// The slow paths of tasks-trace readers: leaving a section the grace period
// asked about, being switched out inside one, and exiting.

#include "tasks.h"

#include <kovra/bug.h>
#include <kovra/printk.h>
#include <kovra/rcupdate_trace.h>
#include <kovra/sched.h>
#include <kovra/smp.h>

#include <asm/irqflags.h>

// The whole word is swapped so that a concurrent change of another byte
// (blocked, barrier request) is never overwritten. A swap that failed only
// because another byte moved is retried: giving up then would report the
// old need-QS byte as if the change had been made.
u8 rcu_trc_cmpxchg_need_qs(task_struct *t, u8 old, u8 nw)
{
    rcu_trc_special cur;
    cur.s = __atomic_load_n(&t->trc_reader_special.s, __ATOMIC_RELAXED);
    for (;;) {
        if (cur.b.need_qs != old)
            return cur.b.need_qs;
        rcu_trc_special want = cur;
        want.b.need_qs = nw;
        if (__atomic_compare_exchange_n(&t->trc_reader_special.s, &cur.s, want.s, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return old;
    }
}

// The analysis cannot follow the queue lock through the per-CPU pointer.
void rcu_read_unlock_trace_special(task_struct *t) KOVRA_NO_TSA
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    rcu_trc_special trs;
    trs.s = __atomic_load_n(&t->trc_reader_special.s, __ATOMIC_ACQUIRE);
    if (trs.b.need_mb)
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (trs.b.need_qs == (TRC_NEED_QS_CHECKED | TRC_NEED_QS)) {
        const u8 result = rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS_CHECKED | TRC_NEED_QS, TRC_NEED_QS_CHECKED);
        WARN_ONCE(result != (TRC_NEED_QS_CHECKED | TRC_NEED_QS), "%s: result = %d", __func__, result);
    }
    if (trs.b.blocked) {
        rcu_tasks_cpu_queue *rtpcp = rcu_tasks_trace_queue(t->trc_blkd_cpu);
        unsigned long flags;
        local_irq_save(flags);
        raw_spin_lock(&rtpcp->lock);
        list_del_init(&t->trc_blkd_node);
        WRITE_ONCE(t->trc_reader_special.b.blocked, static_cast<u8>(false));
        raw_spin_unlock(&rtpcp->lock);
        local_irq_restore(flags);
    }
    WRITE_ONCE(t->trc_reader_nesting, 0);
}

void rcu_tasks_trace_qs_blkd(task_struct *t) KOVRA_NO_TSA
{
    unsigned long flags;
    local_irq_save(flags);
    const int cpu = static_cast<int>(smp_processor_id());
    rcu_tasks_cpu_queue *rtpcp = rcu_tasks_trace_queue(cpu);
    raw_spin_lock(&rtpcp->lock);
    t->trc_blkd_cpu = cpu;
    if (!rtpcp->rtp_blkd_tasks.next)
        INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
    list_add(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
    WRITE_ONCE(t->trc_reader_special.b.blocked, static_cast<u8>(true));
    raw_spin_unlock(&rtpcp->lock);
    local_irq_restore(flags);
}

// A task must not exit inside a section; if it did, its section is ended
// here so that the grace period does not wait for it forever.
void exit_tasks_rcu_finish_trace(task_struct *t)
{
    rcu_trc_special trs;
    trs.s = READ_ONCE(t->trc_reader_special.s);
    (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
    WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
    if (WARN_ON_ONCE((READ_ONCE(t->trc_reader_special.b.need_qs) & TRC_NEED_QS) || trs.b.blocked))
        rcu_read_unlock_trace_special(t);
    else
        WRITE_ONCE(t->trc_reader_nesting, 0);
}
