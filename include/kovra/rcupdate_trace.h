// Tasks-trace RCU: read-side sections that may sleep, marked by a per-task
// depth counter. The grace period inspects running tasks and the readers
// that blocked inside a section, so readers pay only the counter update
// (and a full barrier on CPUs that RCU does not watch).
#pragma once

#include <kovra/compiler.h>
#include <kovra/list.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/types.h>

// Bits of the need-QS byte of the reader's state word.
#define TRC_NEED_QS 0x1         // the reader must report when it leaves
#define TRC_NEED_QS_CHECKED 0x2 // the grace period has examined the task

void rcu_read_unlock_trace_special(task_struct *t);
u8 rcu_trc_cmpxchg_need_qs(task_struct *t, u8 old, u8 nw);
void rcu_tasks_trace_qs_blkd(task_struct *t);

static inline void rcu_read_lock_trace()
{
    task_struct *t = current;
    WRITE_ONCE(t->trc_reader_nesting, READ_ONCE(t->trc_reader_nesting) + 1);
    barrier();
    if (READ_ONCE(t->trc_reader_special.b.need_mb))
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// The INT_MIN marker while leaving the outermost section tells an inspector
// that the reader is on its way out and must be looked at again.
static inline void rcu_read_unlock_trace()
{
    task_struct *t = current;
    const int nesting = READ_ONCE(t->trc_reader_nesting) - 1;
    barrier();
    WRITE_ONCE(t->trc_reader_nesting, INT_MIN + nesting);
    barrier();
    if (likely(!READ_ONCE(t->trc_reader_special.s)) || nesting) {
        WRITE_ONCE(t->trc_reader_nesting, nesting);
        return;
    }
    rcu_read_unlock_trace_special(t);
}

static inline bool rcu_read_lock_trace_held()
{
    return READ_ONCE(current->trc_reader_nesting) != 0;
}

// Context switch of `t`: a reader examined outside its section reports
// now; one switched out inside a section goes on this CPU's blocked list.
static inline void rcu_tasks_trace_qs(task_struct *t)
{
    const int d = READ_ONCE(t->trc_reader_nesting);
    if (READ_ONCE(t->trc_reader_special.b.need_qs) == TRC_NEED_QS && d == 0)
        (void)rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS, TRC_NEED_QS_CHECKED);
    else if (d != 0 && d != INT_MIN && !READ_ONCE(t->trc_reader_special.b.blocked))
        rcu_tasks_trace_qs_blkd(t);
}

// The tasks-RCU note at a context switch of `t`: a voluntary switch ends
// the classic flavour's wait for the task.
static inline void rcu_tasks_qs(task_struct *t, bool preempt)
{
    if (!preempt && READ_ONCE(t->rcu_tasks_holdout))
        WRITE_ONCE(t->rcu_tasks_holdout, static_cast<u8>(false));
    rcu_tasks_trace_qs(t);
}

// A new task is no holdout, no reader and on no list.
static inline void rcu_tasks_copy_process(task_struct *p)
{
    p->rcu_tasks_holdout = false;
    p->rcu_tasks_idle_cpu = -1;
    INIT_LIST_HEAD(&p->rcu_tasks_holdout_list);
    p->trc_reader_nesting = 0;
    p->trc_ipi_to_cpu = -1;
    p->trc_reader_special.s = 0;
    INIT_LIST_HEAD(&p->trc_holdout_list);
    INIT_LIST_HEAD(&p->trc_blkd_node);
    p->trc_blkd_cpu = -1;
}

void call_rcu_tasks_trace(rcu_callback *rhp, void (*func)(rcu_callback *head));
void synchronize_rcu_tasks_trace();
void rcu_barrier_tasks_trace();
void show_rcu_tasks_trace_gp_kthread();

