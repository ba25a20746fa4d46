// The scheduler core: run queues and their locks, the run-queue clock, the
// class-dispatching enqueue and dequeue, preemption requests, the schedule
// loop and the context switch.

#include "sched.h"

#include <kovra/percpu.h>
#include <kovra/rcupdate.h>

DEFINE_PER_CPU_ALIGNED(rq, runqueues, 64);

// Defaults: GENTLE_FAIR_SLEEPERS, START_DEBIT, LAST_BUDDY, WAKEUP_PREEMPTION,
// ALT_PERIOD, BASE_SLICE, ATTACH_AGE_LOAD, UTIL_EST, UTIL_EST_FASTUP,
// PREEMPT_LAZY and RT_PUSH_IPI on; everything else off.
unsigned int sysctl_sched_features =
    (1U << SF_GENTLE_FAIR_SLEEPERS) | (1U << SF_START_DEBIT) | (1U << SF_LAST_BUDDY) |
    (1U << SF_WAKEUP_PREEMPTION) | (1U << SF_ALT_PERIOD) | (1U << SF_BASE_SLICE) |
    (1U << SF_ATTACH_AGE_LOAD) | (1U << SF_UTIL_EST) | (1U << SF_UTIL_EST_FASTUP) |
    (1U << SF_PREEMPT_LAZY) | (1U << SF_RT_PUSH_IPI);

bool sched_schedstats;

const sched_policy_class *const sched_class_order[NR_SCHED_CLASSES] = {
    &stop_sched_class, &dl_sched_class, &rt_sched_class, &fair_sched_class, &idle_sched_class,
};

rq *cpu_rq(int cpu)
{
    return &per_cpu(runqueues, cpu);
}

rq *this_rq()
{
    return __this_cpu_ptr(&runqueues);
}

// One-CPU masks for tasks pinned to their CPU (idle tasks, migrate-disabled
// tasks while switched out).
static cpumask single_cpu_masks[NR_CPUMASK_BITS];

const cpumask *sched_cpumask_of(int cpu)
{
    cpumask *m = &single_cpu_masks[cpu];
    if (!cpumask_test_cpu(cpu, m))
        cpumask_set_cpu(cpu, m);
    return m;
}

// ---- Locking ----

// The raw lock itself holds the preemption count for its holder; the
// bracket only keeps the caller on this CPU while it takes it.
void raw_spin_rq_lock_nested(rq *rq, int) KOVRA_NO_TSA
{
    preempt_disable();
    raw_spin_lock(&rq->lock);
    preempt_enable_no_resched();
}

bool raw_spin_rq_trylock(rq *rq) KOVRA_NO_TSA
{
    preempt_disable();
    const bool ok = raw_spin_trylock(&rq->lock);
    preempt_enable_no_resched();
    return ok;
}

void raw_spin_rq_unlock(rq *rq) KOVRA_NO_TSA
{
    raw_spin_unlock(&rq->lock);
}

void rq_pin_lock(rq *rq, rq_lock_cookie *rf)
{
    rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    rf->clock_update_flags = 0;
    WARN_ONCE(rq->balance_callback && rq->balance_callback != &balance_push_callback,
              "rq->balance_callback && rq->balance_callback != &balance_push_callback\n");
}

void rq_unpin_lock(rq *rq, rq_lock_cookie *rf)
{
    if (rq->clock_update_flags > RQCF_ACT_SKIP)
        rf->clock_update_flags = RQCF_UPDATED;
}

void rq_repin_lock(rq *rq, rq_lock_cookie *rf)
{
    // Keep the updated bit across a section that dropped the pin.
    rq->clock_update_flags |= rf->clock_update_flags;
}

void rq_lock(rq *rq, rq_lock_cookie *rf)
{
    raw_spin_rq_lock(rq);
    rq_pin_lock(rq, rf);
}

void rq_unlock(rq *rq, rq_lock_cookie *rf)
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
}

void rq_lock_irqsave(rq *rq, rq_lock_cookie *rf)
{
    local_irq_save(rf->flags);
    rq_lock(rq, rf);
}

void rq_unlock_irqrestore(rq *rq, rq_lock_cookie *rf)
{
    rq_unlock(rq, rf);
    local_irq_restore(rf->flags);
}

rq *__task_rq_lock(task_struct *p, rq_lock_cookie *rf)
{
    for (;;) {
        rq *rq = task_rq(p);
        raw_spin_rq_lock(rq);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
            rq_pin_lock(rq, rf);
            return rq;
        }
        raw_spin_rq_unlock(rq);
        while (unlikely(task_on_rq_migrating(p)))
            __asm__ volatile("yield");
    }
}

rq *task_rq_lock(task_struct *p, rq_lock_cookie *rf) KOVRA_NO_TSA
{
    for (;;) {
        rf->flags = raw_spin_lock_irqsave(&p->priority_lock);
        rq *rq = task_rq(p);
        raw_spin_rq_lock(rq);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
            rq_pin_lock(rq, rf);
            return rq;
        }
        raw_spin_rq_unlock(rq);
        raw_spin_unlock_irqrestore(&p->priority_lock, rf->flags);
        while (unlikely(task_on_rq_migrating(p)))
            __asm__ volatile("yield");
    }
}

