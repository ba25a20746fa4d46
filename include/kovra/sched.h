// Tasks: the part of the task descriptor the start-up path needs so far.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/list.h>
#include <kovra/llist.h>
#include <kovra/panic.h>
#include <kovra/preempt.h>
#include <kovra/rbtree.h>
#include <kovra/spinlock.h>
#include <kovra/rtmutex.h>
#include <kovra/rcupdate.h>
#include <kovra/refcount.h>
#include <kovra/types.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

#define STACK_END_MAGIC 0x57AC6E9D

// Thread flags tested on the way back to user mode and around system calls.
#define TIF_SIGPENDING 0
#define TIF_NEED_RESCHED 1
#define TIF_NOTIFY_RESUME 2
#define TIF_FOREIGN_FPSTATE 3
#define TIF_UPROBE 4
#define TIF_MTE_ASYNC_FAULT 5
#define TIF_NOTIFY_SIGNAL 6
#define TIF_NEED_RESCHED_LAZY 7
#define TIF_SYSCALL_TRACE 8
#define TIF_SYSCALL_AUDIT 9
#define TIF_SYSCALL_TRACEPOINT 10
#define TIF_SECCOMP 11
#define TIF_SYSCALL_EMU 12
#define TIF_RESTORE_SIGMASK 20
#define TIF_SINGLESTEP 21
#define TIF_32BIT 22
#define TIF_SVE 23
#define TIF_SSBD 25
#define TIF_TAGGED_ADDR 26
#define TIF_WORK_MASK 0xffUL
#define TIF_SYSCALL_WORK 0x1f00UL
#define TASK_COMM_LEN 16
#define THREAD_SIZE 16384

#include <kovra/sched_types.h>

struct completion;
struct group_signal_state;
struct pid;
struct sighand;

// A tasks-trace reader's state word: changed as a whole by compare-and-swap
// so that the reader, the grace period and the inspection IPI never lose
// each other's updates.
union rcu_trc_special {
    struct {
        u8 blocked;  // on a CPU's blocked-readers list
        u8 need_qs;  // TRC_NEED_QS | TRC_NEED_QS_CHECKED
        u8 exp_hint; // unused by this flavour
        u8 need_mb;  // the CPU is not watched: readers order with barriers
    } b;
    u32 s;
};
static_assert(sizeof(rcu_trc_special) == 4);

struct task_struct {
    // Must stay first: entry code finds the flags at the task pointer.
    thread_info thread_info;
    // Callee-saved registers and TLS while switched out; cpu_switch_to
    // finds it at a fixed offset.
    arch_thread_state thread;
    unsigned int __state;
    void *stack;
    char comm[TASK_COMM_LEN];
    unsigned long stack_canary;
    u32 kstack_random;

    // Scheduler state.
    unsigned int lock_saved_state;
    int on_cpu;
    int rq_state;
    int wake_target_cpu;
    int recent_cpu;
    __call_single_node wake_link;
    int base_prio;
    int nice_prio;
    unsigned int rt_priority;
    unsigned int policy;
    // The class that queues the task ("class" itself is a keyword here).
    const sched_policy_class *sched_class;
    task_group *group;
    runnable_entity fair;
    rt_entity realtime;
    dl_entity deadline;
    sched_run_stats run_stats;
    int allowed_count;
    const cpumask *effective_cpus;
    cpumask *requested_cpus;
    cpumask allowed_cpus;
    void *affinity_request;
    u16 migrate_disable_depth;
    u16 migrate_flags;
    task_struct *pi_donor;
    // Priority inheritance (the sleeping-lock core): the effective priority,
    // the lock this task waits on, and the top waiters of the locks it owns.
    // `priority_lock` guards all three and the wake-up state.
    int prio;
    raw_spinlock_t priority_lock;
    pi_lock_waiter *pi_waiting_on;
    rbtree_root_leftmost pi_waiters KOVRA_GUARDED_BY(priority_lock);
    u8 fork_reset : 1;
    u8 counted_uninterruptible : 1;
    u8 perf_migrated : 1;
    u8 : 0;
    u8 remote_wakeup : 1;
    u8 : 2;
    u8 iowait_sleep : 1;
    unsigned long nvcsw;
    unsigned long involuntary_switches;
    wake_q_node wake_q_link;
    // Task-record words the scheduler reads (kept here until the task
    // record proper claims them): task flags, pid, address spaces.
    unsigned int flags;
    // Bottom-half nesting of this task: its copy of the per-CPU softirq
    // control count while it holds that CPU's bottom-half lock.
    int softirq_disable_cnt;
    // The global thread id (`pid` is the older name of the same word).
    union {
        int pid_nr;
        int pid;
    };
    mm_struct *mm;
    mm_struct *active_mm;
    // Preemptible RCU readers: section depth, what the grace-period
    // machinery wants on leaving, and the leaf list a preempted reader is
    // queued on. All zero (not queued) for a new task.
    int rcu_read_depth;
    rcu_special_word rcu_special;
    list_head rcu_blocked_entry;
    struct rcu_node *rcu_blocked_leaf;
    // Tasks RCU: the classic flavour's holdout state, and the exit-domain
    // read section an exiting task holds. The idle CPU is -1 unless the task
    // runs in user mode or idle on a tickless CPU.
    unsigned long rcu_tasks_nvcsw;
    u8 rcu_tasks_holdout;
    u8 rcu_tasks_idx;
    int rcu_tasks_idle_cpu;
    list_head rcu_tasks_holdout_list;
    // Tasks-trace RCU readers: section depth, the CPU an inspection IPI is
    // outstanding to (-1: none), the state word, and the lists a holdout or
    // a reader that blocked inside its section is on.
    int trc_reader_nesting;
    int trc_ipi_to_cpu;
    rcu_trc_special trc_reader_special;
    list_head trc_holdout_list;
    list_head trc_blkd_node;
    int trc_blkd_cpu;

