// The real-time class: FIFO and round-robin tasks at fixed priorities, one
// list per priority and a bitmap of the non-empty lists.

#include "sched.h"

#include <kovra/bitops.h>

int sched_rr_timeslice = RR_TIMESLICE;
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

u64 global_rt_runtime()
{
    if (sysctl_sched_rt_runtime < 0)
        return ~0ULL;
    return static_cast<u64>(sysctl_sched_rt_runtime) * 1000;
}

static inline task_struct *rt_task_of(rt_entity *rt_se)
{
    return container_of(rt_se, &task_struct::realtime);
}

static inline bool on_rt_rq(const rt_entity *rt_se)
{
    return rt_se->on_rq;
}

void init_rt_rq(rt_rq *rt_rq)
{
    rt_prio_array *array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; i++) {
        INIT_LIST_HEAD(array->queue + i);
        __clear_bit(i, array->bitmap);
    }
    // The delimiter that ends every first-bit search.
    __set_bit(MAX_RT_PRIO, array->bitmap);
    rt_rq->top_prio = MAX_RT_PRIO - 1;
    rt_rq->next_prio = MAX_RT_PRIO - 1;
    rt_rq->rt_nr_running = 0;
    rt_rq->rr_count = 0;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->migr_total = 0;
    rt_rq->overload_flag = 0;
    rt_rq->counted_flag = 0;
    rt_rq->rt_throttled = 0;
    rt_rq->rt_time = 0;
    rt_rq->rt_runtime = 0;
    raw_spin_lock_init(&rt_rq->runtime_lock);
}

static inline int sched_find_first_bit(const unsigned long *b)
{
    for (int i = 0; i < RT_PRIO_WORDS; i++) {
        if (b[i])
            return i * 64 + __builtin_ctzl(b[i]);
    }
    return RT_PRIO_WORDS * 64;
}

// ---- The queue's share of the run queue's count ----

static void dequeue_top_rt_rq(rt_rq *rt_rq, unsigned int count)
{
    rq *rq = container_of(rt_rq, &rq::rt_queue);
    if (!rt_rq->counted_flag)
        return;
    BUG_ON(!rq->nr_running);
    sub_nr_running(rq, count);
    rt_rq->counted_flag = 0;
}

static void enqueue_top_rt_rq(rt_rq *rt_rq)
{
    rq *rq = container_of(rt_rq, &rq::rt_queue);
    if (rt_rq->counted_flag || rt_rq->rt_throttled)
        return;
    if (rt_rq->rt_nr_running) {
        add_nr_running(rq, rt_rq->rt_nr_running);
        rt_rq->counted_flag = 1;
    }
}

// ---- Counters ----

static void inc_rt_tasks(rt_entity *rt_se, rt_rq *rt_rq)
{
    task_struct *p = rt_task_of(rt_se);
    WARN_ON(!rt_prio(p->prio));
    rt_rq->rt_nr_running++;
    if (p->policy == SCHED_RR)
        rt_rq->rr_count++;
    if (p->prio < rt_rq->top_prio)
        rt_rq->top_prio = p->prio;
    rt_rq->migr_total++;
    if (p->allowed_count > 1)
        rt_rq->rt_nr_migratory++;
}

