// Signal generation: queue entries and their charge against the pending
// limit, deciding whether a signal is wanted, queueing it, choosing the
// thread that takes it; the sending and forcing entry points and flushing.

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/wait.h>

int print_fatal_signals;

static int __init setup_print_fatal_signals(char *str)
{
    long val;
    if (!kstrtol(str, 0, &val))
        print_fatal_signals = static_cast<int>(val);
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

static kmem_cache *sigqueue_cachep;

// Queued entries are counted for all users together: there are no per-user
// counters to charge them to yet.
static atomic_long_t root_sigpending;

void signals_init()
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 8, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    INIT_LIST_HEAD(&init_task.pending.list);
}

// ---- Information layouts ----

namespace {

struct sig_filter {
    int sig;
    int limit;
    siginfo_layout_kind layout;
};
constexpr sig_filter sig_filters[] = {
    {SIGILL, 11, SIL_FAULT}, {SIGTRAP, 6, SIL_FAULT}, {SIGBUS, 5, SIL_FAULT}, {SIGFPE, 15, SIL_FAULT},
    {SIGSEGV, 9, SIL_FAULT}, {SIGCHLD, 6, SIL_CHLD}, {SIGPOLL, 6, SIL_POLL},  {SIGSYS, 2, SIL_SYS},
};

const sig_filter *filter_of(unsigned int sig)
{
    for (const sig_filter &f : sig_filters)
        if (static_cast<unsigned int>(f.sig) == sig)
            return &f;
    return nullptr;
}

} // namespace

siginfo_layout_kind siginfo_layout(unsigned int sig, int si_code)
{
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        const sig_filter *f = sig < SIGRTMIN ? filter_of(sig) : nullptr;
        if (f && si_code <= f->limit) {
            if (sig == SIGBUS && (si_code == BUS_MCEERR_AR || si_code == BUS_MCEERR_AO))
                return SIL_FAULT_MCEERR;
            if (sig == SIGSEGV && si_code == SEGV_BNDERR)
                return SIL_FAULT_BNDERR;
            if (sig == SIGSEGV && si_code == SEGV_PKUERR)
                return SIL_FAULT_PKUERR;
            if (sig == SIGTRAP && si_code == TRAP_PERF)
                return SIL_FAULT_PERF_EVENT;
            return f->layout;
        }
        return si_code <= 6 ? SIL_POLL : SIL_KILL;
    }
    if (si_code == SI_TIMER)
        return SIL_TIMER;
    if (si_code == SI_SIGIO)
        return SIL_POLL;
    if (si_code < 0)
        return SIL_RT;
    return SIL_KILL;
}

bool known_siginfo_layout(unsigned int sig, int si_code)
{
    if (si_code == SI_KERNEL)
        return true;
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        const sig_filter *f = sig < SIGRTMIN ? filter_of(sig) : nullptr;
        return si_code <= (f ? f->limit : 6);
    }
    if (si_code <= 0)
        return si_code == SI_ASYNCNL || si_code >= -7;
    return false;
}

static bool is_fault_layout(siginfo_layout_kind l)
{
    return l >= SIL_FAULT && l <= SIL_FAULT_PERF_EVENT;
}

// ---- Queue entries ----

sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t gfp, bool override_limit, u32 flags)
{
    const long count = atomic_long_inc_return(&root_sigpending);
    sigqueue *q = nullptr;
    if (override_limit || static_cast<unsigned long>(count) <= t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur) {
        q = static_cast<sigqueue *>(kmem_cache_alloc(sigqueue_cachep, gfp));
    } else if (print_fatal_signals) {
        static ratelimit_window rs = RATELIMIT_STATE_INIT(rs, 1250, 10);
        if (__ratelimit(&rs))
            pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
                    task_pid_vnr(current), sig);
    }
    if (!q) {
        atomic_long_dec(&root_sigpending);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = flags;
    q->ucounts = &root_sigpending;
    return q;
}

