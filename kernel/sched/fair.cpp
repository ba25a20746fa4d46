// The fair class: entities ordered by virtual runtime on each queue's
// timeline, the period and slice, placement of new and waking entities,
// picking with buddies, wake-up and tick preemption.

#include "sched.h"

#include <kovra/bitops.h>
#include <kovra/log2.h>

// ---- Tunables ----

unsigned int sysctl_sched_latency = 6000000;
static unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
static unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_idle_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
static unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_tunable_scaling = 1;
unsigned int sysctl_sched_migration_cost = 500000;
unsigned int sysctl_sched_nr_migrate = 8;
unsigned int sysctl_sched_child_runs_first;
unsigned int sched_nr_latency = 8;

static unsigned int get_update_sysctl_factor(unsigned int cpus)
{
    cpus = cpus < 8 ? cpus : 8;
    switch (sysctl_sched_tunable_scaling) {
    case 0:
        return 1;
    case 1:
        return cpus ? 1 + static_cast<unsigned int>(ilog2(cpus)) : 0;
    default:
        return cpus;
    }
}

void update_sysctl_for_cpus(unsigned int online)
{
    const unsigned int factor = get_update_sysctl_factor(online);
    sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
    sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
    sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

static void update_sysctl()
{
    update_sysctl_for_cpus(static_cast<unsigned int>(atomic_read(&__num_online_cpus)));
}

void sched_init_granularity()
{
    update_sysctl();
}

// The scaling mode changed: keep the current values as the new base.
void sched_update_scaling()
{
    const unsigned int factor = get_update_sysctl_factor(static_cast<unsigned int>(atomic_read(&__num_online_cpus)));
    normalized_sysctl_sched_latency = factor ? sysctl_sched_latency / factor : 0;
    normalized_sysctl_sched_min_granularity = factor ? sysctl_sched_min_granularity / factor : 0;
    normalized_sysctl_sched_wakeup_granularity = factor ? sysctl_sched_wakeup_granularity / factor : 0;
    sched_nr_latency = sysctl_sched_min_granularity
                           ? (sysctl_sched_latency + sysctl_sched_min_granularity - 1) / sysctl_sched_min_granularity
                           : 0;
}

// ---- Entity helpers ----

#define for_each_sched_entity(se) for (; se; se = se->parent)

static inline task_struct *task_of(runnable_entity *se)
{
    WARN_ONCE(se->own_queue, "!entity_is_task(se)\n");
    return container_of(se, &task_struct::fair);
}
static inline bool entity_is_task(const runnable_entity *se)
{
    return !se->own_queue;
}
static inline cfs_rq *cfs_rq_of(runnable_entity *se)
{
    return se->queue;
}
static inline cfs_rq *group_cfs_rq(runnable_entity *se)
{
    return se->own_queue;
}
static inline rq *rq_of(cfs_rq *q)
{
    return q->rq;
}
static inline cfs_rq *task_cfs_rq(task_struct *p)
{
    return p->fair.queue;
}
static inline bool se_is_idle(runnable_entity *se)
{
    if (entity_is_task(se))
        return task_has_idle_policy(task_of(se));
    return group_cfs_rq(se)->idle;
}
static inline bool cfs_rq_is_idle_only(const cfs_rq *q)
{
    return q->nr_running && q->nr_running == q->idle_nr_running;
}
static inline bool entity_before(const runnable_entity *a, const runnable_entity *b)
{
    return static_cast<s64>(a->vruntime - b->vruntime) < 0;
}
static inline u64 max_vruntime(u64 a, u64 b)
{
    return static_cast<s64>(b - a) > 0 ? b : a;
}
static inline u64 min_vruntime(u64 a, u64 b)
{
    return static_cast<s64>(b - a) < 0 ? b : a;
}

// Both entities' queue once they stand on the same one, else null.
static inline cfs_rq *is_same_group(runnable_entity *se, runnable_entity *pse)
{
    return se->queue == pse->queue ? se->queue : nullptr;
}

static void find_matching_se(runnable_entity **se, runnable_entity **pse)
{
    int se_depth = (*se)->depth;
    int pse_depth = (*pse)->depth;
    while (se_depth > pse_depth) {
        se_depth--;
        *se = (*se)->parent;
    }
    while (pse_depth > se_depth) {
        pse_depth--;
        *pse = (*pse)->parent;
    }
    while (!is_same_group(*se, *pse)) {
        *se = (*se)->parent;
        *pse = (*pse)->parent;
    }
}

// ---- Weights and scaled deltas ----

static constexpr u64 WMULT_CONST = 0xffffffffULL;

static inline u64 scale_load_down(u64 w)
{
    if (!w)
        return 0;
    return w < 2048 ? 2 : w >> 10;
}

static inline void update_load_add(load_weight *lw, u64 inc)
{
    lw->weight += inc;
    lw->inverse_weight = 0;
}

static inline void update_load_sub(load_weight *lw, u64 dec)
{
    lw->weight -= dec;
    lw->inverse_weight = 0;
}

static void __update_inv_weight(load_weight *lw)
{
    if (likely(lw->inverse_weight))
        return;
    const u64 w = scale_load_down(lw->weight);
    if (w >= WMULT_CONST)
        lw->inverse_weight = 1;
    else if (!w)
        lw->inverse_weight = static_cast<u32>(WMULT_CONST);
    else
        lw->inverse_weight = static_cast<u32>(WMULT_CONST / w);
}

// delta * weight / lw.weight as a 64-bit fixed-point product on the cached
// inverse: no division on the hot path.
u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw)
{
    u64 fact = scale_load_down(weight);
    u32 fact_hi = static_cast<u32>(fact >> 32);
    int shift = 32;

    __update_inv_weight(lw);
    if (unlikely(fact_hi)) {
        const int fs = fls(fact_hi);
        shift -= fs;
        fact >>= fs;
    }
    fact = static_cast<u64>(static_cast<u32>(fact)) * lw->inverse_weight;
    fact_hi = static_cast<u32>(fact >> 32);
    if (fact_hi) {
        const int fs = fls(fact_hi);
        shift -= fs;
        fact >>= fs;
    }
    return static_cast<u64>((static_cast<unsigned __int128>(delta_exec) * fact) >> shift);
}

