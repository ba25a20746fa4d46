// The life of tasks: the records a thread group shares (handler table and
// group state), process creation, exit and reaping, task references.
#pragma once

#include <abi/signal.h>
#include <kovra/completion.h>
#include <kovra/pid.h>
#include <kovra/rcupdate.h>
#include <kovra/refcount.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>
#include <kovra/uaccess.h>
#include <kovra/wait.h>



// Task flags of the task's life.
#define PF_EXITING 0x00000004
#define PF_POSTCOREDUMP 0x00000008
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_SIGNALED 0x00000400
#define PF_NPROC_EXCEEDED 0x00001000

static inline u64 sigmask(int sig)
{
    return 1ULL << (sig - 1);
}

// The signal-handler table, shared by the threads of a group.
struct sighand {
    spinlock_t lock;
    refcount_t count;
    waitqueue_head signalfd_waiters;
    sigaction_k action[_NSIG];
};

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};
#define RLIM_NLIMITS 16
#define RLIMIT_NPROC 6
#define RLIMIT_SIGPENDING 11
#define RLIM_INFINITY (~0UL)

// Group flags.
#define SIGNAL_STOP_STOPPED 0x1
#define SIGNAL_STOP_CONTINUED 0x2
#define SIGNAL_GROUP_EXIT 0x4
#define SIGNAL_UNKILLABLE 0x40

// Signals sent to a process group or session while a fork is in progress,
// handed to the new process.
struct delayed_fork_signals {
    u64 signal;
    hlist_node node;
};

// State shared by the threads of one group.
struct group_signal_state {
    refcount_t sigcnt;
    atomic_t live;
    int nr_threads;
    int quick_threads;
    list_head thread_head;
    waitqueue_head wait_chldexit;
    task_struct *curr_target;
    pending_signals shared_pending;
    hlist_head multiprocess;
    int group_exit_code;
    int notify_count;
    task_struct *group_exec_task;
    int group_stop_count;
    unsigned int flags;
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;
    struct pid *pids[PIDTYPE_MAX];
    // Totals of dead threads and of reaped children.
    u64 utime, stime, gtime, cutime, cstime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;
    rlimit rlim[RLIM_NLIMITS];
    short oom_score_adj;
    short oom_score_adj_min;
    struct mutex cred_guard_mutex;
    // The group leads its session (setsid made it so).
    int leader;
    // The controlling terminal, and the foreground group a hung-up terminal
    // had, kept for the session leader's exit. Both change under the
    // signal-handler lock; the terminal is not counted: it clears this
    // field in every process when it goes away.
    struct tty_struct *tty;
    struct pid *tty_old_pgrp;
};

// Bits of the task's atomic flags. No-new-privileges is never cleared once
// set; a child inherits all of them with the copied task record.
#define PFA_NO_NEW_PRIVS 0
#define PFA_SPEC_SSB_DISABLE 1
#define PFA_SPEC_SSB_FORCE_DISABLE 2
#define PFA_SPEC_SSB_NOEXEC 3

static inline bool task_atomic_flag(const task_struct *p, int bit)
{
    return (__atomic_load_n(&p->atomic_flags, __ATOMIC_RELAXED) >> bit) & 1;
}

