// The schedule loop: the only place where a CPU changes the task it runs,
// entered voluntarily, on preemption and from the idle loop.

#include "sched.h"

#include <kovra/dump_stack.h>
#include <kovra/rcupdate_trace.h>

static void __schedule_bug(task_struct *prev)
{
    pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
    dump_stack();
}

static void schedule_debug(task_struct *prev, rq *rq)
{
    if (unlikely(*static_cast<unsigned long *>(prev->stack) != STACK_END_MAGIC))
        panic("corrupted stack end detected inside scheduler\n");
    if (unlikely(preempt_count() != 1)) {
        __schedule_bug(prev);
        preempt_count_set(1);
    }
    if (schedstat_enabled())
        rq->sched_count++;
}

static task_struct *pick_next_task(rq *rq, task_struct *prev, rq_lock_cookie *rf)
{
    // Fast path: prev is fair or idle and every queued task is fair.
    if ((prev->sched_class == &fair_sched_class || prev->sched_class == &idle_sched_class) &&
        rq->nr_running == rq->fair_queue.h_nr_running) {
        task_struct *p = pick_next_task_fair(rq, prev, rf);
        if (likely(p != RETRY_TASK)) {
            if (!p) {
                put_prev_task(rq, prev);
                p = pick_next_task_idle(rq);
            }
            return p;
        }
    }

    // Slow path: let the classes from prev's down to fair pull work in,
    // then take the first task any class offers.
    const sched_policy_class *c;
    for_class_range(c, prev->sched_class, &idle_sched_class) {
        if (c->balance(rq, prev, rf))
            break;
    }
    put_prev_task(rq, prev);
    for_each_class(c) {
        if (task_struct *p = c->pick_next_task(rq))
            return p;
    }
    BUG();
}

// Second half of a switch, run by the task switched in, with the queue
// still locked and interrupts off.
rq *finish_task_switch(task_struct *prev) KOVRA_NO_TSA
{
    rq *rq = this_rq();
    mm_struct *mm = rq->mm_to_drop;

    if (WARN_ONCE(preempt_count() != 2, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
                  current->pid, preempt_count()))
        preempt_count_set(2);

    rq->mm_to_drop = nullptr;
    const unsigned int prev_state = READ_ONCE(prev->__state);

    // From here prev may run elsewhere: wakers wait for this store.
    smp_store_release(&prev->on_cpu, 0);

    run_balance_callbacks(rq);
    raw_spin_unlock(&rq->lock);
    local_irq_enable();

    if (mm)
        mmdrop_sched(mm);

    if (unlikely(prev_state == TASK_DEAD)) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        put_task_stack(prev);
        put_task_struct_rcu_user(prev);
    }
    return rq;
}

static void prepare_task_switch_mm(rq *rq, task_struct *prev, task_struct *next)
{
    if (!next->mm) {
        // A kernel thread borrows the address space it found.
        next->active_mm = prev->active_mm;
        if (prev->mm)
            mmgrab(prev->active_mm);
        else
            prev->active_mm = nullptr;
        return;
    }
    if (next->mm != prev->active_mm)
        switch_mm_irqs_off(prev->active_mm, next->mm, next);
    if (!prev->mm) {
        rq->mm_to_drop = prev->active_mm;
        prev->active_mm = nullptr;
    }
}

static rq *context_switch(rq *rq, task_struct *prev, task_struct *next, rq_lock_cookie *rf)
{
    sched_info_switch(rq, prev, next);
    next->on_cpu = 1;
    prepare_task_switch_mm(rq, prev, next);

    rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
    rq_unpin_lock(rq, rf);

    prev = __switch_to(prev, next);
    barrier();
    return finish_task_switch(prev);
}

static void __schedule(unsigned int sched_mode) KOVRA_NO_TSA
{
    rq_lock_cookie rf;
    rq *rq = this_rq();
    task_struct *prev = rq->curr;

    schedule_debug(prev, rq);

    local_irq_disable();
    rcu_note_context_switch(sched_mode != SM_NONE);
    rcu_tasks_qs(prev, sched_mode != SM_NONE);
    raw_spin_lock(&rq->lock);
    rq_pin_lock(rq, &rf);
    // Orders the state read below against a waker's condition store.
    smp_mb();

    rq->clock_update_flags <<= 1;
    update_rq_clock(rq);

    unsigned long *switch_count = &prev->involuntary_switches;
    const unsigned int prev_state = READ_ONCE(prev->__state);
    if (!(sched_mode & SM_PREEMPT) && prev_state) {
        if (signal_pending_state(prev_state, prev)) {
            WRITE_ONCE(prev->__state, TASK_RUNNING);
        } else {
            prev->counted_uninterruptible = (prev_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) ==
                                            TASK_UNINTERRUPTIBLE;
            if (prev->counted_uninterruptible)
                rq->nr_uninterruptible++;
            WRITE_ONCE(prev->rq_state, 0);
            dequeue_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            if (prev->iowait_sleep)
                atomic_inc(&rq->iowait_count);
        }
        switch_count = &prev->nvcsw;
    }

    task_struct *next = pick_next_task(rq, prev, &rf);
    clear_tsk_thread_flag(prev, TIF_NEED_RESCHED);
    clear_tsk_thread_flag(prev, TIF_NEED_RESCHED_LAZY);
    clear_preempt_need_resched();
    rq->resched_seen_at = 0;

    if (likely(prev != next)) {
        WRITE_ONCE(rq->curr, next);
        rq->nr_switches++;
        ++*switch_count;
        // A migrate-disabled task is pinned to this CPU while it is away.
        if (prev->migrate_disable_depth && prev->effective_cpus == &prev->allowed_cpus)
            prev->effective_cpus = sched_cpumask_of(cpu_of(rq));
        rq = context_switch(rq, prev, next, &rf);
    } else {
        rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
        rq_unpin_lock(rq, &rf);
        run_balance_callbacks(rq);
        raw_spin_unlock(&rq->lock);
        local_irq_enable();
    }
}