void __task_rq_unlock(rq *rq, rq_lock_cookie *rf)
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
}

void task_rq_unlock(rq *rq, task_struct *p, rq_lock_cookie *rf) KOVRA_NO_TSA
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
    raw_spin_unlock_irqrestore(&p->priority_lock, rf->flags);
}

void double_rq_lock(rq *rq1, rq *rq2)
{
    if (rq1->cpu > rq2->cpu) {
        rq *t = rq1;
        rq1 = rq2;
        rq2 = t;
    }
    raw_spin_rq_lock(rq1);
    if (rq1 != rq2)
        raw_spin_rq_lock_nested(rq2, 1);
    rq1->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    rq2->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
}

void double_rq_unlock(rq *rq1, rq *rq2)
{
    if (rq1 != rq2)
        raw_spin_rq_unlock(rq2);
    raw_spin_rq_unlock(rq1);
}

// ---- Clock ----

void assert_clock_updated(rq *rq)
{
    WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP\n");
}

// The load-tracking clock runs at the CPU's capacity and frequency; both
// scales are full (1024) until the topology and frequency code say otherwise.
static void update_rq_clock_pelt(rq *rq, s64 delta)
{
    if (unlikely(is_idle_task(rq->curr))) {
        rq->pelt_clock = rq->clock_task;
        rq->idle_clock = rq->clock;
        smp_wmb();
        rq->pelt_idle_clock = rq->pelt_clock - rq->pelt_lost_idle_time;
        return;
    }
    const u64 scaled = ((static_cast<u64>(delta) * rq->cpu_capacity_full) >> 10) * SCHED_CAPACITY_SCALE >> 10;
    rq->pelt_clock += scaled;
}

void update_rq_clock(rq *rq)
{
    if (rq->clock_update_flags & RQCF_ACT_SKIP)
        return;
    if (sched_feat(WARN_DOUBLE_CLOCK))
        WARN_ONCE(rq->clock_update_flags & RQCF_UPDATED, "rq->clock_update_flags & RQCF_UPDATED\n");
    rq->clock_update_flags |= RQCF_UPDATED;
    const s64 delta = static_cast<s64>(sched_clock_cpu(cpu_of(rq)) - rq->clock);
    if (delta < 0)
        return;
    rq->clock += delta;
    rq->clock_task += delta;
    update_rq_clock_pelt(rq, delta);
}

// ---- Enqueue and dequeue ----

