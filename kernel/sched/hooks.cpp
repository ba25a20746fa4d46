// Where the rest of the kernel drives the scheduler: the tick, the birth of
// a task and its last switch away.

#include "sched.h"

void scheduler_tick()
{
    rq_lock_cookie rf;
    rq *rq = this_rq();
    rq_lock(rq, &rf);
    task_struct *curr = rq->curr;
    update_rq_clock(rq);
    curr->sched_class->task_tick(rq, curr, 0);
    rq_unlock(rq, &rf);
}

// Scheduler part of a new task record, before it is visible to anyone.
void __sched_fork(task_struct *p)
{
    p->rq_state = 0;
    p->fair.on_rq = 0;
    p->fair.exec_start = 0;
    p->fair.sum_exec_runtime = 0;
    p->fair.prev_runtime_sum = 0;
    p->fair.nr_migrations = 0;
    p->fair.vruntime = 0;
    p->fair.queue = nullptr;
    p->fair.own_queue = nullptr;
    p->fair.parent = nullptr;
    p->fair.depth = 0;
    RB_CLEAR_NODE(&p->fair.timeline_node);
    INIT_LIST_HEAD(&p->fair.task_link);

    RB_CLEAR_NODE(&p->deadline.node);
    p->deadline.dl_runtime = p->deadline.dl_deadline = p->deadline.dl_period = 0;
    p->deadline.runtime = 0;
    p->deadline.deadline = 0;
    p->deadline.flags = 0;

    INIT_LIST_HEAD(&p->realtime.run_list);
    p->realtime.timeout = 0;
    p->realtime.time_slice = sched_rr_timeslice;
    p->realtime.on_rq = 0;
    p->realtime.on_list = 0;

    p->wake_link.llist.next = nullptr;
    p->wake_link.u_flags = 0x30;
    p->affinity_request = nullptr;
}

int sched_fork(unsigned long, task_struct *p)
{
    __sched_fork(p);
    p->__state = TASK_NEW;
    // A priority boost of the parent is not inherited.
    p->prio = current->base_prio;

    if (unlikely(p->fork_reset)) {
        if (p->policy != SCHED_NORMAL && p->policy != SCHED_BATCH && p->policy != SCHED_IDLE) {
            p->policy = SCHED_NORMAL;
            p->nice_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (PRIO_TO_NICE(p->nice_prio) < 0) {
            p->nice_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->base_prio = p->nice_prio;
        set_load_weight(p, false);
        p->fork_reset = 0;
    }

    if (dl_prio(p->prio))
        return -11;
    p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    init_entity_runnable_average(&p->fair);

    p->run_stats = {};
    p->on_cpu = 0;
    p->thread_info.preempt_count = FORK_PREEMPT_COUNT;
    p->thread_info.lazy_disable_count = 0;
    return 0;
}

// Once the task's group is known: place it on this CPU and let its class
// prepare it.
void sched_cgroup_fork(task_struct *p) KOVRA_NO_TSA
{
    const unsigned long flags = raw_spin_lock_irqsave(&p->priority_lock);
    p->group = current->group;
    __set_task_cpu(p, smp_processor_id());
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);
    raw_spin_unlock_irqrestore(&p->priority_lock, flags);
}

void sched_post_fork(task_struct *) {}

extern "C" void schedule_tail(task_struct *prev)
{
    // Releases the queue lock the parent's __schedule took.
    finish_task_switch(prev);
    preempt_enable();
}

[[noreturn]] void do_task_dead()
{
    // Preemption goes off before TASK_DEAD is set: a preemption in between
    // would leave the task queued while the switch away from it frees its
    // stack and drops its last reference.
    preempt_disable();
    {
        const unsigned long flags = raw_spin_lock_irqsave(&current->priority_lock);
        WRITE_ONCE(current->__state, TASK_DEAD);
        raw_spin_unlock_irqrestore(&current->priority_lock, flags);
    }
    current->flags |= PF_NOFREEZE;
    schedule_dead();
    BUG();
}

u64 task_sched_runtime(task_struct *p)
{
    if (!p->on_cpu || !task_on_rq_queued(p))
        return READ_ONCE(p->fair.sum_exec_runtime);
    rq_lock_cookie rf;
    rq *rq = task_rq_lock(p, &rf);
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    const u64 ns = p->fair.sum_exec_runtime;
    task_rq_unlock(rq, p, &rf);
    return ns;
}