void __sigqueue_free(sigqueue *q)
{
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    if (q->ucounts)
        atomic_long_dec(q->ucounts);
    kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(pending_signals *queue)
{
    queue->signal = 0;
    for (sigqueue &q : list_entries(&queue->list, &sigqueue::list)) {
        list_del_init(&q.list);
        __sigqueue_free(&q);
    }
}

// Drops the signals of mask from a pending set, entries included.
void flush_sigqueue_mask(u64 mask, pending_signals *s)
{
    if (!(s->signal & mask))
        return;
    s->signal &= ~mask;
    for (sigqueue &q : list_entries(&s->list, &sigqueue::list)) {
        if (q.info.si_signo >= 1 && (mask & sigmask(q.info.si_signo))) {
            list_del_init(&q.list);
            __sigqueue_free(&q);
        }
    }
}

// ---- Pending flag ----

bool recalc_sigpending_tsk(task_struct *t)
{
    if ((t->job_control & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
        (t->pending.signal & ~t->blocked) || (t->signal->shared_pending.signal & ~t->blocked)) {
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        return true;
    }
    return false;
}

void recalc_sigpending()
{
    if (!recalc_sigpending_tsk(current))
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(task_struct *t)
{
    if (recalc_sigpending_tsk(t))
        signal_wake_up_state(t, 0);
}

void calculate_sigpending()
{
    spin_guard g(&current->sighand->lock);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    recalc_sigpending();
}

void signal_wake_up_state(task_struct *t, unsigned int state)
{
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
        kick_process(t);
}

bool fatal_signal_pending(task_struct *p)
{
    return test_tsk_thread_flag(p, TIF_SIGPENDING) && __fatal_signal_pending(p);
}

bool __fatal_signal_pending(task_struct *p)
{
    return READ_ONCE(p->pending.signal) & sigmask(SIGKILL);
}

// ---- Deciding and queueing ----

static bool sig_task_ignored(task_struct *t, int sig, bool force)
{
    const unsigned long handler = t->sighand->action[sig - 1].handler;
    if (is_global_init(t) && sig_kernel_only(sig))
        return true;
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    if ((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force)
        return true;
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool sig_ignored(task_struct *t, int sig, bool force)
{
    if ((t->blocked | t->real_blocked) & sigmask(sig))
        return false;
    if ((t->ptrace_flags & PT_PTRACED) && sig != SIGKILL)
        return false;
    return sig_task_ignored(t, sig, force);
}

static void for_each_thread_of(task_struct *p, auto &&fn)
{
    for (task_struct &t : list_entries(&p->signal->thread_head, &task_struct::thread_node))
        fn(&t);
}

static void wake_from_stop(task_struct *t)
{
    t->job_control &= ~JOBCTL_STOPPED;
    wake_up_state(t, __TASK_STOPPED);
}

bool prepare_signal(int sig, task_struct *p, bool force)
{
    group_signal_state *signal = p->signal;
    if (signal->flags & SIGNAL_GROUP_EXIT)
        return false;
    if (sig_kernel_stop(sig)) {
        flush_sigqueue_mask(sigmask(SIGCONT), &signal->shared_pending);
        for_each_thread_of(p, [](task_struct *t) { flush_sigqueue_mask(sigmask(SIGCONT), &t->pending); });
    } else if (sig == SIGCONT) {
        flush_sigqueue_mask(SIG_KERNEL_STOP_MASK, &signal->shared_pending);
        for_each_thread_of(p, [](task_struct *t) {
            flush_sigqueue_mask(SIG_KERNEL_STOP_MASK, &t->pending);
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            if (!(t->ptrace_flags & PT_SEIZED))
                wake_from_stop(t);
        });
        unsigned int why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why = SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = SIGNAL_CLD_STOPPED;
        if (why) {
            signal->flags = (signal->flags & ~0x33u) | why | SIGNAL_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

// Whether t can take sig now.
static bool wants_signal(int sig, task_struct *p)
{
    if (p->blocked & sigmask(sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (p->job_control & (JOBCTL_STOPPED | JOBCTL_TRACED))
        return false;
    return p == current || p->on_cpu || !test_tsk_thread_flag(p, TIF_SIGPENDING);
}

void complete_signal(int sig, task_struct *p, int type)
{
    group_signal_state *signal = p->signal;
    task_struct *t;
    if (wants_signal(sig, p)) {
        t = p;
    } else if (type == PIDTYPE_PID || signal->nr_threads == 1) {
        return;
    } else {
        t = signal->curr_target;
        task_struct *start = t;
        while (!wants_signal(sig, t)) {
            list_head *next = t->thread_node.next;
            if (next == &signal->thread_head)
                next = next->next;
            t = container_of(next, &task_struct::thread_node);
            if (t == start)
                return;
        }
        signal->curr_target = t;
    }

    const unsigned long handler = p->sighand->action[sig - 1].handler;
    if (sig_fatal_default(sig) && handler == SIG_DFL && !(signal->flags & SIGNAL_GROUP_EXIT) &&
        !(t->real_blocked & sigmask(sig)) && (sig == SIGKILL || !(t->ptrace_flags & PT_PTRACED)) &&
        !sig_kernel_coredump(sig)) {
        signal->flags = SIGNAL_GROUP_EXIT;
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        for_each_thread_of(p, [](task_struct *th) {
            task_clear_jobctl_pending(th, JOBCTL_PENDING_MASK);
            th->pending.signal |= sigmask(SIGKILL);
            signal_wake_up(th, true);
        });
        return;
    }
    signal_wake_up(t, sig == SIGKILL);
}

static void fill_user_info(kernel_siginfo *info, int sig)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_code = SI_USER;
    info->fields.kill.pid = task_tgid_vnr(current);
    info->fields.kill.uid = current_cred()->uid;
}

// Process-group and session signals reach forks in progress.
static void record_for_forks(int sig, task_struct *t)
{
    for (hlist_node *n = t->signal->multiprocess.first; n; n = n->next) {
        delayed_fork_signals *d = container_of(n, &delayed_fork_signals::node);
        if (sig == SIGCONT)
            d->signal &= ~SIG_KERNEL_STOP_MASK;
        else if (sig_kernel_stop(sig))
            d->signal &= ~sigmask(SIGCONT);
        d->signal |= sigmask(sig);
    }
}

int __send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type, bool force)
{
    if (!prepare_signal(sig, t, force))
        return 0;
    pending_signals *pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
    if (sig < SIGRTMIN && (pending->signal & sigmask(sig)))
        return 0;

    if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
        const bool override_limit =
            sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
        sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_limit, 0);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            if (info == SEND_SIG_NOINFO) {
                fill_user_info(&q->info, sig);
            } else if (info == SEND_SIG_PRIV) {
                clear_siginfo(&q->info);
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                q->info = *info;
            }
        } else if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) {
            return -EAGAIN;
        }
    }

    if (!list_empty(&t->sighand->signalfd_waiters.head))
        __wake_up(&t->sighand->signalfd_waiters, TASK_NORMAL, 1, nullptr);
    pending->signal |= sigmask(sig);
    if (type == PIDTYPE_PGID || type == PIDTYPE_SID)
        record_for_forks(sig, t);
    complete_signal(sig, t, type);
    return 0;
}

int send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    bool force = false;
    if (info == SEND_SIG_PRIV) {
        force = true;
    } else if (!is_si_special(info)) {
        const siginfo_layout_kind l = siginfo_layout(static_cast<unsigned int>(sig), info->si_code);
        if (l == SIL_KILL || l == SIL_CHLD || l == SIL_RT)
            force = info->si_code == SI_KERNEL;
    }
    return __send_signal_locked(sig, info, t, type, force);
}

// ---- Sending entry points ----

sighand *__lock_task_sighand(task_struct *t) KOVRA_NO_TSA
{
    for (;;) {
        rcu_read_guard rcu;
        sighand *sh = READ_ONCE(t->sighand);
        if (!sh)
            return nullptr;
        spin_lock(&sh->lock);
        if (sh == READ_ONCE(t->sighand))
            return sh;
        spin_unlock(&sh->lock);
    }
}

int do_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type) KOVRA_NO_TSA
{
    sighand *sh = __lock_task_sighand(p);
    if (!sh)
        return -ESRCH;
    const int ret = send_signal_locked(sig, info, p, type);
    spin_unlock(&sh->lock);
    return ret;
}

static const cred *objective_cred(task_struct *t)
{
    const cred *c = rcu_dereference(t->real_cred);
    return c ? c : &init_cred;
}

// A sender may signal its own group, anyone whose real or saved uid it
// shares, or anyone with the kill capability; SIGCONT also reaches its own
// session.
static bool kill_ok_by_cred(task_struct *t)
{
    const cred *c = current_cred();
    const cred *tc = objective_cred(t);
    return c->euid == tc->suid || c->euid == tc->uid || c->uid == tc->suid || c->uid == tc->uid ||
           capable(CAP_KILL);
}

int check_kill_permission(int sig, kernel_siginfo *info, task_struct *t)
{
    if (!valid_signal(static_cast<unsigned long>(sig)))
        return -EINVAL;
    if (info == SEND_SIG_PRIV || (!is_si_special(info) && info->si_code > 0))
        return 0;
    if (same_thread_group(current, t) || kill_ok_by_cred(t))
        return 0;
    if (sig == SIGCONT) {
        pid *sid = t->signal->pids[PIDTYPE_SID];
        if (!sid || sid == current->signal->pids[PIDTYPE_SID])
            return 0;
    }
    return -EPERM;
}

unsigned int task_real_uid(task_struct *t)
{
    rcu_read_guard rcu;
    return objective_cred(t)->uid;
}

int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type)
{
    int ret;
    {
        rcu_read_guard rcu;
        ret = check_kill_permission(sig, info, p);
    }
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, type);
    return ret;
}