static inline u64 calc_delta_fair(u64 delta, runnable_entity *se)
{
    if (unlikely(se->load.weight != NICE_0_LOAD))
        delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
    return delta;
}

// ---- Timeline ----

static void update_min_vruntime(cfs_rq *q)
{
    runnable_entity *curr = q->current_entity;
    rbtree_node *leftmost = rb_first_cached(&q->timeline);
    u64 vruntime = q->min_vruntime;

    if (curr) {
        if (curr->on_rq)
            vruntime = curr->vruntime;
        else
            curr = nullptr;
    }
    if (leftmost) {
        runnable_entity *se = rb_entry(leftmost, runnable_entity, timeline_node);
        vruntime = curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
    }
    q->min_vruntime = max_vruntime(q->min_vruntime, vruntime);
}

static void __enqueue_entity(cfs_rq *q, runnable_entity *se)
{
    rbtree_node **link = &q->timeline.rb_root.rb_node;
    rbtree_node *parent = nullptr;
    bool leftmost = true;

    // Equal virtual runtimes go right: later arrivals run later.
    while (*link) {
        parent = *link;
        runnable_entity *entry = rb_entry(parent, runnable_entity, timeline_node);
        if (entity_before(se, entry)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&se->timeline_node, parent, link);
    rb_insert_color_cached(&se->timeline_node, &q->timeline, leftmost);
}

static void __dequeue_entity(cfs_rq *q, runnable_entity *se)
{
    rb_erase_cached(&se->timeline_node, &q->timeline);
}

runnable_entity *__pick_first_entity(cfs_rq *q)
{
    rbtree_node *left = rb_first_cached(&q->timeline);
    return left ? rb_entry(left, runnable_entity, timeline_node) : nullptr;
}

static runnable_entity *__pick_next_entity(runnable_entity *se)
{
    rbtree_node *next = rb_next(&se->timeline_node);
    return next ? rb_entry(next, runnable_entity, timeline_node) : nullptr;
}

runnable_entity *__pick_last_entity(cfs_rq *q)
{
    rbtree_node *last = rb_last(&q->timeline.rb_root);
    return last ? rb_entry(last, runnable_entity, timeline_node) : nullptr;
}

// ---- Runtime accounting ----

static void update_curr(cfs_rq *q)
{
    runnable_entity *curr = q->current_entity;
    const u64 now = rq_clock_task(rq_of(q));
    if (unlikely(!curr))
        return;
    const s64 delta_exec = static_cast<s64>(now - curr->exec_start);
    if (unlikely(delta_exec <= 0))
        return;
    curr->exec_start = now;
    curr->sum_exec_runtime += delta_exec;
    if (schedstat_enabled())
        q->exec_clock += delta_exec;
    curr->vruntime += calc_delta_fair(delta_exec, curr);
    update_min_vruntime(q);
}

static void update_curr_fair(rq *rq)
{
    update_curr(cfs_rq_of(&rq->curr->fair));
}

// ---- Period, slice and placement ----

static u64 __sched_period(unsigned long nr_running)
{
    if (unlikely(nr_running > sched_nr_latency))
        return nr_running * sysctl_sched_min_granularity;
    return sysctl_sched_latency;
}

u64 sched_slice(cfs_rq *q, runnable_entity *se)
{
    runnable_entity *init_se = se;
    unsigned int nr_running = q->nr_running;
    if (sched_feat(ALT_PERIOD))
        nr_running = rq_of(q)->fair_queue.h_nr_running;
    u64 slice = __sched_period(nr_running + !se->on_rq);

    for_each_sched_entity(se) {
        cfs_rq *qs = cfs_rq_of(se);
        load_weight *load = &qs->load;
        load_weight lw;
        if (unlikely(!se->on_rq)) {
            lw = qs->load;
            update_load_add(&lw, se->load.weight);
            load = &lw;
        }
        slice = __calc_delta(slice, se->load.weight, load);
    }

    if (sched_feat(BASE_SLICE)) {
        const u64 min_gran = (se_is_idle(init_se) && !cfs_rq_is_idle_only(q)) ? sysctl_sched_idle_min_granularity
                                                                                : sysctl_sched_min_granularity;
        if (slice < min_gran)
            slice = min_gran;
    }
    return slice;
}

static u64 sched_vslice(cfs_rq *q, runnable_entity *se)
{
    return calc_delta_fair(sched_slice(q, se), se);
}

static bool entity_is_long_sleeper(runnable_entity *se)
{
    if (!se->exec_start)
        return false;
    const s64 sleep_time = static_cast<s64>(rq_clock_task(rq_of(cfs_rq_of(se))) - se->exec_start);
    return sleep_time > (1LL << 53);
}

static void place_entity(cfs_rq *q, runnable_entity *se, int initial)
{
    u64 vruntime = q->min_vruntime;

    // A new task starts one slice behind, so forking cannot grab the CPU.
    if (initial && sched_feat(START_DEBIT))
        vruntime += sched_vslice(q, se);

    // A sleeper gets a bounded credit.
    if (!initial) {
        unsigned long thresh = se_is_idle(se) ? sysctl_sched_min_granularity : sysctl_sched_latency;
        if (sched_feat(GENTLE_FAIR_SLEEPERS))
            thresh >>= 1;
        vruntime -= thresh;
    }

    // After so long a sleep the old virtual runtime means nothing (and may
    // have wrapped).
    if (entity_is_long_sleeper(se))
        se->vruntime = vruntime;
    else
        se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// ---- Run-queue counts ----

void add_nr_running(rq *rq, unsigned int count)
{
    rq->nr_running += count;
}

void sub_nr_running(rq *rq, unsigned int count)
{
    rq->nr_running -= count;
}

// ---- Entity enqueue and dequeue ----

static void account_entity_enqueue(cfs_rq *q, runnable_entity *se)
{
    update_load_add(&q->load, se->load.weight);
    if (entity_is_task(se))
        list_add(&se->task_link, &rq_of(q)->fair_tasks);
    q->nr_running++;
    if (se_is_idle(se))
        q->idle_nr_running++;
}

static void account_entity_dequeue(cfs_rq *q, runnable_entity *se)
{
    update_load_sub(&q->load, se->load.weight);
    if (entity_is_task(se))
        list_del_init(&se->task_link);
    q->nr_running--;
    if (se_is_idle(se))
        q->idle_nr_running--;
}

static void check_spread(cfs_rq *q, runnable_entity *se)
{
    if (!schedstat_enabled())
        return;
    s64 d = static_cast<s64>(se->vruntime - q->min_vruntime);
    if (d < 0)
        d = -d;
    if (d > 3 * static_cast<s64>(sysctl_sched_latency))
        q->nr_spread_over++;
}

static void enqueue_entity(cfs_rq *q, runnable_entity *se, int flags)
{
    const bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
    const bool curr = q->current_entity == se;

    // The current entity's renormalisation must come before update_curr,
    // which would otherwise count its run against the old base.
    if (renorm && curr)
        se->vruntime += q->min_vruntime;
    update_curr(q);
    if (renorm && !curr)
        se->vruntime += q->min_vruntime;

    if (!entity_is_task(se))
        se->runnable_count = group_cfs_rq(se)->h_nr_running;
    account_entity_enqueue(q, se);

    if (flags & ENQUEUE_WAKEUP)
        place_entity(q, se, 0);
    if (flags & ENQUEUE_MIGRATED)
        se->exec_start = 0;

    check_spread(q, se);
    if (!curr)
        __enqueue_entity(q, se);
    se->on_rq = 1;
}

// Clears one kind of buddy hint from `se` up through the group hierarchy,
// stopping at the first level whose hint points elsewhere.
static void __clear_buddies(runnable_entity *se, runnable_entity *cfs_rq::*buddy)
{
    for_each_sched_entity(se) {
        cfs_rq *q = cfs_rq_of(se);
        if (q->*buddy != se)
            break;
        q->*buddy = nullptr;
    }
}

static void clear_buddies(cfs_rq *q, runnable_entity *se)
{
    static constexpr runnable_entity *cfs_rq::*buddies[] = {&cfs_rq::last_buddy, &cfs_rq::next_buddy,
                                                            &cfs_rq::skip_buddy};
    for (runnable_entity *cfs_rq::*buddy : buddies)
        if (q->*buddy == se)
            __clear_buddies(se, buddy);
}

static void dequeue_entity(cfs_rq *q, runnable_entity *se, int flags)
{
    update_curr(q);
    if (!entity_is_task(se))
        se->runnable_count = group_cfs_rq(se)->h_nr_running;

    clear_buddies(q, se);
    if (se != q->current_entity)
        __dequeue_entity(q, se);
    se->on_rq = 0;
    account_entity_dequeue(q, se);

    // Leaving other than by sleeping: keep the position relative to this
    // queue, to be rebased on the next.
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= q->min_vruntime;

    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
        update_min_vruntime(q);
}

// ---- Picking ----

// -1: se is not ahead of curr; 1: ahead by more than the wake-up
// granularity scaled to se's weight; 0 in between.
static int wakeup_preempt_entity(runnable_entity *curr, runnable_entity *se)
{
    const s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
    if (vdiff <= 0)
        return -1;
    const s64 gran = static_cast<s64>(calc_delta_fair(sysctl_sched_wakeup_granularity, se));
    return vdiff > gran ? 1 : 0;
}

static runnable_entity *pick_next_entity(cfs_rq *q, runnable_entity *curr)
{
    runnable_entity *left = __pick_first_entity(q);
    if (!left || (curr && entity_before(curr, left)))
        left = curr;
    runnable_entity *se = left;

    // Skip the yielder unless that would be unfair.
    if (q->skip_buddy == se) {
        runnable_entity *second;
        if (se == curr) {
            second = __pick_first_entity(q);
        } else {
            second = __pick_next_entity(se);
            if (!second || (curr && entity_before(curr, second)))
                second = curr;
        }
        if (second && wakeup_preempt_entity(second, left) < 1)
            se = second;
    }

    if (q->next_buddy && wakeup_preempt_entity(q->next_buddy, left) < 1)
        se = q->next_buddy;
    else if (q->last_buddy && wakeup_preempt_entity(q->last_buddy, left) < 1)
        se = q->last_buddy;
    return se;
}

static void set_next_entity(cfs_rq *q, runnable_entity *se)
{
    clear_buddies(q, se);
    if (se->on_rq)
        __dequeue_entity(q, se);
    se->exec_start = rq_clock_task(rq_of(q));
    q->current_entity = se;
    se->prev_runtime_sum = se->sum_exec_runtime;
}

static void put_prev_entity(cfs_rq *q, runnable_entity *prev)
{
    if (prev->on_rq)
        update_curr(q);
    check_spread(q, prev);
    if (prev->on_rq)
        __enqueue_entity(q, prev);
    q->current_entity = nullptr;
}

task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_lock_cookie *rf)
{
    cfs_rq *q = &rq->fair_queue;
    runnable_entity *se;
    task_struct *p;

    if (!q->nr_running)
        goto idle;

    if (prev && prev->sched_class == &fair_sched_class) {
        do {
            runnable_entity *curr = q->current_entity;
            if (curr) {
                if (curr->on_rq)
                    update_curr(q);
                else
                    curr = nullptr;
            }
            se = pick_next_entity(q, curr);
            q = group_cfs_rq(se);
        } while (q);

        p = task_of(se);
        if (prev != p) {
            // Put and set only the levels where the two tasks differ.
            runnable_entity *pse = &prev->fair;
            while (!(q = is_same_group(se, pse))) {
                const int se_depth = se->depth;
                const int pse_depth = pse->depth;
                if (se_depth <= pse_depth) {
                    put_prev_entity(cfs_rq_of(pse), pse);
                    pse = pse->parent;
                }
                if (se_depth >= pse_depth) {
                    set_next_entity(cfs_rq_of(se), se);
                    se = se->parent;
                }
            }
            put_prev_entity(q, pse);
            set_next_entity(q, se);
        }
    } else {
        if (prev)
            put_prev_task(rq, prev);
        do {
            se = pick_next_entity(q, nullptr);
            set_next_entity(q, se);
            q = group_cfs_rq(se);
        } while (q);
        p = task_of(se);
    }

    list_move(&p->fair.task_link, &rq->fair_tasks);
    return p;

idle:
    // New-idle balancing would pull work from other CPUs here.
    (void)rf;
    return nullptr;
}

static task_struct *__pick_next_task_fair(rq *rq)
{
    return pick_next_task_fair(rq, nullptr, nullptr);
}

static task_struct *pick_task_fair(rq *rq)
{
    cfs_rq *q = &rq->fair_queue;
    runnable_entity *se;
    if (!q->nr_running)
        return nullptr;
    do {
        runnable_entity *curr = q->current_entity;
        if (curr) {
            if (curr->on_rq)
                update_curr(q);
            else
                curr = nullptr;
        }
        se = pick_next_entity(q, curr);
        q = group_cfs_rq(se);
    } while (q);
    return task_of(se);
}

static void put_prev_task_fair(rq *, task_struct *prev)
{
    runnable_entity *se = &prev->fair;
    for_each_sched_entity(se)
        put_prev_entity(cfs_rq_of(se), se);
}

static void set_next_task_fair(rq *rq, task_struct *p, bool)
{
    runnable_entity *se = &p->fair;
    if (task_on_rq_queued(p))
        list_move(&se->task_link, &rq->fair_tasks);
    for_each_sched_entity(se)
        set_next_entity(cfs_rq_of(se), se);
}

// ---- Task enqueue and dequeue ----

static void enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
    runnable_entity *se = &p->fair;
    int idle_h_nr_running = task_has_idle_policy(p);

    for_each_sched_entity(se) {
        if (se->on_rq)
            break;
        cfs_rq *q = cfs_rq_of(se);
        enqueue_entity(q, se, flags);
        q->h_nr_running++;
        q->idle_h_nr_running += idle_h_nr_running;
        if (q->idle)
            idle_h_nr_running = 1;
        flags = ENQUEUE_WAKEUP;
    }
    for_each_sched_entity(se) {
        cfs_rq *q = cfs_rq_of(se);
        if (!entity_is_task(se))
            se->runnable_count = group_cfs_rq(se)->h_nr_running;
        q->h_nr_running++;
        q->idle_h_nr_running += idle_h_nr_running;
        if (q->idle)
            idle_h_nr_running = 1;
    }
    add_nr_running(rq, 1);
}