static void dec_rt_tasks(rt_entity *rt_se, rt_rq *rt_rq)
{
    task_struct *p = rt_task_of(rt_se);
    WARN_ON(!rt_prio(p->prio));
    WARN_ON(!rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    if (p->policy == SCHED_RR)
        rt_rq->rr_count--;
    rt_rq->migr_total--;
    if (p->allowed_count > 1)
        rt_rq->rt_nr_migratory--;
    if (rt_rq->rt_nr_running) {
        if (p->prio == rt_rq->top_prio)
            rt_rq->top_prio = sched_find_first_bit(rt_rq->active.bitmap);
    } else {
        rt_rq->top_prio = MAX_RT_PRIO - 1;
    }
}

// ---- Queueing ----

static void __enqueue_rt_entity(rt_entity *rt_se, rt_rq *rt_rq, unsigned int flags)
{
    rt_prio_array *array = &rt_rq->active;
    list_head *queue = array->queue + rt_task_of(rt_se)->prio;

    WARN_ONCE(rt_se->on_list, "rt_se->on_list\n");
    if (flags & ENQUEUE_HEAD)
        list_add(&rt_se->run_list, queue);
    else
        list_add_tail(&rt_se->run_list, queue);
    __set_bit(rt_task_of(rt_se)->prio, array->bitmap);
    rt_se->on_list = 1;
    rt_se->on_rq = 1;
    inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(rt_entity *rt_se, rt_rq *rt_rq)
{
    rt_prio_array *array = &rt_rq->active;
    const int prio = rt_task_of(rt_se)->prio;

    WARN_ONCE(!rt_se->on_list, "!rt_se->on_list\n");
    list_del_init(&rt_se->run_list);
    if (list_empty(array->queue + prio))
        __clear_bit(prio, array->bitmap);
    rt_se->on_list = 0;
    rt_se->on_rq = 0;
    dec_rt_tasks(rt_se, rt_rq);
}

static void enqueue_task_rt(rq *rq, task_struct *p, int flags)
{
    rt_entity *rt_se = &p->realtime;
    rt_rq *rt_rq = &rq->rt_queue;

    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    dequeue_top_rt_rq(rt_rq, rt_rq->rt_nr_running);
    if (on_rt_rq(rt_se))
        __dequeue_rt_entity(rt_se, rt_rq);
    __enqueue_rt_entity(rt_se, rt_rq, flags);
    enqueue_top_rt_rq(rt_rq);
}

static void update_curr_rt(rq *rq);

static void dequeue_task_rt(rq *rq, task_struct *p, int)
{
    rt_entity *rt_se = &p->realtime;
    rt_rq *rt_rq = &rq->rt_queue;

    update_curr_rt(rq);
    dequeue_top_rt_rq(rt_rq, rt_rq->rt_nr_running);
    if (on_rt_rq(rt_se))
        __dequeue_rt_entity(rt_se, rt_rq);
    enqueue_top_rt_rq(rt_rq);
}

// Round robin: move the entity to the tail of its priority's list.
static void requeue_task_rt(rq *rq, task_struct *p, int head)
{
    rt_entity *rt_se = &p->realtime;
    if (!on_rt_rq(rt_se))
        return;
    list_head *queue = rq->rt_queue.active.queue + p->prio;
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(rq *rq)
{
    requeue_task_rt(rq, rq->curr, 0);
}

// ---- Runtime ----

// Run time of the current task since its last stamp, charged to it; shared
// with the classes that keep no entity tree of their own.
s64 update_curr_common(rq *rq)
{
    task_struct *curr = rq->curr;
    const u64 now = rq_clock_task(rq);
    s64 delta_exec = static_cast<s64>(now - curr->fair.exec_start);
    if (unlikely(delta_exec <= 0))
        return delta_exec;
    curr->fair.sum_exec_runtime += delta_exec;
    curr->fair.exec_start = now;
    return delta_exec;
}

static void update_curr_rt(rq *rq)
{
    task_struct *curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    const s64 delta_exec = update_curr_common(rq);
    if (unlikely(delta_exec <= 0))
        return;
    if (sysctl_sched_rt_runtime < 0)
        return;
    rt_rq *rt_rq = &rq->rt_queue;
    if (rt_rq->rt_runtime != ~0ULL) {
        raw_spin_guard g(&rt_rq->runtime_lock);
        rt_rq->rt_time += delta_exec;
    }
}

// ---- Picking ----

static rt_entity *pick_next_rt_entity(rt_rq *rt_rq)
{
    rt_prio_array *array = &rt_rq->active;
    const int idx = sched_find_first_bit(array->bitmap);
    BUG_ON(idx >= MAX_RT_PRIO);
    list_head *queue = array->queue + idx;
    if (WARN_ONCE(list_empty(queue), "list_empty(queue)\n"))
        return nullptr;
    return list_entry(queue->next, rt_entity, run_list);
}

static task_struct *pick_task_rt(rq *rq)
{
    rt_rq *rt_rq = &rq->rt_queue;
    if (!rt_rq->counted_flag || !rt_rq->rt_nr_running)
        return nullptr;
    rt_entity *rt_se = pick_next_rt_entity(rt_rq);
    return rt_se ? rt_task_of(rt_se) : nullptr;
}

static void set_next_task_rt(rq *rq, task_struct *p, bool)
{
    p->fair.exec_start = rq_clock_task(rq);
}

static task_struct *pick_next_task_rt(rq *rq)
{
    task_struct *p = pick_task_rt(rq);
    if (p)
        set_next_task_rt(rq, p, true);
    return p;
}

static void put_prev_task_rt(rq *rq, task_struct *)
{
    update_curr_rt(rq);
}

static int balance_rt(rq *rq, task_struct *, rq_lock_cookie *)
{
    return rq->rt_queue.counted_flag && rq->rt_queue.rt_nr_running;
}

// ---- Preemption ----

static void check_preempt_curr_rt(rq *rq, task_struct *p, int)
{
    if (p->prio < rq->curr->prio)
        resched_curr(rq);
}

static int select_task_rq_rt(task_struct *, int cpu, int)
{
    return cpu;
}

static void task_tick_rt(rq *rq, task_struct *p, int)
{
    rt_entity *rt_se = &p->realtime;
    update_curr_rt(rq);

    // FIFO tasks run until they give the CPU up.
    if (p->policy != SCHED_RR)
        return;
    if (--rt_se->time_slice)
        return;
    rt_se->time_slice = sched_rr_timeslice;

    // Alone at its priority: keep running.
    if (rt_se->run_list.prev != rt_se->run_list.next) {
        requeue_task_rt(rq, p, 0);
        resched_curr(rq);
    }
}

static void switched_to_rt(rq *rq, task_struct *p)
{
    if (task_current(rq, p))
        return;
    if (task_on_rq_queued(p) && p->prio < rq->curr->prio)
        resched_curr(rq);
}

static void prio_changed_rt(rq *rq, task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (task_current(rq, p)) {
        if (p->prio > rq->rt_queue.top_prio)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
    (void)oldprio;
}

static unsigned int get_rr_interval_rt(rq *, task_struct *task)
{
    return task->policy == SCHED_RR ? static_cast<unsigned int>(sched_rr_timeslice) : 0;
}

void init_sched_rt_class() {}

const sched_policy_class rt_sched_class = {
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .set_next_task = set_next_task_rt,
    .balance = balance_rt,
    .select_task_rq = select_task_rq_rt,
    .pick_task = pick_task_rt,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .find_lock_target_rq = nullptr,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
    .task_change_group = nullptr,
};
