// The wake-up path: ending a sleep, placing the task on a CPU and asking the
// running task there to make way; the first wake-up of a new task; deferred
// wake-ups.

#include "sched.h"

#include <kovra/rcupdate.h>

static void ttwu_stat(task_struct *, int cpu, int wake_flags)
{
    if (!schedstat_enabled())
        return;
    rq *rq = this_rq();
    if (cpu == cpu_of(rq))
        rq->ttwu_local++;
    rq->ttwu_count++;
    (void)wake_flags;
}

static int select_task_rq(task_struct *p, int cpu, int wake_flags)
{
    if (p->allowed_count > 1 && !p->migrate_disable_depth)
        cpu = p->sched_class->select_task_rq(p, cpu, wake_flags);
    else
        cpu = static_cast<int>(cpumask_first(p->effective_cpus));
    if (unlikely(!is_cpu_allowed(p, cpu)))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

static void ttwu_do_wakeup(rq *rq, task_struct *p, int wake_flags, rq_lock_cookie *rf)
{
    check_preempt_curr(rq, p, wake_flags);
    WRITE_ONCE(p->__state, TASK_RUNNING);

    if (p->sched_class->task_woken) {
        rq_unpin_lock(rq, rf);
        p->sched_class->task_woken(rq, p);
        rq_repin_lock(rq, rf);
    }

    if (rq->idle_since) {
        const s64 delta = static_cast<s64>(rq_clock(rq) - rq->idle_since);
        s64 avg = static_cast<s64>(rq->avg_idle);
        avg += (delta - avg) / 8;
        const u64 max = 2 * rq->max_idle_balance_cost;
        rq->avg_idle = static_cast<u64>(avg) > max ? max : static_cast<u64>(avg);
        rq->last_wake_jiffies = jiffies;
        rq->wake_idle_estimate = rq->avg_idle / 2;
        rq->idle_since = 0;
    }
}

static void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags, rq_lock_cookie *rf)
{
    int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;

    if (p->counted_uninterruptible)
        rq->nr_uninterruptible--;
    if (wake_flags & WF_MIGRATED)
        en_flags |= ENQUEUE_MIGRATED;
    else if (p->iowait_sleep)
        atomic_dec(&task_rq(p)->iowait_count);

    activate_task(rq, p, en_flags);
    ttwu_do_wakeup(rq, p, wake_flags, rf);
}

// The task never left its queue (it is still inside __schedule on its CPU,
// or was preempted before sleeping): make it runnable where it is.
static int ttwu_runnable(task_struct *p, int wake_flags)
{
    rq_lock_cookie rf;
    rq *rq = __task_rq_lock(p, &rf);
    int ret = 0;
    if (task_on_rq_queued(p)) {
        update_rq_clock(rq);
        ttwu_do_wakeup(rq, p, wake_flags, &rf);
        ret = 1;
    }
    __task_rq_unlock(rq, &rf);
    return ret;
}

// Handing the activation to the target CPU through its wake list needs the
// cross-CPU call queue; until that exists every wake-up activates the task
// directly, which is also what the default (TTWU_QUEUE off) does.
static bool ttwu_queue_wakelist(task_struct *, int, int)
{
    return false;
}

static void ttwu_queue(task_struct *p, int cpu, int wake_flags)
{
    if (ttwu_queue_wakelist(p, cpu, wake_flags))
        return;
    rq_lock_cookie rf;
    rq *rq = cpu_rq(cpu);
    rq_lock(rq, &rf);
    update_rq_clock(rq);
    ttwu_do_activate(rq, p, wake_flags, &rf);
    rq_unlock(rq, &rf);
}

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags) KOVRA_NO_TSA
{
    preempt_guard pg;
    int cpu;

    if (p == current) {
        // Running and queued here: no lock needed.
        if (READ_ONCE(p->__state) & state) {
            WRITE_ONCE(p->__state, TASK_RUNNING);
        } else if (p->lock_saved_state & state) {
            p->lock_saved_state = TASK_RUNNING;
        } else {
            return 0;
        }
        ttwu_stat(p, task_cpu(p), wake_flags);
        return 1;
    }

    const unsigned long flags = raw_spin_lock_irqsave(&p->priority_lock);
    smp_mb();
    if (!(READ_ONCE(p->__state) & state)) {
        int ret = 0;
        if (p->lock_saved_state & state) {
            // Blocked on a sleeping lock: the lock code restores the state
            // when it gets the lock.
            p->lock_saved_state = TASK_RUNNING;
            ret = 1;
        }
        raw_spin_unlock_irqrestore(&p->priority_lock, flags);
        if (ret)
            ttwu_stat(p, task_cpu(p), wake_flags);
        return ret;
    }

    smp_rmb();
    if (READ_ONCE(p->rq_state) && ttwu_runnable(p, wake_flags)) {
        raw_spin_unlock_irqrestore(&p->priority_lock, flags);
        ttwu_stat(p, task_cpu(p), wake_flags);
        return 1;
    }

    smp_rmb();
    WRITE_ONCE(p->__state, TASK_WAKING);

    if (smp_load_acquire(&p->on_cpu) && ttwu_queue_wakelist(p, task_cpu(p), wake_flags)) {
        raw_spin_unlock_irqrestore(&p->priority_lock, flags);
        ttwu_stat(p, task_cpu(p), wake_flags);
        return 1;
    }

    // Wait for prev's __schedule to be fully done with p.
    while (smp_load_acquire(&p->on_cpu))
        __asm__ volatile("yield");

    cpu = select_task_rq(p, p->wake_target_cpu, wake_flags | WF_TTWU);
    if (task_cpu(p) != static_cast<unsigned int>(cpu)) {
        if (p->iowait_sleep)
            atomic_dec(&task_rq(p)->iowait_count);
        wake_flags |= WF_MIGRATED;
        set_task_cpu(p, cpu);
    }
    ttwu_queue(p, cpu, wake_flags);

    raw_spin_unlock_irqrestore(&p->priority_lock, flags);
    ttwu_stat(p, cpu, wake_flags);
    return 1;
}

