// Scheduler internals shared by the core and the classes: the run queue, the
// class operation table, the per-class queues and the lock helpers.
#pragma once

#include <kovra/atomic.h>
#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/jiffies.h>
#include <kovra/list.h>
#include <kovra/percpu-defs.h>
#include <kovra/printk.h>
#include <kovra/rbtree.h>
#include <kovra/sched.h>
#include <kovra/sched_clock.h>
#include <kovra/spinlock.h>

// Queue-operation flags.
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02
#define ENQUEUE_MOVE 0x04
#define ENQUEUE_NOCLOCK 0x08
#define ENQUEUE_HEAD 0x10
#define ENQUEUE_REPLENISH 0x20
#define ENQUEUE_MIGRATED 0x40
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02
#define DEQUEUE_MOVE 0x04
#define DEQUEUE_NOCLOCK 0x08

// Clock-update flags of a run queue.
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02
#define RQCF_UPDATED 0x04

// rq_state of a task.
#define TASK_ON_RQ_QUEUED 1
#define TASK_ON_RQ_MIGRATING 2

// Switch modes of __schedule.
#define SM_NONE 0
#define SM_PREEMPT 1
#define SM_RTLOCK_WAIT 2

#define NICE_0_LOAD_SHIFT 20
#define NICE_0_LOAD (1UL << NICE_0_LOAD_SHIFT)
#define SCHED_CAPACITY_SCALE 1024UL
#define RR_TIMESLICE (100 * HZ / 1000)
// One tick in nanoseconds.
#define TICK_NSEC (1000000000UL / HZ)

// Lock cookie: interrupt state and the clock flags seen when pinned.
struct rq_lock_cookie {
    unsigned long flags;
    unsigned int clock_update_flags;
};

struct balance_callback {
    balance_callback *next;
    void (*func)(rq *rq);
};

struct cfs_rq {
    load_weight load;
    unsigned int nr_running;
    unsigned int h_nr_running;
    unsigned int idle_nr_running;
    unsigned int idle_h_nr_running;
    u64 exec_clock;
    u64 min_vruntime;
    rbtree_root_leftmost timeline;
    runnable_entity *current_entity;
    runnable_entity *next_buddy;
    runnable_entity *last_buddy;
    runnable_entity *skip_buddy;
    unsigned int nr_spread_over;
    pelt_avg avg __attribute__((aligned(64)));
    rq *rq;
    int on_list;
    list_head leaf_link;
    task_group *owner_group;
    int idle;
    int throttled;
    int throttle_count;
};

// Real-time priority array: bit n set while queue n holds entities; bit 100
// always set so the first-bit search stops there.
#define RT_PRIO_WORDS ((MAX_RT_PRIO + 1 + 63) / 64)
struct rt_prio_array {
    unsigned long bitmap[RT_PRIO_WORDS];
    list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
    rt_prio_array active;
    unsigned int rt_nr_running;
    unsigned int rr_count;
    int top_prio;
    int next_prio;
    unsigned int rt_nr_migratory;
    unsigned int migr_total;
    int overload_flag;
    int counted_flag;
    int rt_throttled;
    u64 rt_time;
    u64 rt_runtime;
    raw_spinlock_t runtime_lock;
};

struct dl_rq {
    rbtree_root_leftmost root;
    unsigned int dl_nr_running;
    u64 running_bw;
};

struct queue_wait_stats {
    u64 switch_ins;
    u64 wait_total;
};

struct rq {
    raw_spinlock_t lock;
    unsigned int nr_running;
    atomic_t tickless_kick_flags;
    unsigned int wakelist_pending;
    u64 nr_switches;
    cfs_rq fair_queue;
    rt_rq rt_queue;
    dl_rq dl_queue;
    unsigned long nr_uninterruptible;
    task_struct *curr;
    task_struct *idle;
    task_struct *stopper;
    mm_struct *mm_to_drop;
    unsigned int clock_update_flags;
    u64 clock;
    u64 clock_task __attribute__((aligned(64)));
    u64 pelt_clock;
    u64 pelt_lost_idle_time;
    u64 pelt_idle_clock;
    u64 idle_clock;
    atomic_t iowait_count;
    u64 resched_seen_at;
    int resched_ticks;
    unsigned long cpu_capacity;
    unsigned long cpu_capacity_full;
    balance_callback *balance_callback;
    int cpu;
    int online;
    u64 idle_since;
    u64 avg_idle;
    u64 last_wake_jiffies;
    u64 wake_idle_estimate;
    u64 max_idle_balance_cost;
    unsigned int pinned_count;
    // Fair-class fields.
    list_head fair_tasks;
    list_head leaf_cfs_rq_list;
    list_head *tmp_alone_branch;
    unsigned long next_balance;
    unsigned long misfit_load;
    // Statistics.
    queue_wait_stats queue_wait_stats;
    u64 run_time_total;
    unsigned int yld_count;
    unsigned int sched_count;
    unsigned int sched_goidle;
    unsigned int ttwu_count;
    unsigned int ttwu_local;
} __attribute__((aligned(64)));