int __kill_pgrp_info(int sig, kernel_siginfo *info, pid *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    bool success = false;
    int retval = -ESRCH;
    constexpr size_t link_off = offsetof(task_struct, pid_links) + PIDTYPE_PGID * sizeof(hlist_node);
    for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        task_struct *p = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n) - link_off);
        const int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

int kill_pgrp(pid *pid, int sig, int priv)
{
    read_lock(&tasklist_lock);
    const int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
    read_unlock(&tasklist_lock);
    return ret;
}

int kill_pid_info(int sig, kernel_siginfo *info, pid *pid)
{
    for (;;) {
        rcu_read_guard rcu;
        task_struct *p = pid_task(pid, PIDTYPE_PID);
        if (!p)
            return -ESRCH;
        const int error = group_send_sig_info(sig, info, p, PIDTYPE_TGID);
        if (error != -ESRCH)
            return error;
    }
}

int kill_pid(pid *pid, int sig, int priv)
{
    return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int send_sig_info(int sig, kernel_siginfo *info, task_struct *p)
{
    if (!valid_signal(static_cast<unsigned long>(sig)) || sig < 0)
        return -EINVAL;
    return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, task_struct *p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

// ---- Forced signals ----

enum { HANDLER_CURRENT = 0, HANDLER_SIG_DFL = 1, HANDLER_EXIT = 2 };

int force_sig_info_to_task(kernel_siginfo *info, task_struct *t, int handler_mode) KOVRA_NO_TSA
{
    const int sig = info->si_signo;
    sighand *sh = t->sighand;
    spin_lock(&sh->lock);
    sigaction_k &action = sh->action[sig - 1];
    const bool blocked = t->blocked & sigmask(sig);
    if (action.handler == SIG_IGN || blocked || handler_mode != HANDLER_CURRENT) {
        action.handler = SIG_DFL;
        if (handler_mode == HANDLER_EXIT)
            action.flags |= SA_IMMUTABLE;
        if (blocked) {
            t->blocked &= ~sigmask(sig);
            recalc_sigpending_and_wake(t);
        }
    }
    if (action.handler == SIG_DFL && (!(t->ptrace_flags & PT_PTRACED) || handler_mode == HANDLER_EXIT))
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    const int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
    spin_unlock(&sh->lock);
    return ret;
}

static int force_kernel_sig(int sig, int mode)
{
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    return force_sig_info_to_task(&info, current, mode);
}

int force_sig_info(kernel_siginfo *info)
{
    return force_sig_info_to_task(info, current, HANDLER_CURRENT);
}

int force_sig(int sig)
{
    return force_kernel_sig(sig, HANDLER_CURRENT);
}

void force_fatal_sig(int sig)
{
    force_kernel_sig(sig, HANDLER_SIG_DFL);
}

void force_exit_sig(int sig)
{
    force_kernel_sig(sig, HANDLER_EXIT);
}

void force_sigsegv(int sig)
{
    if (sig == SIGSEGV)
        force_fatal_sig(SIGSEGV);
    else
        force_sig(SIGSEGV);
}

static void fill_fault_info(kernel_siginfo *info, int sig, int code, unsigned long addr)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_code = code;
    info->fields.sigfault.addr = addr;
}

int force_sig_fault_to_task(int sig, int code, unsigned long addr, task_struct *t)
{
    kernel_siginfo info;
    fill_fault_info(&info, sig, code, addr);
    return force_sig_info_to_task(&info, t, HANDLER_CURRENT);
}

int force_sig_fault(int sig, int code, unsigned long addr)
{
    return force_sig_fault_to_task(sig, code, addr, current);
}

int send_sig_fault(int sig, int code, unsigned long addr, task_struct *t)
{
    kernel_siginfo info;
    fill_fault_info(&info, sig, code, addr);
    return send_sig_info(sig, &info, t);
}

// ---- Group kill and flushing ----

int zap_other_threads(task_struct *p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    task_clear_jobctl_pending(p, JOBCTL_PENDING_MASK);
    for_each_thread_of(p, [&](task_struct *t) {
        if (t == p)
            return;
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        count++;
        if (t->exit_state)
            return;
        t->pending.signal |= sigmask(SIGKILL);
        signal_wake_up(t, true);
    });
    return count;
}

void flush_signals(task_struct *t)
{
    spin_guard g(&t->sighand->lock);
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
}

void ignore_signals(task_struct *t)
{
    for (sigaction_k &ka : t->sighand->action)
        ka.handler = SIG_IGN;
    flush_signals(t);
}

void flush_signal_handlers(task_struct *t, int force_default)
{
    for (sigaction_k &ka : t->sighand->action) {
        if (force_default || ka.handler != SIG_IGN)
            ka.handler = SIG_DFL;
        ka.flags = 0;
        ka.restorer = 0;
        ka.mask = 0;
    }
}

bool unhandled_signal(task_struct *t, int sig)
{
    const unsigned long handler = t->sighand->action[sig - 1].handler;
    if (is_global_init(t))
        return true;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return false;
    if (fatal_signal_pending(t))
        return false;
    return !(t->ptrace_flags & PT_PTRACED);
}

bool siginfo_has_fault_layout(const kernel_siginfo *info)
{
    return is_fault_layout(siginfo_layout(static_cast<unsigned int>(info->si_signo), info->si_code));
}