static inline void task_set_atomic_flag(task_struct *p, int bit, bool on)
{
    if (on)
        __atomic_fetch_or(&p->atomic_flags, 1UL << bit, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&p->atomic_flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

static inline bool task_no_new_privs(const task_struct *p)
{
    return task_atomic_flag(p, PFA_NO_NEW_PRIVS);
}

extern group_signal_state init_signals;
extern sighand init_sighand;

// Clone flags.
#define CSIGNAL 0x000000ffULL
#define CLONE_NEWTIME 0x00000080ULL
#define CLONE_VM 0x00000100ULL
#define CLONE_FS 0x00000200ULL
#define CLONE_FILES 0x00000400ULL
#define CLONE_SIGHAND 0x00000800ULL
#define CLONE_PIDFD 0x00001000ULL
#define CLONE_PTRACE 0x00002000ULL
#define CLONE_VFORK 0x00004000ULL
#define CLONE_PARENT 0x00008000ULL
#define CLONE_THREAD 0x00010000ULL
#define CLONE_NEWNS 0x00020000ULL
#define CLONE_SYSVSEM 0x00040000ULL
#define CLONE_SETTLS 0x00080000ULL
#define CLONE_PARENT_SETTID 0x00100000ULL
#define CLONE_CHILD_CLEARTID 0x00200000ULL
#define CLONE_DETACHED 0x00400000ULL
#define CLONE_UNTRACED 0x00800000ULL
#define CLONE_CHILD_SETTID 0x01000000ULL
#define CLONE_NEWCGROUP 0x02000000ULL
#define CLONE_NEWUTS 0x04000000ULL
#define CLONE_NEWIPC 0x08000000ULL
#define CLONE_NEWUSER 0x10000000ULL
#define CLONE_NEWPID 0x20000000ULL
#define CLONE_NEWNET 0x40000000ULL
#define CLONE_IO 0x80000000ULL
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#define CLONE_INTO_CGROUP 0x200000000ULL

// The in-kernel clone request.
struct clone_request {
    u64 flags;
    int __user *pidfd;
    int __user *child_tid;
    int __user *parent_tid;
    int exit_signal;
    unsigned long stack;
    unsigned long stack_size;
    unsigned long tls;
    const int *set_tid;
    size_t set_tid_size;
    int cgroup;
    int is_io_thread;
    int is_kthread;
    int is_idle;
    int (*thread_fn)(void *);
    void *thread_arg;
    void *cgrp;
    void *cset;
};

// The clone3 argument record in user memory.
struct clone_args {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
};
static_assert(sizeof(clone_args) == 88);
static_assert(__builtin_offsetof(clone_args, cgroup) == 80);
#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER1 80
#define CLONE_ARGS_SIZE_VER2 88

// Ptrace events reported at fork.
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3

// Counters.
extern int max_threads;
extern int nr_threads;
extern unsigned long total_forks;
int nr_processes();

// Task records, stacks and caches.
void fork_init();
void proc_caches_init();
void free_task(task_struct *tsk);
void __put_task_struct(task_struct *tsk);
void put_task_struct_rcu_user(task_struct *tsk);
void put_task_stack(task_struct *tsk);
void exit_task_stack_account(task_struct *tsk);
int free_vm_stack_cache(unsigned int cpu);
void __cleanup_sighand(sighand *sighand);
void put_signal_struct(group_signal_state *sig);
int sysctl_max_threads_write(long value);

// The checks a clone request passes before anything is allocated; the
// caller's group and namespaces are given as facts.
struct clone_caller_facts {
    bool group_unkillable;
    bool pidns_for_children_differs;
    bool timens_for_children_differs;
    bool may_create_user_ns;
};
int clone_flags_check(u64 flags, const clone_caller_facts &facts);
// Validation of a clone3 record already copied in (size is the user's).
int clone3_args_valid(const clone_args &args, size_t size);

task_struct *copy_process(struct pid *pid, int trace, int node, clone_request *args);
pid_t kernel_clone(clone_request *args);
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
task_struct *fork_idle(int cpu);

// Exit and reaping.
[[noreturn]] void do_exit(long code);
[[noreturn]] void do_group_exit(int code);
[[noreturn]] void make_task_dead(int signr);
void release_task(task_struct *p);
void __wake_up_parent(task_struct *p, task_struct *parent);
bool do_notify_parent(task_struct *tsk, int sig);

// Waiting for children.
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000

// Id kinds of waitid.
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3

struct wait_result {
    int pid;
    unsigned int uid;
    int status;
    int cause;
};
struct rusage;

long kernel_wait4(pid_t upid, int __user *stat_addr, int options, rusage *ru);
long kernel_waitid(int which, pid_t upid, wait_result *infop, int options, rusage *ru);
long kernel_wait(pid_t pid, int *stat);

// Task references.
static inline bool thread_group_leader(const task_struct *p)
{
    return p->exit_signal >= 0;
}
static inline bool thread_group_empty(const task_struct *p)
{
    return list_empty(&p->thread_group);
}
static inline bool same_thread_group(const task_struct *a, const task_struct *b)
{
    return a->signal == b->signal;
}
static inline pid *task_pid(task_struct *task)
{
    return task->thread_pid;
}
static inline pid *task_tgid(task_struct *task)
{
    return task->signal->pids[PIDTYPE_TGID];
}
static inline pid_t task_pid_vnr(task_struct *tsk)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr);
}
static inline pid_t task_tgid_vnr(task_struct *tsk)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr);
}
static inline bool is_global_init(const task_struct *tsk)
{
    return tsk->tgid_nr == 1;
}

// Walks the global list of thread-group leaders.
#define for_each_process(p) \
    for (p = &init_task; (p = list_next_entry_task(p)) != &init_task;)
static inline task_struct *list_next_entry_task(task_struct *p)
{
    return container_of(READ_ONCE(p->tasks.next), &task_struct::tasks);
}
