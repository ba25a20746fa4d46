// The signal system calls: handlers, the blocked and pending sets, waiting
// for signals, the alternate stack, and sending to processes and threads.

#include <abi/sigcontext.h>
#include <abi/time.h>
#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/pid.h>
#include <kovra/signal.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

static constexpr u64 KILL_STOP_MASK = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));

// ---- Blocked set ----

void __set_task_blocked(task_struct *tsk, u64 newset)
{
    if (test_tsk_thread_flag(tsk, TIF_SIGPENDING) && !thread_group_empty(tsk))
        retarget_shared_pending(tsk, newset & ~tsk->blocked);
    tsk->blocked = newset;
    recalc_sigpending();
}

void __set_current_blocked(u64 newset) KOVRA_NO_TSA
{
    task_struct *tsk = current;
    if (tsk->blocked == newset)
        return;
    spin_lock(&tsk->sighand->lock);
    __set_task_blocked(tsk, newset);
    spin_unlock(&tsk->sighand->lock);
}

void set_current_blocked(u64 newset)
{
    __set_current_blocked(newset & ~KILL_STOP_MASK);
}

int sigprocmask(int how, u64 set, u64 *oldset)
{
    const u64 blocked = current->blocked;
    if (oldset)
        *oldset = blocked;
    u64 newset;
    switch (how) {
    case SIG_BLOCK:
        newset = blocked | set;
        break;
    case SIG_UNBLOCK:
        newset = blocked & ~set;
        break;
    case SIG_SETMASK:
        newset = set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(newset);
    return 0;
}

int set_user_sigmask(const u64 __user *umask, size_t sigsetsize)
{
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(u64))
        return -EINVAL;
    u64 kmask;
    if (copy_from_user(&kmask, umask, sizeof(kmask)))
        return -EFAULT;
    set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
    current->saved_sigmask = current->blocked;
    set_current_blocked(kmask);
    return 0;
}

void restore_saved_sigmask()
{
    if (test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK)) {
        clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
        __set_current_blocked(current->saved_sigmask);
    }
}

long __arm64_sys_rt_sigprocmask(const pt_regs *regs)
{
    const int how = static_cast<int>(SC_ARG(regs, 0));
    const u64 __user *nset = reinterpret_cast<const u64 __user *>(SC_ARG(regs, 1));
    u64 __user *oset = reinterpret_cast<u64 __user *>(SC_ARG(regs, 2));
    if (SC_ARG(regs, 3) != sizeof(u64))
        return -EINVAL;
    u64 old_set = current->blocked;
    if (nset) {
        u64 new_set;
        if (copy_from_user(&new_set, nset, sizeof(new_set)))
            return -EFAULT;
        const int error = sigprocmask(how, new_set & ~KILL_STOP_MASK, &old_set);
        if (error)
            return error;
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
        return -EFAULT;
    return 0;
}

// ---- Handlers ----

int do_sigaction(int sig, sigaction_k *act, sigaction_k *oact) KOVRA_NO_TSA
{
    task_struct *p = current;
    if (!valid_signal(static_cast<unsigned long>(sig)) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;
    sighand *sh = p->sighand;
    spin_lock(&sh->lock);
    sigaction_k *k = &sh->action[sig - 1];
    if (k->flags & SA_IMMUTABLE) {
        spin_unlock(&sh->lock);
        return -EINVAL;
    }
    if (oact) {
        *oact = *k;
        oact->flags &= SA_UAPI_FLAGS;
    }
    if (act) {
        act->flags &= SA_UAPI_FLAGS;
        act->mask &= ~KILL_STOP_MASK;
        *k = *act;
        // Ignoring a signal discards what is pending of it, blocked or not.
        if (k->handler == SIG_IGN || (k->handler == SIG_DFL && sig_kernel_ignore(sig))) {
            flush_sigqueue_mask(sigmask(sig), &p->signal->shared_pending);
            for (task_struct &t : list_entries(&p->signal->thread_head, &task_struct::thread_node))
                flush_sigqueue_mask(sigmask(sig), &t.pending);
        }
    }
    spin_unlock(&sh->lock);
    return 0;
}

long __arm64_sys_rt_sigaction(const pt_regs *regs)
{
    const int sig = static_cast<int>(SC_ARG(regs, 0));
    const void __user *act = reinterpret_cast<const void __user *>(SC_ARG(regs, 1));
    void __user *oact = reinterpret_cast<void __user *>(SC_ARG(regs, 2));
    if (SC_ARG(regs, 3) != sizeof(u64))
        return -EINVAL;
    sigaction_k new_ka, old_ka;
    if (act && copy_from_user(&new_ka, act, sizeof(new_ka)))
        return -EFAULT;
    const int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact && copy_to_user(oact, &old_ka, sizeof(old_ka)))
        return -EFAULT;
    return ret;
}

// ---- Pending set and waiting ----

long __arm64_sys_rt_sigpending(const pt_regs *regs) KOVRA_NO_TSA
{
    void __user *uset = reinterpret_cast<void __user *>(SC_ARG(regs, 0));
    const size_t size = SC_ARG(regs, 1);
    if (size > sizeof(u64))
        return -EINVAL;
    spin_lock(&current->sighand->lock);
    u64 pending = current->pending.signal | current->signal->shared_pending.signal;
    spin_unlock(&current->sighand->lock);
    pending &= current->blocked;
    return copy_to_user(uset, &pending, size) ? -EFAULT : 0;
}

static long sigsuspend(u64 set)
{
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) {
            __set_current_state(TASK_RUNNING);
            break;
        }
        schedule();
    }
    set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
    return -ERESTARTNOHAND;
}

