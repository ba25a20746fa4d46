// Priorities and load weights: the nice-to-weight tables, nice changes and
// the priority boost of the priority-inheriting locks.

#include "sched.h"

const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

static constexpr u64 WEIGHT_IDLEPRIO = 3;
static constexpr u32 WMULT_IDLEPRIO = 1431655765;

void set_load_weight(task_struct *p, bool update_load)
{
    load_weight lw;
    if (task_has_idle_policy(p)) {
        lw.weight = WEIGHT_IDLEPRIO << 10;
        lw.inverse_weight = WMULT_IDLEPRIO;
    } else {
        const int index = p->nice_prio - MAX_RT_PRIO;
        lw.weight = static_cast<u64>(sched_prio_to_weight[index]) << 10;
        lw.inverse_weight = sched_prio_to_wmult[index];
    }
    if (update_load && p->sched_class == &fair_sched_class)
        reweight_task(p, &lw);
    else
        p->fair.load = lw;
}

static int normal_prio(const task_struct *p)
{
    if (p->policy == SCHED_DEADLINE)
        return -1;
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
        return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_priority);
    return p->nice_prio;
}

static const sched_policy_class *class_for_prio(int prio)
{
    if (dl_prio(prio))
        return &dl_sched_class;
    if (rt_prio(prio))
        return &rt_sched_class;
    return &fair_sched_class;
}

static void check_class_changed(rq *rq, task_struct *p, const sched_policy_class *prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_prio(p->prio)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
}

void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
    const int prio = pi_task && pi_task->prio < p->base_prio ? pi_task->prio : p->base_prio;
    if (p->pi_donor == pi_task && prio == p->prio && !dl_prio(prio))
        return;

    rq_lock_cookie rf;
    rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    p->pi_donor = pi_task;

    if (prio != p->prio || dl_prio(prio)) {
        if (unlikely(p == rq->idle)) {
            // The idle task is never boosted.
            WARN_ON(p != rq->curr);
            WARN_ON(p->pi_waiting_on);
        } else {
            const int oldprio = p->prio;
            const sched_policy_class *prev_class = p->sched_class;
            int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
            if (oldprio == prio)
                queue_flag &= ~DEQUEUE_MOVE;
            const bool queued = task_on_rq_queued(p);
            const bool running = task_current(rq, p);
            if (queued)
                dequeue_task(rq, p, queue_flag);
            if (running)
                put_prev_task(rq, p);

            if (rt_prio(prio) && !dl_prio(prio)) {
                if (oldprio < prio)
                    queue_flag |= ENQUEUE_HEAD;
            } else if (!dl_prio(prio) && rt_prio(oldprio)) {
                p->realtime.timeout = 0;
            }
            p->prio = prio;
            p->sched_class = class_for_prio(prio);

            if (queued)
                enqueue_task(rq, p, queue_flag);
            if (running)
                set_next_task(rq, p);
            check_class_changed(rq, p, prev_class, oldprio);
        }
    }

    preempt_disable();
    rq_unpin_lock(rq, &rf);
    run_balance_callbacks(rq);
    raw_spin_rq_unlock(rq);
    preempt_enable();
}

void set_user_nice(task_struct *p, long nice)
{
    if (task_nice(p) == nice || nice < -20 || nice > 19)
        return;
    rq_lock_cookie rf;
    rq *rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
        p->nice_prio = NICE_TO_PRIO(nice);
        task_rq_unlock(rq, p, &rf);
        return;
    }
    const bool queued = task_on_rq_queued(p);
    const bool running = task_current(rq, p);
    if (queued)
        dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    if (running)
        put_prev_task(rq, p);
    p->nice_prio = NICE_TO_PRIO(nice);
    set_load_weight(p, true);
    const int old_prio = p->prio;
    p->base_prio = normal_prio(p);
    p->prio = rt_prio(old_prio) ? old_prio : p->base_prio;
    if (queued)
        enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    if (running)
        set_next_task(rq, p);
    p->sched_class->prio_changed(rq, p, old_prio);
    task_rq_unlock(rq, p, &rf);
}