    // Task life: references, stack, family, pids, exit state, resources.
    refcount_t usage;
    // Reused as the freeing callback only after the count reached zero.
    union {
        refcount_t rcu_users;
        rcu_callback rcu;
    };
    refcount_t stack_refs;
    int tgid_nr;
    int exit_state;
    int exit_code;
    int exit_signal;
    int parent_death_signal;
    unsigned long job_control;
    unsigned int ptrace_flags;
    unsigned int personality;
    u64 start_time;
    u64 start_boottime;
    u64 parent_exec_id;
    u64 self_exec_id;
    task_struct *real_parent;
    task_struct *parent;
    list_head children;
    list_head sibling;
    task_struct *group_leader;
    list_head thread_group;
    list_head thread_node;
    list_head tasks;
    list_head ptraced;
    list_head ptrace_link;
    struct pid *thread_pid;
    hlist_node pid_links[4];
    completion *vfork_done;
    int *set_child_tid;
    int *clear_child_tid;
    group_signal_state *signal;
    sighand *sighand;
    u64 blocked;
    u64 real_blocked;
    u64 saved_sigmask;
    // Signals sent to this thread alone, the alternate signal stack, the
    // restart of an interrupted call, and what a tracer is shown.
    pending_signals pending;
    unsigned long sas_ss_sp;
    size_t sas_ss_size;
    unsigned int sas_ss_flags;
    restart_block restart_block;
    struct kernel_siginfo *last_siginfo;
    unsigned long ptrace_message;
    // Guards the changes of mm, comm and vfork_done seen by other tasks.
    spinlock_t alloc_lock;
    // NUMA policy of the task's own allocations (under alloc_lock for
    // others) and the node its last interleaved allocation used.
    struct mempolicy *mempolicy;
    u16 il_prev;
    // Kernel-thread control block or workqueue worker.
    void *worker_private;
    u64 utime;
    u64 stime;
    u64 gtime;
    unsigned long min_flt;
    unsigned long maj_flt;
    unsigned long nr_dirtied;
    unsigned long nr_dirtied_pause;
    u8 user_dumpable : 1;
    // Root, working directory and open descriptors.
    struct fs_struct *fs;
    struct files_struct *files;
    // Credentials: objective (what others act upon) and subjective (what the
    // task acts with); null means the initial credentials.
    const struct cred *real_cred;
    const struct cred *cred;
    // The task whose references the two pointers are: a copied task record
    // names its parent until it takes references of its own.
    const struct task_struct *cred_refs_owner;
    // User-space lists of held robust futexes, walked when the task exits.
    struct robust_list_head *robust_list;
    // Settings of the process-control call: flags changed atomically
    // (no-new-privileges, the store-bypass choices) and the timer slack with
    // the value that 0 restores, in nanoseconds.
    unsigned long atomic_flags;
    u64 timer_slack_ns;
    u64 default_timer_slack_ns;
    // Function-graph tracing: the return stack (none until graph tracing
    // first runs for the task), its top index and the traced depth (-1 when
    // empty), calls left untraced for a full stack, and the pause count
    // (entries are ignored while raised).
    int curr_ret_stack;
    int curr_ret_depth;
    struct ftrace_ret_stack *ret_stack;
    atomic_t trace_overrun;
    atomic_t tracing_graph_pause;
};

extern task_struct init_task;
extern "C" char init_stack[];

void set_task_stack_end_magic(task_struct *tsk);

#ifndef KOVRA_HOST
static inline task_struct *get_current()
{
    task_struct *t;
    __asm__("mrs %0, sp_el0" : "=r"(t));
    return t;
}
#endif
#define current get_current()

#include <kovra/sched_api.h>

// Task references (the task record's `usage` count): the lock core pins the
// tasks of a priority-inheritance chain while it walks them unlocked.
task_struct *get_task_struct(task_struct *t);
void put_task_struct(task_struct *t);