static void set_next_buddy(runnable_entity *se)
{
    for_each_sched_entity(se) {
        if (WARN_ONCE(!se->on_rq, "!se->on_rq\n"))
            return;
        if (se_is_idle(se))
            return;
        cfs_rq_of(se)->next_buddy = se;
    }
}

static void set_last_buddy(runnable_entity *se)
{
    for_each_sched_entity(se) {
        if (WARN_ONCE(!se->on_rq, "!se->on_rq\n"))
            return;
        if (se_is_idle(se))
            return;
        cfs_rq_of(se)->last_buddy = se;
    }
}

static void set_skip_buddy(runnable_entity *se)
{
    for_each_sched_entity(se)
        cfs_rq_of(se)->skip_buddy = se;
}

static void dequeue_task_fair(rq *rq, task_struct *p, int flags)
{
    runnable_entity *se = &p->fair;
    const int task_sleep = flags & DEQUEUE_SLEEP;
    int idle_h_nr_running = task_has_idle_policy(p);
    const bool was_idle_only = rq->nr_running && rq->nr_running == rq->fair_queue.idle_h_nr_running;

    for_each_sched_entity(se) {
        cfs_rq *q = cfs_rq_of(se);
        dequeue_entity(q, se, flags);
        q->h_nr_running--;
        q->idle_h_nr_running -= idle_h_nr_running;
        if (q->idle)
            idle_h_nr_running = 1;

        // The group still has work: stop here, and keep it next in line if
        // this task only went to sleep.
        if (q->load.weight) {
            se = se->parent;
            if (task_sleep && se)
                set_next_buddy(se);
            break;
        }
        flags |= DEQUEUE_SLEEP;
    }
    for_each_sched_entity(se) {
        cfs_rq *q = cfs_rq_of(se);
        if (!entity_is_task(se))
            se->runnable_count = group_cfs_rq(se)->h_nr_running;
        q->h_nr_running--;
        q->idle_h_nr_running -= idle_h_nr_running;
        if (q->idle)
            idle_h_nr_running = 1;
    }

    sub_nr_running(rq, 1);
    if (!was_idle_only && rq->nr_running && rq->nr_running == rq->fair_queue.idle_h_nr_running)
        rq->next_balance = jiffies;
}