long __arm64_sys_rt_sigsuspend(const pt_regs *regs)
{
    if (SC_ARG(regs, 1) != sizeof(u64))
        return -EINVAL;
    u64 set;
    if (copy_from_user(&set, reinterpret_cast<const void __user *>(SC_ARG(regs, 0)), sizeof(set)))
        return -EFAULT;
    return sigsuspend(set);
}

static long do_sigtimedwait(u64 which, kernel_siginfo *info, s64 timeout_ns) KOVRA_NO_TSA
{
    task_struct *tsk = current;
    const u64 mask = ~(which & ~KILL_STOP_MASK);
    int type;
    spin_lock(&tsk->sighand->lock);
    int sig = dequeue_signal(tsk, mask, info, &type);
    if (!sig && timeout_ns) {
        tsk->real_blocked = tsk->blocked;
        tsk->blocked &= mask;
        recalc_sigpending();
        spin_unlock(&tsk->sighand->lock);
        long ticks = MAX_SCHEDULE_TIMEOUT;
        const s64 tick_ns = 1000000000LL / HZ;
        if (timeout_ns < MAX_SCHEDULE_TIMEOUT - tick_ns)
            ticks = static_cast<long>((timeout_ns + tick_ns - 1) / tick_ns);
        __set_current_state(TASK_INTERRUPTIBLE);
        const long left = schedule_timeout(ticks);
        spin_lock(&tsk->sighand->lock);
        __set_task_blocked(tsk, tsk->real_blocked);
        tsk->real_blocked = 0;
        sig = dequeue_signal(tsk, mask, info, &type);
        if (!sig) {
            spin_unlock(&tsk->sighand->lock);
            return left ? -EINTR : -EAGAIN;
        }
    }
    spin_unlock(&tsk->sighand->lock);
    return sig ? sig : -EAGAIN;
}

long __arm64_sys_rt_sigtimedwait(const pt_regs *regs)
{
    const void __user *uthese = reinterpret_cast<const void __user *>(SC_ARG(regs, 0));
    void __user *uinfo = reinterpret_cast<void __user *>(SC_ARG(regs, 1));
    const void __user *uts = reinterpret_cast<const void __user *>(SC_ARG(regs, 2));
    if (SC_ARG(regs, 3) != sizeof(u64))
        return -EINVAL;
    u64 these;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    s64 timeout = MAX_SCHEDULE_TIMEOUT;
    if (uts) {
        __kernel_timespec ts;
        if (copy_from_user(&ts, uts, sizeof(ts)))
            return -EFAULT;
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000LL)
            return -EINVAL;
        timeout = ts.tv_sec >= 9223372036LL ? MAX_SCHEDULE_TIMEOUT : ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }
    kernel_siginfo info;
    const long ret = do_sigtimedwait(these, &info, timeout);
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
        return -EFAULT;
    return ret;
}

// ---- Information records in user memory ----

