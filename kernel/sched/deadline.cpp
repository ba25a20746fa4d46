// The deadline class. Tasks enter it only through sched_setattr, which does
// not exist yet; until then the class holds a queue ordered by absolute
// deadline and runs the earliest, without bandwidth admission, replenishment
// or migration.

#include "sched.h"

static inline task_struct *dl_task_of(dl_entity *dl_se)
{
    return container_of(dl_se, &task_struct::deadline);
}

void init_dl_rq(dl_rq *dl_rq)
{
    dl_rq->root = RB_ROOT_CACHED;
    dl_rq->dl_nr_running = 0;
    dl_rq->running_bw = 0;
}

static void enqueue_task_dl(rq *rq, task_struct *p, int)
{
    dl_rq *dl_rq = &rq->dl_queue;
    dl_entity *dl_se = &p->deadline;
    rbtree_node **link = &dl_rq->root.rb_root.rb_node;
    rbtree_node *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        dl_entity *entry = rb_entry(parent, dl_entity, node);
        if (static_cast<s64>(dl_se->deadline - entry->deadline) < 0) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&dl_se->node, parent, link);
    rb_insert_color_cached(&dl_se->node, &dl_rq->root, leftmost);
    dl_rq->dl_nr_running++;
    add_nr_running(rq, 1);
}

static void dequeue_task_dl(rq *rq, task_struct *p, int)
{
    dl_entity *dl_se = &p->deadline;
    if (RB_EMPTY_NODE(&dl_se->node))
        return;
    rb_erase_cached(&dl_se->node, &rq->dl_queue.root);
    RB_CLEAR_NODE(&dl_se->node);
    rq->dl_queue.dl_nr_running--;
    sub_nr_running(rq, 1);
}

static void yield_task_dl(rq *) {}

static void check_preempt_curr_dl(rq *rq, task_struct *p, int)
{
    if (static_cast<s64>(p->deadline.deadline - rq->curr->deadline.deadline) < 0)
        resched_curr(rq);
}

static task_struct *pick_task_dl(rq *rq)
{
    rbtree_node *left = rb_first_cached(&rq->dl_queue.root);
    return left ? dl_task_of(rb_entry(left, dl_entity, node)) : nullptr;
}

static void set_next_task_dl(rq *rq, task_struct *p, bool)
{
    p->fair.exec_start = rq_clock_task(rq);
}

static task_struct *pick_next_task_dl(rq *rq)
{
    task_struct *p = pick_task_dl(rq);
    if (p)
        set_next_task_dl(rq, p, true);
    return p;
}

static void put_prev_task_dl(rq *rq, task_struct *)
{
    update_curr_common(rq);
}

static int balance_dl(rq *rq, task_struct *, rq_lock_cookie *)
{
    return rq->dl_queue.dl_nr_running != 0;
}

static int select_task_rq_dl(task_struct *, int cpu, int)
{
    return cpu;
}

static void task_tick_dl(rq *rq, task_struct *, int)
{
    update_curr_common(rq);
}

static void switched_to_dl(rq *rq, task_struct *p)
{
    if (task_on_rq_queued(p) && !task_current(rq, p))
        check_preempt_curr_dl(rq, p, 0);
}

static void prio_changed_dl(rq *, task_struct *, int) {}

static void update_curr_dl(rq *rq)
{
    update_curr_common(rq);
}

void init_sched_dl_class() {}

const sched_policy_class dl_sched_class = {
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .set_next_task = set_next_task_dl,
    .balance = balance_dl,
    .select_task_rq = select_task_rq_dl,
    .pick_task = pick_task_dl,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .find_lock_target_rq = nullptr,
    .task_tick = task_tick_dl,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_dl,
    .task_change_group = nullptr,
};
