// What the rest of the kernel asks of the scheduler: sleep states, sleeping
// and waking, preemption points, per-CPU placement. Included by sched.h.
#pragma once

#include <kovra/atomic.h>
#include <kovra/percpu.h>

// The task state word.
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_RTLOCK_WAIT 0x1000
#define TASK_FROZEN 0x8000
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Task flags the scheduler tests.
#define PF_IDLE 0x00000002
#define PF_IO_WORKER 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_NOFREEZE 0x00008000
#define PF_KTHREAD 0x00200000
#define PF_NO_SETAFFINITY 0x04000000

// Policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

// Priorities: -1 deadline, 0..99 real-time, 100..139 fair (120 + nice).
#define MAX_RT_PRIO 100
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffffffffffL

// Wake flags.
#define WF_EXEC 0x02
#define WF_FORK 0x04
#define WF_TTWU 0x08
#define WF_SYNC 0x10
#define WF_MIGRATED 0x20

#define __set_current_state(state) WRITE_ONCE(current->__state, (state))
#define set_current_state(state)                                                                 \
    do {                                                                                         \
        WRITE_ONCE(current->__state, (state));                                                   \
        smp_mb();                                                                                \
    } while (0)

static inline unsigned int task_cpu(const task_struct *p)
{
    return READ_ONCE(p->thread_info.cpu);
}

static inline bool test_tsk_thread_flag(const task_struct *p, int bit)
{
    return READ_ONCE(p->thread_info.flags) & (1UL << bit);
}

static inline void set_tsk_thread_flag(task_struct *p, int bit)
{
    __atomic_fetch_or(&p->thread_info.flags, 1UL << bit, __ATOMIC_SEQ_CST);
}

static inline void clear_tsk_thread_flag(task_struct *p, int bit)
{
    __atomic_fetch_and(&p->thread_info.flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

static inline bool test_tsk_need_resched(const task_struct *p)
{
    return test_tsk_thread_flag(p, TIF_NEED_RESCHED);
}

// A reschedule is needed: the immediate or the lazy request.
static inline bool tif_need_resched()
{
    return READ_ONCE(current->thread_info.flags) &
           ((1UL << TIF_NEED_RESCHED) | (1UL << TIF_NEED_RESCHED_LAZY));
}
#define need_resched() tif_need_resched()

static inline bool is_idle_task(const task_struct *p)
{
    return p->flags & PF_IDLE;
}

// Pending-signal test of a sleep state: a fatal signal ends a killable
// sleep, any signal an interruptible one.
bool __fatal_signal_pending(task_struct *p);
static inline bool signal_pending_state(unsigned int state, task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!(READ_ONCE(p->thread_info.flags) & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL))))
        return false;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// Sleeping and switching.
extern "C" void schedule();
void schedule_idle();
void schedule_rtlock();
void schedule_preempt_disabled();
extern "C" void preempt_schedule_irq();
extern "C" void schedule_tail(task_struct *prev);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void io_schedule();
long io_schedule_timeout(long timeout);
int io_schedule_prepare();
void io_schedule_finish(int token);
void yield();
int yield_to(task_struct *p, bool preempt);
[[noreturn]] void do_task_dead();
int __cond_resched_lock(spinlock_t *lock);

// Waking.
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
void wake_up_new_task(task_struct *p);
void wake_up_if_idle(int cpu);
void kick_process(task_struct *p);
int task_call_func(task_struct *p, int (*func)(task_struct *, void *), void *arg);
unsigned long wait_task_inactive(task_struct *p, unsigned int match_state);

// A caller-owned list of tasks to wake once its locks are dropped.
struct wake_q_head {
    wake_q_node *first;
    wake_q_node **lastp;
};
#define WAKE_Q_TAIL (reinterpret_cast<wake_q_node *>(0x01))
#define WAKE_Q_HEAD_INITIALIZER(name) {WAKE_Q_TAIL, &name.first}
#define DEFINE_WAKE_Q(name) wake_q_head name = WAKE_Q_HEAD_INITIALIZER(name)

static inline void wake_q_init(wake_q_head *head)
{
    head->first = WAKE_Q_TAIL;
    head->lastp = &head->first;
}

static inline bool wake_q_empty(const wake_q_head *head)
{
    return head->first == WAKE_Q_TAIL;
}

void wake_q_add(wake_q_head *head, task_struct *task);
void wake_q_add_safe(wake_q_head *head, task_struct *task);
void wake_up_q(wake_q_head *head);

// Task life.
int sched_fork(unsigned long clone_flags, task_struct *p);
void sched_cgroup_fork(task_struct *p);
void sched_post_fork(task_struct *p);
void scheduler_tick();
u64 task_sched_runtime(task_struct *p);

// Priorities.
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
void set_user_nice(task_struct *p, long nice);
// Policy changes made by the kernel itself (no permission checks): a
// real-time thread in the middle of the range, at its bottom, or back to
// normal at the given nice.
struct sched_param;
int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
void sched_set_fifo(task_struct *p);
void sched_set_fifo_low(task_struct *p);
void sched_set_normal(task_struct *p, int nice);
// Makes stop (off every run queue) the CPU's stopper thread.
void sched_set_stop_task(int cpu, task_struct *stop);
static inline int task_nice(const task_struct *p)
{
    return PRIO_TO_NICE(p->nice_prio);
}

// Placement.
void migrate_disable();
void migrate_enable();
int idle_cpu(int cpu);
int available_idle_cpu(int cpu);
task_struct *idle_task(int cpu);
int task_curr(const task_struct *p);
bool single_task_running();
unsigned int nr_running();
u64 nr_context_switches();
void resched_cpu(int cpu);

// Start-up and the idle loop.
void sched_init();
void sched_init_smp();
void init_idle(task_struct *idle, int cpu);
[[noreturn]] void cpu_startup_entry(int state);
void sched_clock_init();
u64 sched_clock_cpu(int cpu);
u64 running_clock();
extern int scheduler_up;

// Diagnostics.
void sched_show_task(task_struct *p);
void show_state_filter(unsigned int state_filter);
char task_state_to_char(task_struct *tsk);

// No other task shares the current address space.
bool current_is_single_threaded();