static void sched_submit_work(task_struct *tsk)
{
    WARN_ONCE(tsk->__state & TASK_RTLOCK_WAIT, "current->__state & TASK_RTLOCK_WAIT\n");
}

extern "C" void schedule()
{
    task_struct *tsk = current;
    if (READ_ONCE(tsk->__state))
        sched_submit_work(tsk);
    do {
        preempt_disable();
        __schedule(SM_NONE);
        sched_preempt_enable_no_resched();
    } while (need_resched());
}

// The last switch of a dying task; its successor releases it.
void schedule_dead()
{
    __schedule(SM_NONE);
}

void schedule_idle()
{
    WARN_ON_ONCE(current->__state);
    do {
        __schedule(SM_NONE);
    } while (need_resched());
}

void schedule_rtlock()
{
    do {
        preempt_disable();
        __schedule(SM_RTLOCK_WAIT);
        sched_preempt_enable_no_resched();
    } while (need_resched());
}

void schedule_preempt_disabled()
{
    sched_preempt_enable_no_resched();
    schedule();
    preempt_disable();
}

static void preempt_schedule_common()
{
    do {
        preempt_count_add(1);
        __schedule(SM_PREEMPT);
        preempt_count_sub(1);
    } while (need_resched());
}

// A lazy request alone waits while a lazy-disable section is open.
static bool preemption_allowed()
{
    if (preempt_count() || irqs_disabled())
        return false;
    if (!test_tsk_thread_flag(current, TIF_NEED_RESCHED) && current_thread_info()->lazy_disable_count)
        return false;
    return true;
}

extern "C" void preempt_schedule()
{
    if (likely(!preemption_allowed()))
        return;
    preempt_schedule_common();
}

extern "C" void preempt_schedule_notrace()
{
    if (likely(!preemption_allowed()))
        return;
    preempt_schedule_common();
}

extern "C" void preempt_schedule_irq()
{
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        preempt_count_add(1);
        local_irq_enable();
        __schedule(SM_PREEMPT);
        local_irq_disable();
        preempt_count_sub(1);
    } while (need_resched());
}

// ---- Yielding ----

static void do_sched_yield()
{
    rq_lock_cookie rf;
    local_irq_disable();
    rq *rq = this_rq();
    rq_lock(rq, &rf);
    if (schedstat_enabled())
        rq->yld_count++;
    current->sched_class->yield_task(rq);
    preempt_disable();
    rq_unlock(rq, &rf);
    local_irq_enable();
    sched_preempt_enable_no_resched();
    schedule();
}

void yield()
{
    set_current_state(TASK_RUNNING);
    do_sched_yield();
}

int yield_to(task_struct *p, bool preempt)
{
    task_struct *curr = current;
    unsigned long flags;
    int yielded = 0;

    local_irq_save(flags);
    rq *rq = this_rq();
    struct rq *p_rq;
again:
    p_rq = task_rq(p);
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
        local_irq_restore(flags);
        return -3;
    }
    double_rq_lock(rq, p_rq);
    if (task_rq(p) != p_rq) {
        double_rq_unlock(rq, p_rq);
        goto again;
    }
    if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class && !task_on_cpu(p_rq, p) &&
        p->__state == TASK_RUNNING) {
        yielded = curr->sched_class->yield_to_task(rq, p);
        if (yielded) {
            if (schedstat_enabled())
                rq->yld_count++;
            if (preempt && rq != p_rq)
                resched_curr(p_rq);
        }
    }
    double_rq_unlock(rq, p_rq);
    local_irq_restore(flags);
    if (yielded > 0)
        schedule();
    return yielded;
}

// ---- I/O sleeps ----

int io_schedule_prepare()
{
    const int old = current->iowait_sleep;
    current->iowait_sleep = 1;
    return old;
}

void io_schedule_finish(int token)
{
    current->iowait_sleep = token;
}

long io_schedule_timeout(long timeout)
{
    const int token = io_schedule_prepare();
    const long ret = schedule_timeout(timeout);
    io_schedule_finish(token);
    return ret;
}

void io_schedule()
{
    const int token = io_schedule_prepare();
    schedule();
    io_schedule_finish(token);
}

int __cond_resched_lock(spinlock_t *lock) KOVRA_NO_TSA
{
    if (!should_resched(0))
        return 0;
    spin_unlock(lock);
    __asm__ volatile("yield");
    spin_lock(lock);
    return 1;
}

// ---- Diagnostics ----

char task_state_to_char(task_struct *tsk)
{
    static constexpr char letters[] = "RSDTtXZPI";
    const unsigned int s = READ_ONCE(tsk->__state);
    unsigned int report;
    if ((s & TASK_UNINTERRUPTIBLE) && (s & TASK_NOLOAD) && !(s & (TASK_RTLOCK_WAIT | TASK_FROZEN)))
        report = 0x80;
    else if (s & (TASK_RTLOCK_WAIT | TASK_FROZEN))
        report = TASK_UNINTERRUPTIBLE;
    else
        report = s & 0x7f;
    const unsigned int index = report ? 32 - __builtin_clz(report) : 0;
    return letters[index];
}

void sched_show_task(task_struct *p)
{
    if (!p->stack)
        return;
    const char state = task_state_to_char(p);
    pr_info("task:%-15.15s state:%c", p->comm, state);
    if (state == 'R')
        pr_cont("  running task    ");
    pr_cont(" stack:%-5lu pid:%-5d ppid:%-6d flags:0x%08lx\n", 0UL, p->pid, 0, p->thread_info.flags);
}
