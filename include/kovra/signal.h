// Signals: queued entries, generation, delivery and the operations the rest
// of the system sends and forces signals with.
#pragma once

#include <abi/signal.h>
#include <abi/signal_codes.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/signal_force.h>

// Kernel form of the information record: the first 48 bytes of the user's.
struct kernel_siginfo {
    s32 si_signo;
    s32 si_errno;
    s32 si_code;
    s32 __pad0;
    __sifields fields;
};
static_assert(sizeof(kernel_siginfo) == 48);

// The information arguments that are not records.
#define SEND_SIG_NOINFO (reinterpret_cast<kernel_siginfo *>(0))
#define SEND_SIG_PRIV (reinterpret_cast<kernel_siginfo *>(1))
static inline bool is_si_special(const kernel_siginfo *info)
{
    return info <= SEND_SIG_PRIV;
}

#define SIGQUEUE_PREALLOC 1

// One queued signal.
struct sigqueue {
    list_head list;
    u32 flags;
    kernel_siginfo info;
    atomic_long_t *ucounts;
};
static_assert(sizeof(struct sigqueue) == 80);

// What get_signal hands the architecture for one delivery.
struct signal_to_deliver {
    sigaction_k action;
    kernel_siginfo info;
    int sig;
};

// Classes of the legacy signals (bit n-1 for signal n).
constexpr u64 SIG_KERNEL_ONLY_MASK = 0x40100;
constexpr u64 SIG_KERNEL_STOP_MASK = 0x3c0000;
constexpr u64 SIG_KERNEL_IGNORE_MASK = 0x8430000;
constexpr u64 SIG_KERNEL_COREDUMP_MASK = 0x418004fc;
constexpr u64 SYNCHRONOUS_MASK = 0x400004d8;
constexpr u64 SIG_NEVER_FATAL_MASK = 0x87f0000;

static inline bool sig_in(int sig, u64 mask)
{
    return sig >= 1 && sig < SIGRTMIN && (mask & sigmask(sig));
}
static inline bool sig_kernel_only(int sig) { return sig_in(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_fatal_default(int sig) { return !sig_in(sig, SIG_NEVER_FATAL_MASK); }
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

// Handler values of kernel threads.
#define SIG_KTHREAD 2UL
#define SIG_KTHREAD_KERNEL 3UL
#define SA_IMMUTABLE 0x00800000UL
#define SA_UAPI_FLAGS 0xdc000807UL

// Group flags beyond those of the task header.
#define SIGNAL_CLD_STOPPED 0x10
#define SIGNAL_CLD_CONTINUED 0x20
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_STOP_MASK (SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)

// Bits of a task's job_control word.
#define JOBCTL_STOP_SIGMASK 0xffffUL
#define JOBCTL_STOP_DEQUEUED (1UL << 16)
#define JOBCTL_STOP_PENDING (1UL << 17)
#define JOBCTL_STOP_CONSUME (1UL << 18)
#define JOBCTL_TRAP_STOP (1UL << 19)
#define JOBCTL_TRAP_NOTIFY (1UL << 20)
#define JOBCTL_TRAPPING (1UL << 21)
#define JOBCTL_LISTENING (1UL << 22)
#define JOBCTL_TRAP_FREEZE (1UL << 23)
#define JOBCTL_PTRACE_FROZEN (1UL << 24)
#define JOBCTL_STOPPED (1UL << 26)
#define JOBCTL_TRACED (1UL << 27)
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

#define PT_PTRACED 0x1
#define PT_SEIZED 0x10000

// Layouts of the information record.
enum siginfo_layout_kind {
    SIL_KILL,
    SIL_TIMER,
    SIL_POLL,
    SIL_FAULT,
    SIL_FAULT_TRAPNO,
    SIL_FAULT_MCEERR,
    SIL_FAULT_BNDERR,
    SIL_FAULT_PKUERR,
    SIL_FAULT_PERF_EVENT,
    SIL_CHLD,
    SIL_RT,
    SIL_SYS,
};
siginfo_layout_kind siginfo_layout(unsigned int sig, int si_code);
bool known_siginfo_layout(unsigned int sig, int si_code);

static inline void clear_siginfo(kernel_siginfo *info)
{
    __builtin_memset(info, 0, sizeof(*info));
}

bool siginfo_has_fault_layout(const kernel_siginfo *info);

// Boot.
void signals_init();
extern int print_fatal_signals;

// Generation (signal lock held where a name says _locked).
int __send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type, bool force)
    KOVRA_NO_TSA;
int send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type) KOVRA_NO_TSA;
bool prepare_signal(int sig, task_struct *p, bool force) KOVRA_NO_TSA;
void complete_signal(int sig, task_struct *p, int type) KOVRA_NO_TSA;
void signal_wake_up_state(task_struct *t, unsigned int state);
static inline void signal_wake_up(task_struct *t, bool fatal)
{
    unsigned int state = 0;
    if (fatal && !(t->job_control & JOBCTL_PTRACE_FROZEN)) {
        t->job_control &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
        state = TASK_WAKEKILL | __TASK_TRACED;
    }
    signal_wake_up_state(t, state);
}
bool recalc_sigpending_tsk(task_struct *t);
void recalc_sigpending();
void recalc_sigpending_and_wake(task_struct *t);
struct sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t gfp, bool override_limit, u32 flags);
void __sigqueue_free(struct sigqueue *q);
void flush_sigqueue(pending_signals *queue);
void flush_sigqueue_mask(u64 mask, pending_signals *s);