int wake_up_process(task_struct *p)
{
    return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(task_struct *p, unsigned int state)
{
    return try_to_wake_up(p, state, 0);
}

void wake_up_new_task(task_struct *p) KOVRA_NO_TSA
{
    rq_lock_cookie rf;
    rf.flags = raw_spin_lock_irqsave(&p->priority_lock);
    WRITE_ONCE(p->__state, TASK_RUNNING);
    p->recent_cpu = task_cpu(p);
    const int cpu = select_task_rq(p, task_cpu(p), WF_FORK);
    __set_task_cpu(p, cpu);

    rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    post_init_entity_util_avg(p);
    activate_task(rq, p, ENQUEUE_NOCLOCK);
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sched_class->task_woken) {
        rq_unpin_lock(rq, &rf);
        p->sched_class->task_woken(rq, p);
        rq_repin_lock(rq, &rf);
    }
    task_rq_unlock(rq, p, &rf);
}

void wake_up_if_idle(int cpu)
{
    rq *rq = cpu_rq(cpu);
    rcu_read_lock();
    if (is_idle_task(READ_ONCE(rq->curr))) {
        rq_lock_cookie rf;
        rq_lock_irqsave(rq, &rf);
        if (is_idle_task(rq->curr))
            resched_curr(rq);
        rq_unlock_irqrestore(rq, &rf);
    }
    rcu_read_unlock();
}

int task_call_func(task_struct *p, int (*func)(task_struct *, void *), void *arg) KOVRA_NO_TSA
{
    rq_lock_cookie rf;
    rq *rq = nullptr;
    rf.flags = raw_spin_lock_irqsave(&p->priority_lock);
    const unsigned int state = READ_ONCE(p->__state);
    smp_rmb();
    if (state == TASK_RUNNING || state == TASK_WAKING || READ_ONCE(p->rq_state))
        rq = __task_rq_lock(p, &rf);
    else
        while (smp_load_acquire(&p->on_cpu))
            __asm__ volatile("yield");
    const int ret = func(p, arg);
    if (rq)
        __task_rq_unlock(rq, &rf);
    raw_spin_unlock_irqrestore(&p->priority_lock, rf.flags);
    return ret;
}

static bool state_matches(task_struct *p, unsigned int match_state)
{
    return (READ_ONCE(p->__state) & match_state) || (READ_ONCE(p->lock_saved_state) & match_state);
}

unsigned long wait_task_inactive(task_struct *p, unsigned int match_state)
{
    constexpr unsigned long top_bit = 1UL << 63;
    for (;;) {
        while (READ_ONCE(p->on_cpu)) {
            const unsigned long flags = raw_spin_lock_irqsave(&p->priority_lock);
            const bool match = state_matches(p, match_state);
            raw_spin_unlock_irqrestore(&p->priority_lock, flags);
            if (!match)
                return 0;
            __asm__ volatile("yield");
        }

        rq_lock_cookie rf;
        rq *rq = task_rq_lock(p, &rf);
        const bool running = p->on_cpu;
        bool queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        if (READ_ONCE(p->__state) & match_state) {
            ncsw = p->nvcsw | top_bit;
        } else if (READ_ONCE(p->lock_saved_state) & match_state) {
            ncsw = p->nvcsw | top_bit;
            queued = true;
        }
        task_rq_unlock(rq, p, &rf);

        if (!ncsw)
            return 0;
        if (unlikely(running)) {
            __asm__ volatile("yield");
            continue;
        }
        if (unlikely(queued)) {
            // Queued but not running: give it a tick to get off the queue.
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(1);
            continue;
        }
        return ncsw;
    }
}

// ---- Deferred wake-ups ----

static bool __wake_q_add(wake_q_head *head, task_struct *task)
{
    wake_q_node *node = &task->wake_q_link;
    smp_mb();
    if (cmpxchg_ptr(&node->next, static_cast<wake_q_node *>(nullptr), WAKE_Q_TAIL) != nullptr)
        return false;
    *head->lastp = node;
    head->lastp = &node->next;
    return true;
}

void wake_q_add(wake_q_head *head, task_struct *task)
{
    if (__wake_q_add(head, task))
        get_task_struct(task);
}

void wake_q_add_safe(wake_q_head *head, task_struct *task)
{
    if (!__wake_q_add(head, task))
        put_task_struct(task);
}

void wake_up_q(wake_q_head *head)
{
    wake_q_node *node = head->first;
    while (node != WAKE_Q_TAIL) {
        task_struct *task = container_of(node, &task_struct::wake_q_link);
        node = node->next;
        // The task may be queued again from here on.
        WRITE_ONCE(task->wake_q_link.next, nullptr);
        wake_up_process(task);
        put_task_struct(task);
    }
}
