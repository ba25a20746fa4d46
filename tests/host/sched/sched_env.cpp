#include <cstring>

#include "sched_env.h"

namespace sched_env {

rq test_rq;
std::vector<task_struct *> woken;
int sleeps;
std::function<long(long)> on_sleep;
bool fatal_signal;
static task_struct default_task;
static task_struct *cur = &default_task;

void reset()
{
    std::memset(static_cast<void *>(&test_rq), 0, sizeof(test_rq));
    init_cfs_rq(&test_rq.fair_queue);
    test_rq.fair_queue.rq = &test_rq;
    init_rt_rq(&test_rq.rt_queue);
    init_dl_rq(&test_rq.dl_queue);
    INIT_LIST_HEAD(&test_rq.fair_tasks);
    test_rq.clock_update_flags = RQCF_UPDATED;
    woken.clear();
    sleeps = 0;
    on_sleep = nullptr;
    fatal_signal = false;
    std::memset(static_cast<void *>(&default_task), 0, sizeof(default_task));
    cur = &default_task;
    update_sysctl_for_cpus(1);
}

void set_current(task_struct *p)
{
    cur = p;
}

void make_task(task_struct *p, int prio, unsigned int policy)
{
    std::memset(static_cast<void *>(p), 0, sizeof(*p));
    p->prio = p->base_prio = prio;
    p->nice_prio = prio >= MAX_RT_PRIO ? prio : DEFAULT_PRIO;
    p->policy = policy;
    p->sched_class = rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
    p->fair.load.weight = static_cast<u64>(policy == SCHED_IDLE ? 3 : sched_prio_to_weight[p->nice_prio - 100]) << 10;
    p->fair.queue = &test_rq.fair_queue;
    RB_CLEAR_NODE(&p->fair.timeline_node);
    INIT_LIST_HEAD(&p->fair.task_link);
    INIT_LIST_HEAD(&p->realtime.run_list);
    p->realtime.time_slice = sched_rr_timeslice;
    p->allowed_count = 1;
}

bool lazy_resched_requested(task_struct *p)
{
    return test_tsk_thread_flag(p, TIF_NEED_RESCHED_LAZY);
}

bool resched_requested(task_struct *p)
{
    return test_tsk_thread_flag(p, TIF_NEED_RESCHED);
}

} // namespace sched_env

using namespace sched_env;

task_struct *get_current()
{
    return cur;
}

// ---- The core, as the sources see it ----

unsigned int sysctl_sched_features = (1U << SF_GENTLE_FAIR_SLEEPERS) | (1U << SF_START_DEBIT) |
                                     (1U << SF_LAST_BUDDY) | (1U << SF_WAKEUP_PREEMPTION) |
                                     (1U << SF_ALT_PERIOD) | (1U << SF_BASE_SLICE) | (1U << SF_PREEMPT_LAZY);
bool sched_schedstats;

const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,  335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const sched_policy_class stop_sched_class = {};
const sched_policy_class dl_sched_class = {};
const sched_policy_class idle_sched_class = {};
const sched_policy_class *const sched_class_order[NR_SCHED_CLASSES] = {
    &stop_sched_class, &dl_sched_class, &rt_sched_class, &fair_sched_class, &idle_sched_class,
};

void init_dl_rq(dl_rq *dl_rq)
{
    dl_rq->root = RB_ROOT_CACHED;
    dl_rq->dl_nr_running = 0;
}

rq *cpu_rq(int)
{
    return &test_rq;
}

rq *this_rq()
{
    return &test_rq;
}

int available_idle_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    return rq->curr == rq->idle && !rq->nr_running;
}

void assert_clock_updated(rq *) {}
void update_rq_clock(rq *rq)
{
    rq->clock_update_flags |= RQCF_UPDATED;
}
void rq_lock(rq *, rq_lock_cookie *) {}
void rq_unlock(rq *, rq_lock_cookie *) {}

void resched_curr(rq *rq)
{
    set_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED);
}

void resched_curr_lazy(rq *rq)
{
    if (!test_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED))
        set_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED_LAZY);
}

void check_preempt_curr(rq *rq, task_struct *p, int flags)
{
    if (p->sched_class == rq->curr->sched_class)
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    else if (sched_class_above(p->sched_class, rq->curr->sched_class))
        resched_curr(rq);
}

void put_prev_task(rq *rq, task_struct *prev)
{
    prev->sched_class->put_prev_task(rq, prev);
}

void set_cpus_allowed_common(task_struct *, const cpumask *, u32) {}

// ---- Sleeping and waking ----

int try_to_wake_up(task_struct *p, unsigned int state, int)
{
    if (!(p->__state & state))
        return 0;
    p->__state = TASK_RUNNING;
    woken.push_back(p);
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

long schedule_timeout(long timeout)
{
    sleeps++;
    const long left = on_sleep ? on_sleep(timeout) : 0;
    get_current()->__state = TASK_RUNNING;
    return left;
}

long io_schedule_timeout(long timeout)
{
    return schedule_timeout(timeout);
}

extern "C" void schedule()
{
    schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

bool __fatal_signal_pending(task_struct *)
{
    return fatal_signal;
}

bool kthread_should_stop()
{
    return false;
}

// Interrupts: a flag per thread.
static thread_local unsigned long irq_flags;
unsigned long arch_local_save_flags()
{
    return irq_flags;
}
void arch_local_irq_restore(unsigned long flags)
{
    irq_flags = flags;
}
void arch_local_irq_enable()
{
    irq_flags = 0;
}
void arch_local_irq_disable()
{
    irq_flags = 0x80;
}