int copy_siginfo_to_user(void __user *to, const kernel_siginfo *from)
{
    char __user *p = static_cast<char __user *>(to);
    if (copy_to_user(p, from, sizeof(*from)))
        return -EFAULT;
    return clear_user(p + sizeof(*from), sizeof(siginfo_t) - sizeof(*from)) ? -EFAULT : 0;
}

int copy_siginfo_from_user(kernel_siginfo *to, const void __user *from)
{
    if (copy_from_user(to, from, sizeof(*to))) {
        clear_siginfo(to);
        return -EFAULT;
    }
    if (known_siginfo_layout(static_cast<unsigned int>(to->si_signo), to->si_code))
        return 0;
    u8 tail[sizeof(siginfo_t) - sizeof(kernel_siginfo)];
    if (copy_from_user(tail, static_cast<const char __user *>(from) + sizeof(*to), sizeof(tail)))
        return -EFAULT;
    for (u8 b : tail)
        if (b)
            return -E2BIG;
    return 0;
}

// ---- Alternate stack ----

int do_sigaltstack(const stack_t_k *ss, stack_t_k *oss, unsigned long sp, size_t min_size)
{
    task_struct *t = current;
    if (oss) {
        oss->ss_sp = t->sas_ss_sp;
        oss->ss_size = t->sas_ss_size;
        oss->ss_flags = sas_ss_flags(sp) | static_cast<int>(t->sas_ss_flags & SS_AUTODISARM);
    }
    if (!ss)
        return 0;
    if (on_sig_stack(sp))
        return -EPERM;
    const unsigned int ss_flags = static_cast<unsigned int>(ss->ss_flags);
    const unsigned int mode = ss_flags & ~SS_AUTODISARM;
    if (mode != SS_DISABLE && mode != SS_ONSTACK && mode != 0)
        return -EINVAL;
    if (t->sas_ss_sp == ss->ss_sp && t->sas_ss_size == ss->ss_size && t->sas_ss_flags == ss_flags)
        return 0;
    unsigned long ss_sp = ss->ss_sp;
    size_t ss_size = ss->ss_size;
    if (mode == SS_DISABLE) {
        ss_sp = 0;
        ss_size = 0;
    } else if (ss_size < min_size) {
        return -ENOMEM;
    }
    t->sas_ss_sp = ss_sp;
    t->sas_ss_size = ss_size;
    t->sas_ss_flags = ss_flags;
    return 0;
}

static int stack_from_user(stack_t_k *k, const void __user *u)
{
    stack_t s;
    if (copy_from_user(&s, u, sizeof(s)))
        return -EFAULT;
    *k = {.ss_sp = s.ss_sp, .ss_flags = s.ss_flags, .ss_size = s.ss_size};
    return 0;
}

long __arm64_sys_sigaltstack(const pt_regs *regs)
{
    const void __user *uss = reinterpret_cast<const void __user *>(SC_ARG(regs, 0));
    void __user *uoss = reinterpret_cast<void __user *>(SC_ARG(regs, 1));
    stack_t_k new_ss, old_ss;
    if (uss && stack_from_user(&new_ss, uss))
        return -EFAULT;
    const int err = do_sigaltstack(uss ? &new_ss : nullptr, &old_ss, regs->sp, MINSIGSTKSZ);
    if (!err && uoss) {
        stack_t s = {.ss_sp = old_ss.ss_sp, .ss_flags = old_ss.ss_flags, .__pad = 0, .ss_size = old_ss.ss_size};
        if (copy_to_user(uoss, &s, sizeof(s)))
            return -EFAULT;
    }
    return err;
}

int restore_altstack(const void __user *uss)
{
    stack_t_k new_ss;
    if (stack_from_user(&new_ss, uss))
        return -EFAULT;
    (void)do_sigaltstack(&new_ss, nullptr, current_pt_regs()->sp, MINSIGSTKSZ);
    return 0;
}

int __save_altstack(void __user *uss, unsigned long sp)
{
    task_struct *t = current;
    stack_t s = {.ss_sp = t->sas_ss_sp,
                 .ss_flags = sas_ss_flags(sp) | static_cast<int>(t->sas_ss_flags & SS_AUTODISARM),
                 .__pad = 0,
                 .ss_size = t->sas_ss_size};
    return copy_to_user(uss, &s, sizeof(s)) ? -EFAULT : 0;
}

// ---- Sending ----