// The operation table of a scheduling class, in slot order.
struct sched_policy_class {
    void (*enqueue_task)(rq *rq, task_struct *p, int flags);
    void (*dequeue_task)(rq *rq, task_struct *p, int flags);
    void (*yield_task)(rq *rq);
    bool (*yield_to_task)(rq *rq, task_struct *p);
    void (*check_preempt_curr)(rq *rq, task_struct *p, int flags);
    task_struct *(*pick_next_task)(rq *rq);
    void (*put_prev_task)(rq *rq, task_struct *p);
    void (*set_next_task)(rq *rq, task_struct *p, bool first);
    int (*balance)(rq *rq, task_struct *prev, rq_lock_cookie *cookie);
    int (*select_task_rq)(task_struct *p, int task_cpu, int flags);
    task_struct *(*pick_task)(rq *rq);
    void (*migrate_task_rq)(task_struct *p, int new_cpu);
    void (*task_woken)(rq *rq, task_struct *p);
    void (*set_cpus_allowed)(task_struct *p, const cpumask *mask, u32 flags);
    void (*rq_online)(rq *rq);
    void (*rq_offline)(rq *rq);
    rq *(*find_lock_target_rq)(task_struct *p, rq *rq);
    void (*task_tick)(rq *rq, task_struct *p, int queued);
    void (*task_fork)(task_struct *p);
    void (*task_dead)(task_struct *p);
    void (*switched_from)(rq *rq, task_struct *p);
    void (*switched_to)(rq *rq, task_struct *p);
    void (*prio_changed)(rq *rq, task_struct *p, int oldprio);
    unsigned int (*get_rr_interval)(rq *rq, task_struct *p);
    void (*update_curr)(rq *rq);
    void (*task_change_group)(task_struct *p);
};
static_assert(sizeof(sched_policy_class) == 26 * sizeof(void *));

// The five classes from the highest down; a class is above another when it
// comes first here, and every walk over the classes follows this order.
enum : unsigned int { STOP_CLASS, DL_CLASS, RT_CLASS, FAIR_CLASS, IDLE_CLASS, NR_SCHED_CLASSES };
extern const sched_policy_class stop_sched_class;
extern const sched_policy_class dl_sched_class;
extern const sched_policy_class rt_sched_class;
extern const sched_policy_class fair_sched_class;
extern const sched_policy_class idle_sched_class;
extern const sched_policy_class *const sched_class_order[NR_SCHED_CLASSES];

static inline unsigned int sched_class_rank(const sched_policy_class *c)
{
    unsigned int i = 0;
    while (i < NR_SCHED_CLASSES - 1 && sched_class_order[i] != c)
        i++;
    return i;
}
#define sched_class_above(a, b) (sched_class_rank(a) < sched_class_rank(b))
// Walk the classes from `from` down to, not including, `to`.
#define for_class_range(class, from, to)                                                         \
    for (unsigned int __i = sched_class_rank(from), __end = sched_class_rank(to);               \
         __i < __end && ((class) = sched_class_order[__i], true); __i++)
#define for_each_class(class)                                                                    \
    for (unsigned int __i = 0; __i < NR_SCHED_CLASSES && ((class) = sched_class_order[__i], true); __i++)

// Feature switches.
enum sched_feature : unsigned int {
    SF_GENTLE_FAIR_SLEEPERS,
    SF_START_DEBIT,
    SF_NEXT_BUDDY,
    SF_LAST_BUDDY,
    SF_WAKEUP_PREEMPTION,
    SF_HRTICK,
    SF_HRTICK_DL,
    SF_DOUBLE_TICK,
    SF_ALT_PERIOD,
    SF_BASE_SLICE,
    SF_ATTACH_AGE_LOAD,
    SF_UTIL_EST,
    SF_UTIL_EST_FASTUP,
    SF_TTWU_QUEUE,
    SF_WARN_DOUBLE_CLOCK,
    SF_PREEMPT_LAZY,
    SF_LATENCY_WARN,
    SF_RT_RUNTIME_SHARE,
    SF_RT_PUSH_IPI,
    SF_NR_FEATURES
};
extern unsigned int sysctl_sched_features;
#define sched_feat(x) (sysctl_sched_features & (1U << SF_##x))

extern bool sched_schedstats;
#define schedstat_enabled() (sched_schedstats)

// Per-CPU run queues.
rq *cpu_rq(int cpu);
rq *this_rq();
static inline rq *task_rq(const task_struct *p)
{
    return cpu_rq(task_cpu(p));
}
static inline int cpu_of(const rq *rq)
{
    return rq->cpu;
}
static inline bool task_on_rq_queued(const task_struct *p)
{
    return READ_ONCE(p->rq_state) == TASK_ON_RQ_QUEUED;
}
static inline bool task_on_rq_migrating(const task_struct *p)
{
    return READ_ONCE(p->rq_state) == TASK_ON_RQ_MIGRATING;
}
static inline bool task_current(const rq *rq, const task_struct *p)
{
    return rq->curr == p;
}
static inline bool task_on_cpu(const rq *rq, const task_struct *p)
{
    return p->on_cpu;
}
static inline bool rt_prio(int prio)
{
    return prio < MAX_RT_PRIO;
}
static inline bool dl_prio(int prio)
{
    return prio < 0;
}
static inline bool fair_policy(unsigned int policy)
{
    return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}
