// The stop class: at most one task per CPU, the stopper thread, which runs
// before everything else and never moves.

#include "sched.h"

static bool sched_stop_runnable(rq *rq)
{
    return rq->stopper && task_on_rq_queued(rq->stopper);
}

static void enqueue_task_stop(rq *rq, task_struct *, int)
{
    add_nr_running(rq, 1);
}

static void dequeue_task_stop(rq *rq, task_struct *, int)
{
    sub_nr_running(rq, 1);
}

static void yield_task_stop(rq *)
{
    BUG();
}

static void check_preempt_curr_stop(rq *, task_struct *, int) {}

static void set_next_task_stop(rq *rq, task_struct *stop, bool)
{
    stop->fair.exec_start = rq_clock_task(rq);
}

static task_struct *pick_task_stop(rq *rq)
{
    return sched_stop_runnable(rq) ? rq->stopper : nullptr;
}

static task_struct *pick_next_task_stop(rq *rq)
{
    task_struct *p = pick_task_stop(rq);
    if (p)
        set_next_task_stop(rq, p, true);
    return p;
}

static void put_prev_task_stop(rq *rq, task_struct *)
{
    update_curr_common(rq);
}

static int balance_stop(rq *rq, task_struct *, rq_lock_cookie *)
{
    return sched_stop_runnable(rq);
}

static int select_task_rq_stop(task_struct *p, int, int)
{
    return task_cpu(p);
}

static void task_tick_stop(rq *, task_struct *, int) {}

static void switched_to_stop(rq *, task_struct *)
{
    BUG();
}

static void prio_changed_stop(rq *, task_struct *, int)
{
    BUG();
}

static void update_curr_stop(rq *) {}

const sched_policy_class stop_sched_class = {
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .set_next_task = set_next_task_stop,
    .balance = balance_stop,
    .select_task_rq = select_task_rq_stop,
    .pick_task = pick_task_stop,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .find_lock_target_rq = nullptr,
    .task_tick = task_tick_stop,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_stop,
    .task_change_group = nullptr,
};
