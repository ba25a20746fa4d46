// The idle loop every CPU ends in, and the idle class that runs it when no
// other class has work.

#include "sched.h"

#include <kovra/context_tracking.h>
#include <kovra/dump_stack.h>
#include <kovra/init.h>

int force_poll_count;

static int __init cpu_idle_poll_setup(char *)
{
    force_poll_count = 1;
    return 1;
}
__setup("nohlt", cpu_idle_poll_setup);

static int __init cpu_idle_nopoll_setup(char *)
{
    force_poll_count = 0;
    return 1;
}
__setup("hlt", cpu_idle_nopoll_setup);

void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        force_poll_count++;
    } else {
        force_poll_count--;
        WARN_ON_ONCE(force_poll_count < 0);
    }
}

static int cpu_idle_poll()
{
    local_irq_enable();
    while (!need_resched() && READ_ONCE(force_poll_count))
        __asm__ volatile("yield");
    return 1;
}

void default_idle_call()
{
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    ct_idle_enter();
    arch_cpu_idle();
    ct_idle_exit();
    local_irq_disable();
    local_irq_enable();
}

// No cpuidle driver on this platform yet: every idle period is the
// architecture's wait for interrupt.
static void cpuidle_idle_call()
{
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    default_idle_call();
    WARN_ON_ONCE(irqs_disabled());
}

static void do_idle()
{
    while (!need_resched()) {
        smp_rmb();
        local_irq_disable();
        if (READ_ONCE(force_poll_count))
            cpu_idle_poll();
        else
            cpuidle_idle_call();
    }
    // The request may have come as the flag alone: let the count see it.
    set_preempt_need_resched();
    smp_mb();
    schedule_idle();
}

[[noreturn]] void cpu_startup_entry(int)
{
    current->flags |= PF_IDLE;
    for (;;)
        do_idle();
}

// ---- The idle class ----

static void dequeue_task_idle(rq *rq, task_struct *, int) KOVRA_NO_TSA
{
    raw_spin_unlock(&rq->lock);
    local_irq_enable();
    pr_err("bad: scheduling from the idle thread!\n");
    dump_stack();
    local_irq_disable();
    raw_spin_lock(&rq->lock);
}

static void check_preempt_curr_idle(rq *rq, task_struct *, int)
{
    resched_curr(rq);
}

static void set_next_task_idle(rq *rq, task_struct *, bool)
{
    if (schedstat_enabled())
        rq->sched_goidle++;
    rq->pelt_clock = rq_clock_task(rq);
    rq->idle_clock = rq_clock(rq);
    smp_wmb();
    rq->pelt_idle_clock = rq->pelt_clock - rq->pelt_lost_idle_time;
}

task_struct *pick_next_task_idle(rq *rq)
{
    task_struct *next = rq->idle;
    set_next_task_idle(rq, next, true);
    return next;
}

static task_struct *pick_next_task_idle_slot(rq *rq)
{
    return pick_next_task_idle(rq);
}

static task_struct *pick_task_idle(rq *rq)
{
    return rq->idle;
}

static void put_prev_task_idle(rq *, task_struct *) {}

static int balance_idle(rq *, task_struct *, rq_lock_cookie *)
{
    WARN_ON_ONCE(1);
    return 1;
}

static int select_task_rq_idle(task_struct *p, int, int)
{
    return task_cpu(p);
}

static void task_tick_idle(rq *, task_struct *, int) {}

static void switched_to_idle(rq *, task_struct *)
{
    BUG();
}

static void prio_changed_idle(rq *, task_struct *, int)
{
    BUG();
}

static void update_curr_idle(rq *) {}

const sched_policy_class idle_sched_class = {
    .enqueue_task = nullptr,
    .dequeue_task = dequeue_task_idle,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle_slot,
    .put_prev_task = put_prev_task_idle,
    .set_next_task = set_next_task_idle,
    .balance = balance_idle,
    .select_task_rq = select_task_rq_idle,
    .pick_task = pick_task_idle,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .find_lock_target_rq = nullptr,
    .task_tick = task_tick_idle,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_idle,
    .task_change_group = nullptr,
};