void enqueue_task(rq *rq, task_struct *p, int flags)
{
    if (!(flags & ENQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (!(flags & ENQUEUE_RESTORE)) {
        if (!p->run_stats.queued_at)
            p->run_stats.queued_at = rq_clock(rq);
    }
    p->sched_class->enqueue_task(rq, p, flags);
}

void dequeue_task(rq *rq, task_struct *p, int flags)
{
    if (!(flags & DEQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (!(flags & DEQUEUE_SAVE) && p->run_stats.queued_at) {
        const u64 delta = rq_clock(rq) - p->run_stats.queued_at;
        p->run_stats.queued_at = 0;
        p->run_stats.wait_total += delta;
        rq->queue_wait_stats.wait_total += delta;
    }
    p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(rq *rq, task_struct *p, int flags)
{
    if (task_on_rq_migrating(p))
        flags |= ENQUEUE_MIGRATED;
    enqueue_task(rq, p, flags);
    WRITE_ONCE(p->rq_state, TASK_ON_RQ_QUEUED);
}

void deactivate_task(rq *rq, task_struct *p, int flags)
{
    WRITE_ONCE(p->rq_state, (flags & DEQUEUE_SLEEP) ? 0 : TASK_ON_RQ_MIGRATING);
    dequeue_task(rq, p, flags);
}

void put_prev_task(rq *rq, task_struct *prev)
{
    WARN_ON_ONCE(rq->curr != prev);
    prev->sched_class->put_prev_task(rq, prev);
}

void set_next_task(rq *rq, task_struct *next)
{
    next->sched_class->set_next_task(rq, next, false);
}

// ---- Preemption requests ----

void check_preempt_curr(rq *rq, task_struct *p, int flags)
{
    if (p->sched_class == rq->curr->sched_class)
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    else if (sched_class_above(p->sched_class, rq->curr->sched_class))
        resched_curr(rq);

    // The schedule this asks for is imminent: let it skip a second clock
    // update.
    if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
        rq->clock_update_flags |= RQCF_REQ_SKIP;
}

void resched_curr(rq *rq)
{
    task_struct *curr = rq->curr;
    if (test_tsk_need_resched(curr))
        return;
    if (cpu_of(rq) == static_cast<int>(smp_processor_id())) {
        set_tsk_thread_flag(curr, TIF_NEED_RESCHED);
        set_preempt_need_resched();
        return;
    }
    set_tsk_thread_flag(curr, TIF_NEED_RESCHED);
    smp_send_reschedule(cpu_of(rq));
}

void resched_curr_lazy(rq *rq)
{
    if (!sched_feat(PREEMPT_LAZY)) {
        resched_curr(rq);
        return;
    }
    task_struct *curr = rq->curr;
    if (test_tsk_thread_flag(curr, TIF_NEED_RESCHED) || test_tsk_thread_flag(curr, TIF_NEED_RESCHED_LAZY))
        return;
    set_tsk_thread_flag(curr, TIF_NEED_RESCHED_LAZY);
    if (cpu_of(rq) == static_cast<int>(smp_processor_id()))
        return;
    smp_mb();
    smp_send_reschedule(cpu_of(rq));
}

void resched_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    unsigned long flags;
    local_irq_save(flags);
    raw_spin_rq_lock(rq);
    if (cpumask_test_cpu(cpu, cpu_online_mask) || cpu == static_cast<int>(smp_processor_id()))
        resched_curr(rq);
    raw_spin_rq_unlock(rq);
    local_irq_restore(flags);
}

void kick_process(task_struct *p)
{
    preempt_guard g;
    const int cpu = task_cpu(p);
    if (cpu != static_cast<int>(smp_processor_id()) && task_curr(p))
        smp_send_reschedule(cpu);
}

// ---- Balance callbacks and online state ----

// Marks a CPU that does not accept ordinary tasks yet (or any more); the
// migration code installs and removes it.
static void balance_push(rq *) {}
balance_callback balance_push_callback = {nullptr, balance_push};

void run_balance_callbacks(rq *rq)
{
    balance_callback *head = rq->balance_callback;
    if (!head || head == &balance_push_callback)
        return;
    rq->balance_callback = nullptr;
    while (head) {
        balance_callback *next = head->next;
        head->next = nullptr;
        head->func(rq);
        head = next;
    }
}

void set_rq_online(rq *rq)
{
    if (rq->online)
        return;
    rq->online = 1;
    const sched_policy_class *c;
    for_each_class(c) {
        if (c->rq_online)
            c->rq_online(rq);
    }
}

void set_rq_offline(rq *rq)
{
    if (!rq->online)
        return;
    const sched_policy_class *c;
    for_each_class(c) {
        if (c->rq_offline)
            c->rq_offline(rq);
    }
    rq->online = 0;
}

// ---- Queries ----

int idle_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    if (READ_ONCE(rq->curr) != rq->idle)
        return 0;
    if (READ_ONCE(rq->nr_running))
        return 0;
    if (READ_ONCE(rq->wakelist_pending))
        return 0;
    return 1;
}

int available_idle_cpu(int cpu)
{
    return idle_cpu(cpu);
}

task_struct *idle_task(int cpu)
{
    return cpu_rq(cpu)->idle;
}

int task_curr(const task_struct *p)
{
    return READ_ONCE(cpu_rq(task_cpu(p))->curr) == p;
}

bool single_task_running()
{
    return this_rq()->nr_running == 1;
}

unsigned int nr_running()
{
    unsigned int sum = 0;
    for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
         cpu = cpumask_next(cpu, cpu_online_mask))
        sum += READ_ONCE(cpu_rq(cpu)->nr_running);
    return sum;
}

u64 nr_context_switches()
{
    u64 sum = 0;
    for (unsigned int cpu = cpumask_first(cpu_possible_mask); cpu < nr_cpu_ids;
         cpu = cpumask_next(cpu, cpu_possible_mask))
        sum += READ_ONCE(cpu_rq(cpu)->nr_switches);
    return sum;
}

bool sched_can_stop_tick(rq *rq)
{
    if (rq->dl_queue.dl_nr_running)
        return false;
    if (rq->rt_queue.rr_count)
        return rq->rt_queue.rr_count == 1;
    if (rq->rt_queue.rt_nr_running)
        return true;
    return rq->nr_running <= 1;
}

// ---- Run-delay accounting around a switch ----

void sched_info_switch(rq *rq, task_struct *prev, task_struct *next)
{
    if (prev != rq->idle) {
        rq->run_time_total += rq->clock - prev->run_stats.arrived_at;
        if (prev->__state == TASK_RUNNING && !prev->run_stats.queued_at)
            prev->run_stats.queued_at = rq->clock;
    }
    if (next != rq->idle && next->run_stats.queued_at) {
        const u64 delta = rq->clock - next->run_stats.queued_at;
        next->run_stats.arrived_at = rq->clock;
        next->run_stats.switch_ins++;
        next->run_stats.wait_total += delta;
        next->run_stats.queued_at = 0;
        rq->queue_wait_stats.switch_ins++;
        rq->queue_wait_stats.wait_total += delta;
    }
}

// Hot-plug "sched:active": the new CPU may take tasks.
int sched_cpu_activate(unsigned int cpu)
{
    cpumask_set_cpu(cpu, &__cpu_active_mask);
    return 0;
}