// ---- Preemption ----

static void check_preempt_wakeup(rq *rq, task_struct *p, int wake_flags)
{
    task_struct *curr = rq->curr;
    runnable_entity *se = &curr->fair;
    runnable_entity *pse = &p->fair;
    cfs_rq *q = task_cfs_rq(curr);
    const bool scale = q->nr_running >= sched_nr_latency;
    bool next_buddy_marked = false;

    if (unlikely(se == pse))
        return;

    if (sched_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
        set_next_buddy(pse);
        next_buddy_marked = true;
    }

    if (test_tsk_need_resched(curr))
        return;

    if (unlikely(task_has_idle_policy(curr)) && likely(!task_has_idle_policy(p)))
        goto preempt;

    // Batch and idle tasks never preempt by waking.
    if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(WAKEUP_PREEMPTION))
        return;

    find_matching_se(&se, &pse);
    {
        const bool cse_is_idle = se_is_idle(se);
        const bool pse_is_idle = se_is_idle(pse);
        if (cse_is_idle && !pse_is_idle)
            goto preempt;
        if (cse_is_idle != pse_is_idle)
            return;
    }

    update_curr(cfs_rq_of(se));
    if (wakeup_preempt_entity(se, pse) == 1) {
        if (!next_buddy_marked)
            set_next_buddy(pse);
        goto preempt;
    }
    return;