static inline bool task_has_idle_policy(const task_struct *p)
{
    return p->policy == SCHED_IDLE;
}

const cpumask *sched_cpumask_of(int cpu);

// Run-queue locking.
void raw_spin_rq_lock_nested(rq *rq, int subclass);
static inline void raw_spin_rq_lock(rq *rq)
{
    raw_spin_rq_lock_nested(rq, 0);
}
bool raw_spin_rq_trylock(rq *rq);
void raw_spin_rq_unlock(rq *rq);
void rq_pin_lock(rq *rq, rq_lock_cookie *rf);
void rq_unpin_lock(rq *rq, rq_lock_cookie *rf);
void rq_repin_lock(rq *rq, rq_lock_cookie *rf);
void rq_lock(rq *rq, rq_lock_cookie *rf);
void rq_unlock(rq *rq, rq_lock_cookie *rf);
void rq_lock_irqsave(rq *rq, rq_lock_cookie *rf);
void rq_unlock_irqrestore(rq *rq, rq_lock_cookie *rf);
rq *task_rq_lock(task_struct *p, rq_lock_cookie *rf);
rq *__task_rq_lock(task_struct *p, rq_lock_cookie *rf);
void task_rq_unlock(rq *rq, task_struct *p, rq_lock_cookie *rf);
void __task_rq_unlock(rq *rq, rq_lock_cookie *rf);
void double_rq_lock(rq *rq1, rq *rq2);
void double_rq_unlock(rq *rq1, rq *rq2);

// Clock.
void update_rq_clock(rq *rq);
void assert_clock_updated(rq *rq);
static inline u64 rq_clock(rq *rq)
{
    assert_clock_updated(rq);
    return rq->clock;
}
static inline u64 rq_clock_task(rq *rq)
{
    assert_clock_updated(rq);
    return rq->clock_task;
}

// Queueing and preemption.
void enqueue_task(rq *rq, task_struct *p, int flags);
void dequeue_task(rq *rq, task_struct *p, int flags);
void activate_task(rq *rq, task_struct *p, int flags);
void deactivate_task(rq *rq, task_struct *p, int flags);
void check_preempt_curr(rq *rq, task_struct *p, int flags);
void resched_curr(rq *rq);
void resched_curr_lazy(rq *rq);
void put_prev_task(rq *rq, task_struct *prev);
void set_next_task(rq *rq, task_struct *next);
void add_nr_running(rq *rq, unsigned int count);
void sub_nr_running(rq *rq, unsigned int count);
void set_task_cpu(task_struct *p, unsigned int cpu);
void __set_task_cpu(task_struct *p, unsigned int cpu);
bool is_cpu_allowed(task_struct *p, int cpu);
int select_fallback_rq(int cpu, task_struct *p);
void set_cpus_allowed_common(task_struct *p, const cpumask *mask, u32 flags);
extern balance_callback balance_push_callback;
void run_balance_callbacks(rq *rq);
void set_rq_online(rq *rq);
void set_rq_offline(rq *rq);
bool sched_can_stop_tick(rq *rq);

void sched_info_switch(rq *rq, task_struct *prev, task_struct *next);
rq *finish_task_switch(task_struct *prev);
void schedule_dead();
void __sched_fork(task_struct *p);

// Weights.
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
void set_load_weight(task_struct *p, bool update_load);

// Fair class.
void init_cfs_rq(cfs_rq *cfs_rq);
void reweight_task(task_struct *p, const load_weight *lw);
task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_lock_cookie *rf);
void init_entity_runnable_average(runnable_entity *se);
void post_init_entity_util_avg(task_struct *p);
void sched_init_granularity();
#define RETRY_TASK (reinterpret_cast<task_struct *>(~0UL))
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_idle_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sched_nr_latency;
u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw);
u64 sched_slice(cfs_rq *cfs_rq, runnable_entity *se);
void update_sysctl_for_cpus(unsigned int online);

// Real-time, deadline and idle classes.
void init_rt_rq(rt_rq *rt_rq);
void init_dl_rq(dl_rq *dl_rq);
extern int sched_rr_timeslice;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
u64 global_rt_runtime();
task_struct *pick_next_task_idle(rq *rq);
void init_sched_rt_class();
void init_sched_dl_class();

// Accounting shared by classes that keep no entity tree.
s64 update_curr_common(rq *rq);

// Services of neighbouring subsystems the scheduler calls.
void smp_send_reschedule(int cpu);                   // architecture IPIs
void rcu_note_context_switch(bool preempt);          // RCU
task_struct *__switch_to(task_struct *prev, task_struct *next);  // architecture
void arch_cpu_idle();                                // architecture
void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *tsk);  // address spaces
void mmgrab(mm_struct *mm);                          // address spaces
void mmdrop_sched(mm_struct *mm);                    // address spaces: last drop through RCU
void put_task_stack(task_struct *t);                 // task records
void put_task_struct_rcu_user(task_struct *t);       // task records