// Sending entry points.
sighand *__lock_task_sighand(task_struct *t);
int do_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type);
int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type);
int check_kill_permission(int sig, kernel_siginfo *info, task_struct *t);
unsigned int task_real_uid(task_struct *t);
int __kill_pgrp_info(int sig, kernel_siginfo *info, pid *pgrp);
int kill_pgrp(pid *pid, int sig, int priv);
int kill_pid_info(int sig, kernel_siginfo *info, pid *pid);
int kill_pid(pid *pid, int sig, int priv);
int send_sig_info(int sig, kernel_siginfo *info, task_struct *p);
int send_sig(int sig, task_struct *p, int priv);
int force_sig_info_to_task(kernel_siginfo *info, task_struct *t, int handler_mode);
int force_sig_info(kernel_siginfo *info);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int force_sig_fault_to_task(int sig, int code, unsigned long addr, task_struct *t);
int send_sig_fault(int sig, int code, unsigned long addr, task_struct *t);
int zap_other_threads(task_struct *p) KOVRA_NO_TSA;
void flush_signals(task_struct *t);
void ignore_signals(task_struct *t);
void flush_signal_handlers(task_struct *t, int force_default);
// Nobody outside the caller's process group but inside its session could
// continue it after a job-control stop.
bool is_current_pgrp_orphaned();
bool unhandled_signal(task_struct *t, int sig);
bool fatal_signal_pending(task_struct *p);
static inline bool signal_pending(task_struct *p)
{
    return test_tsk_thread_flag(p, TIF_SIGPENDING) || test_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);
}

// Delivery.
bool get_signal(signal_to_deliver *ksig);
int dequeue_signal(task_struct *task, u64 mask, kernel_siginfo *info, int *type) KOVRA_NO_TSA;
void signal_setup_done(int failed, signal_to_deliver *ksig, int stepping);
void exit_signals(task_struct *tsk);
void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why);
bool task_set_jobctl_pending(task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(task_struct *task);
bool task_participate_group_stop(task_struct *task);
void task_join_group_stop(task_struct *task);
void retarget_shared_pending(task_struct *tsk, u64 which) KOVRA_NO_TSA;
void calculate_sigpending();
void kernel_sigaction(int sig, unsigned long handler);
long do_no_restart_syscall(restart_block *);

// Masks, handlers and the alternate stack.
void __set_current_blocked(u64 newset);
void set_current_blocked(u64 newset);
void __set_task_blocked(task_struct *tsk, u64 newset) KOVRA_NO_TSA;
int sigprocmask(int how, u64 set, u64 *oldset);
int set_user_sigmask(const u64 __user *umask, size_t sigsetsize);
int do_sigaction(int sig, sigaction_k *act, sigaction_k *oact);
int do_sigaltstack(const struct stack_t_k *ss, struct stack_t_k *oss, unsigned long sp,
                   size_t min_size);
void restore_saved_sigmask();
int copy_siginfo_to_user(void __user *to, const kernel_siginfo *from);
int copy_siginfo_from_user(kernel_siginfo *to, const void __user *from);

// The alternate stack as the kernel keeps it: the user record's fields.
struct stack_t_k {
    unsigned long ss_sp;
    int ss_flags;
    size_t ss_size;
};
static inline bool on_sig_stack(unsigned long sp)
{
    task_struct *t = current;
    if (t->sas_ss_flags & SS_AUTODISARM)
        return false;
    return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}
static inline int sas_ss_flags(unsigned long sp)
{
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}
int __save_altstack(void __user *uss, unsigned long sp);
int restore_altstack(const void __user *uss);

// The smallest alternate stack a frame with every record fits on.
extern unsigned long sigframe_min_stack;

// Exit notification.
bool do_notify_parent(task_struct *tsk, int sig);