preempt:
    resched_curr_lazy(rq);
    // Keep the preempted task's cache warm: prefer it once the waker ran.
    if (unlikely(!se->on_rq || curr == rq->idle))
        return;
    if (sched_feat(LAST_BUDDY) && scale && entity_is_task(se))
        set_last_buddy(se);
}

static void entity_tick(cfs_rq *q, runnable_entity *curr, int queued)
{
    update_curr(q);
    if (queued) {
        resched_curr_lazy(rq_of(q));
        return;
    }
    if (q->nr_running > 1) {
        const u64 ideal_runtime = sched_slice(q, curr);
        const u64 delta_exec = curr->sum_exec_runtime - curr->prev_runtime_sum;
        if (delta_exec > ideal_runtime) {
            resched_curr_lazy(rq_of(q));
            clear_buddies(q, curr);
            return;
        }
        if (delta_exec < sysctl_sched_min_granularity)
            return;
        runnable_entity *se = __pick_first_entity(q);
        if (!se)
            return;
        const s64 delta = static_cast<s64>(curr->vruntime - se->vruntime);
        if (delta < 0)
            return;
        if (static_cast<u64>(delta) > ideal_runtime)
            resched_curr_lazy(rq_of(q));
    }
}

static void task_tick_fair(rq *, task_struct *curr, int queued)
{
    runnable_entity *se = &curr->fair;
    for_each_sched_entity(se)
        entity_tick(cfs_rq_of(se), se, queued);
}