static void prepare_kill_siginfo(int sig, kernel_siginfo *info, int code)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_code = code;
    info->fields.kill.pid = task_tgid_vnr(current);
    info->fields.kill.uid = current_cred()->uid;
}

static int kill_something_info(int sig, kernel_siginfo *info, pid_t pid)
{
    if (pid > 0) {
        rcu_read_guard rcu;
        return kill_pid_info(sig, info, find_vpid(pid));
    }
    if (pid == S32_MIN)
        return -ESRCH;
    read_lock(&tasklist_lock);
    int ret;
    if (pid != -1) {
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : current->signal->pids[PIDTYPE_PGID]);
    } else {
        int retval = 0, count = 0;
        task_struct *p;
        for_each_process(p) {
            if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
                const int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
                ++count;
                if (err != -EPERM)
                    retval = err;
            }
        }
        ret = count ? retval : -ESRCH;
    }
    read_unlock(&tasklist_lock);
    return ret;
}

long __arm64_sys_kill(const pt_regs *regs)
{
    const pid_t pid = static_cast<pid_t>(SC_ARG(regs, 0));
    const int sig = static_cast<int>(SC_ARG(regs, 1));
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_USER);
    return kill_something_info(sig, &info, pid);
}

static int do_send_specific(pid_t tgid, pid_t pid, int sig, kernel_siginfo *info)
{
    rcu_read_guard rcu;
    task_struct *p = find_task_by_vpid(pid);
    if (!p || (tgid > 0 && task_tgid_vnr(p) != tgid))
        return -ESRCH;
    int error = check_kill_permission(sig, info, p);
    if (!error && sig) {
        error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
        // The thread was released meanwhile: it would have died of it.
        if (error == -ESRCH)
            error = 0;
    }
    return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_TKILL);
    return do_send_specific(tgid, pid, sig, &info);
}

long __arm64_sys_tgkill(const pt_regs *regs)
{
    const pid_t tgid = static_cast<pid_t>(SC_ARG(regs, 0));
    const pid_t pid = static_cast<pid_t>(SC_ARG(regs, 1));
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, static_cast<int>(SC_ARG(regs, 2)));
}

long __arm64_sys_tkill(const pt_regs *regs)
{
    const pid_t pid = static_cast<pid_t>(SC_ARG(regs, 0));
    if (pid <= 0)
        return -EINVAL;
    return do_tkill(0, pid, static_cast<int>(SC_ARG(regs, 1)));
}

static int copy_queued_info(kernel_siginfo *info, int sig, const void __user *uinfo)
{
    const int ret = copy_siginfo_from_user(info, uinfo);
    info->si_signo = sig;
    return ret;
}

long __arm64_sys_rt_sigqueueinfo(const pt_regs *regs)
{
    const pid_t pid = static_cast<pid_t>(SC_ARG(regs, 0));
    const int sig = static_cast<int>(SC_ARG(regs, 1));
    kernel_siginfo info;
    const int ret = copy_queued_info(&info, sig, reinterpret_cast<const void __user *>(SC_ARG(regs, 2)));
    if (ret)
        return ret;
    // Nobody may pass off a kernel or kill signal as their own to another.
    if ((info.si_code >= 0 || info.si_code == SI_TKILL) && task_pid_vnr(current) != pid)
        return -EPERM;
    rcu_read_guard rcu;
    return kill_pid_info(sig, &info, find_vpid(pid));
}

long __arm64_sys_rt_tgsigqueueinfo(const pt_regs *regs)
{
    const pid_t tgid = static_cast<pid_t>(SC_ARG(regs, 0));
    const pid_t pid = static_cast<pid_t>(SC_ARG(regs, 1));
    const int sig = static_cast<int>(SC_ARG(regs, 2));
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    kernel_siginfo info;
    const int ret = copy_queued_info(&info, sig, reinterpret_cast<const void __user *>(SC_ARG(regs, 3)));
    if (ret)
        return ret;
    if ((info.si_code >= 0 || info.si_code == SI_TKILL) && task_pid_vnr(current) != pid)
        return -EPERM;
    return do_send_specific(tgid, pid, sig, &info);
}

long __arm64_sys_restart_syscall(const pt_regs *)
{
    restart_block *restart = &current->restart_block;
    return restart->fn ? restart->fn(restart) : do_no_restart_syscall(restart);
}