// ---- Fork, yield, priority and class changes ----

static void task_fork_fair(task_struct *p)
{
    rq_lock_cookie rf;
    rq *rq = this_rq();
    rq_lock(rq, &rf);
    update_rq_clock(rq);

    cfs_rq *q = task_cfs_rq(current);
    runnable_entity *curr = q->current_entity;
    runnable_entity *se = &p->fair;
    if (curr) {
        update_curr(q);
        se->vruntime = curr->vruntime;
    }
    place_entity(q, se, 1);

    if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
        const u64 v = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = v;
        resched_curr_lazy(rq);
    }
    // The child starts relative to this queue; its first enqueue rebases it.
    se->vruntime -= q->min_vruntime;
    rq_unlock(rq, &rf);
}

static void task_dead_fair(task_struct *) {}

static void yield_task_fair(rq *rq)
{
    task_struct *curr = rq->curr;
    cfs_rq *q = task_cfs_rq(curr);
    runnable_entity *se = &curr->fair;

    if (unlikely(rq->nr_running == 1))
        return;
    clear_buddies(q, se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        update_curr(q);
        // The schedule that follows need not update the clock again.
        rq->clock_update_flags |= RQCF_REQ_SKIP;
    }
    set_skip_buddy(se);
}

static bool yield_to_task_fair(rq *rq, task_struct *p)
{
    runnable_entity *se = &p->fair;
    if (!se->on_rq)
        return false;
    set_next_buddy(se);
    yield_task_fair(rq);
    return true;
}

static void prio_changed_fair(rq *rq, task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->fair_queue.nr_running == 1)
        return;
    if (task_current(rq, p)) {
        if (p->prio > oldprio)
            resched_curr_lazy(rq);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

static bool vruntime_normalized(task_struct *p)
{
    runnable_entity *se = &p->fair;
    if (p->rq_state)
        return true;
    if (!se->sum_exec_runtime)
        return true;
    return p->__state == TASK_WAKING && p->remote_wakeup;
}

static void detach_task_cfs_rq(task_struct *p)
{
    runnable_entity *se = &p->fair;
    cfs_rq *q = cfs_rq_of(se);
    if (!vruntime_normalized(p)) {
        // Leaving the class while asleep: fix the sleeper credit now.
        place_entity(q, se, 0);
        se->vruntime -= q->min_vruntime;
    }
}

static void attach_task_cfs_rq(task_struct *p)
{
    runnable_entity *se = &p->fair;
    if (!vruntime_normalized(p))
        se->vruntime += cfs_rq_of(se)->min_vruntime;
}

static void switched_from_fair(rq *, task_struct *p)
{
    detach_task_cfs_rq(p);
}

static void switched_to_fair(rq *rq, task_struct *p)
{
    attach_task_cfs_rq(p);
    if (task_on_rq_queued(p)) {
        if (task_current(rq, p))
            resched_curr(rq);
        else
            check_preempt_curr(rq, p, 0);
    }
}

static void migrate_task_rq_fair(task_struct *p, int)
{
    runnable_entity *se = &p->fair;
    // A wake-up moving the task: make its position relative now, against
    // the queue it slept on.
    if (READ_ONCE(p->__state) == TASK_WAKING)
        se->vruntime -= cfs_rq_of(se)->min_vruntime;
    se->avg.last_update_time = 0;
}

// Stay on the previous CPU while it is idle, else take the first idle CPU
// the task may use; with none idle, stay.
static int select_task_rq_fair(task_struct *p, int prev_cpu, int)
{
    if (available_idle_cpu(prev_cpu))
        return prev_cpu;
    for (unsigned int cpu = cpumask_first(cpu_active_mask); cpu < nr_cpu_ids; cpu = cpumask_next(cpu, cpu_active_mask))
        if (cpumask_test_cpu(cpu, p->effective_cpus) && available_idle_cpu(static_cast<int>(cpu)))
            return static_cast<int>(cpu);
    return prev_cpu;
}

static int balance_fair(rq *rq, task_struct *, rq_lock_cookie *)
{
    return rq->fair_queue.nr_running ? 1 : 0;
}

static void rq_online_fair(rq *)
{
    update_sysctl();
}

static void rq_offline_fair(rq *)
{
    update_sysctl();
}

static unsigned int get_rr_interval_fair(rq *rq, task_struct *p)
{
    if (!rq->fair_queue.load.weight)
        return 0;
    return static_cast<unsigned int>(sched_slice(cfs_rq_of(&p->fair), &p->fair) / TICK_NSEC);
}

static void reweight_entity(cfs_rq *q, runnable_entity *se, const load_weight *lw)
{
    if (se->on_rq) {
        if (q->current_entity == se)
            update_curr(q);
        update_load_sub(&q->load, se->load.weight);
    }
    se->load = *lw;
    if (se->on_rq)
        update_load_add(&q->load, se->load.weight);
}

void reweight_task(task_struct *p, const load_weight *lw)
{
    runnable_entity *se = &p->fair;
    reweight_entity(cfs_rq_of(se), se, lw);
    se->load.inverse_weight = lw->inverse_weight;
}

void init_cfs_rq(cfs_rq *q)
{
    q->timeline = RB_ROOT_CACHED;
    q->min_vruntime = static_cast<u64>(-(1LL << 20));
}

void init_entity_runnable_average(runnable_entity *se)
{
    se->avg = {};
    if (entity_is_task(se))
        se->avg.load_avg = scale_load_down(se->load.weight);
}

void post_init_entity_util_avg(task_struct *) {}

const sched_policy_class fair_sched_class = {
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = __pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .set_next_task = set_next_task_fair,
    .balance = balance_fair,
    .select_task_rq = select_task_rq_fair,
    .pick_task = pick_task_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .find_lock_target_rq = nullptr,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = task_dead_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
    .task_change_group = nullptr,
};
