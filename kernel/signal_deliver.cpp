// Signal delivery: taking signals off the pending sets on the way to user
// mode, default actions, group stops, and what a parent is told when a
// child stops, continues or dies.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/signal.h>
#include <kovra/string.h>
#include <kovra/wait.h>

// ---- Dequeueing ----

static int next_signal(const pending_signals *pending, u64 mask)
{
    u64 x = pending->signal & ~mask;
    if (x & SYNCHRONOUS_MASK)
        x &= SYNCHRONOUS_MASK;
    return x ? __builtin_ctzll(x) + 1 : 0;
}

static void collect_signal(int sig, pending_signals *list, kernel_siginfo *info)
{
    sigqueue *first = nullptr;
    bool second = false;
    for (sigqueue &q : list_entries(&list->list, &sigqueue::list)) {
        if (q.info.si_signo != sig)
            continue;
        if (first) {
            second = true;
            break;
        }
        first = &q;
    }
    if (!second)
        list->signal &= ~sigmask(sig);
    if (first) {
        list_del_init(&first->list);
        *info = first->info;
        __sigqueue_free(first);
    } else {
        // Pending without information: the entry could not be allocated.
        clear_siginfo(info);
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
}

static int __dequeue_signal(pending_signals *pending, u64 mask, kernel_siginfo *info)
{
    const int sig = next_signal(pending, mask);
    if (sig)
        collect_signal(sig, pending, info);
    return sig;
}

int dequeue_signal(task_struct *tsk, u64 mask, kernel_siginfo *info, int *type)
{
    *type = PIDTYPE_PID;
    int signr = __dequeue_signal(&tsk->pending, mask, info);
    if (!signr) {
        *type = PIDTYPE_TGID;
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
    }
    recalc_sigpending();
    if (!signr)
        return 0;
    if (sig_kernel_stop(signr))
        current->job_control |= JOBCTL_STOP_DEQUEUED;
    return signr;
}

// A fault raised by the instruction that just ran goes first.
static int dequeue_synchronous_signal(kernel_siginfo *info)
{
    task_struct *tsk = current;
    pending_signals *pending = &tsk->pending;
    if (!(pending->signal & ~tsk->blocked & SYNCHRONOUS_MASK))
        return 0;
    sigqueue *sync = nullptr;
    for (sigqueue &q : list_entries(&pending->list, &sigqueue::list)) {
        if (sig_in(q.info.si_signo, SYNCHRONOUS_MASK) && q.info.si_code > SI_USER) {
            sync = &q;
            break;
        }
    }
    if (!sync)
        return 0;
    bool more = false;
    for (list_head *n = sync->list.next; n != &pending->list; n = n->next)
        if (container_of(n, &sigqueue::list)->info.si_signo == sync->info.si_signo)
            more = true;
    if (!more) {
        pending->signal &= ~sigmask(sync->info.si_signo);
        recalc_sigpending();
    }
    list_del_init(&sync->list);
    *info = sync->info;
    __sigqueue_free(sync);
    return info->si_signo;
}

// ---- Job control bookkeeping ----

bool task_set_jobctl_pending(task_struct *task, unsigned long mask)
{
    if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
        return false;
    if (mask & JOBCTL_STOP_SIGMASK)
        task->job_control &= ~JOBCTL_STOP_SIGMASK;
    task->job_control |= mask;
    return true;
}

void task_clear_jobctl_trapping(task_struct *task)
{
    if (unlikely(task->job_control & JOBCTL_TRAPPING)) {
        task->job_control &= ~JOBCTL_TRAPPING;
        smp_mb();
    }
}

void task_clear_jobctl_pending(task_struct *task, unsigned long mask)
{
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->job_control &= ~mask;
    if (!(task->job_control & JOBCTL_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

bool task_participate_group_stop(task_struct *task)
{
    group_signal_state *sig = task->signal;
    const bool consume = task->job_control & JOBCTL_STOP_CONSUME;
    WARN_ON_ONCE(!(task->job_control & JOBCTL_STOP_PENDING));
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        sig->flags = (sig->flags & ~0x33u) | SIGNAL_STOP_STOPPED;
        return true;
    }
    return false;
}

void task_join_group_stop(task_struct *task)
{
    unsigned long mask = current->job_control & JOBCTL_STOP_SIGMASK;
    group_signal_state *sig = current->signal;
    if (sig->group_stop_count) {
        sig->group_stop_count++;
        mask |= JOBCTL_STOP_CONSUME;
    } else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
        return;
    }
    task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING);
}

// ---- Reports to the parent ----

static s64 ticks_of(u64 ns)
{
    return static_cast<s64>(ns / (1000000000ULL / 100));
}

void __wake_up_parent(task_struct *p, task_struct *parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why) KOVRA_NO_TSA
{
    task_struct *parent;
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = SIGCHLD;
    info.si_code = why;
    info.fields.sigchld.pid = task_pid_vnr(tsk);
    info.fields.sigchld.uid = task_real_uid(tsk);
    info.fields.sigchld.utime = ticks_of(tsk->utime);
    info.fields.sigchld.stime = ticks_of(tsk->stime);
    if (why == CLD_CONTINUED)
        info.fields.sigchld.status = SIGCONT;
    else if (why == CLD_STOPPED)
        info.fields.sigchld.status = tsk->signal->group_exit_code & 0x7f;
    else
        info.fields.sigchld.status = tsk->exit_code & 0x7f;

    sighand *sh = parent->sighand;
    spin_lock(&sh->lock);
    const sigaction_k &ka = sh->action[SIGCHLD - 1];
    if (ka.handler != SIG_IGN && !(ka.flags & SA_NOCLDSTOP))
        send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
    __wake_up_parent(tsk, parent);
    spin_unlock(&sh->lock);
}

bool do_notify_parent(task_struct *tsk, int sig) KOVRA_NO_TSA
{
    WARN_ON_ONCE(sig == -1);
    task_struct *parent = tsk->parent;
    if (sig != SIGCHLD && tsk->parent_exec_id != parent->self_exec_id)
        sig = SIGCHLD;

    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.fields.sigchld.pid = task_pid_vnr(tsk);
    info.fields.sigchld.uid = task_real_uid(tsk);
    info.fields.sigchld.utime = ticks_of(tsk->utime + tsk->signal->utime);
    info.fields.sigchld.stime = ticks_of(tsk->stime + tsk->signal->stime);
    const int status = tsk->exit_code & 0x7f;
    if (tsk->exit_code & 0x80) {
        info.si_code = CLD_DUMPED;
        info.fields.sigchld.status = status;
    } else if (status) {
        info.si_code = CLD_KILLED;
        info.fields.sigchld.status = status;
    } else {
        info.si_code = CLD_EXITED;
        info.fields.sigchld.status = tsk->exit_code >> 8;
    }

    bool autoreap = false;
    sighand *psig = parent->sighand;
    spin_lock(&psig->lock);
    if (!(tsk->ptrace_flags & PT_PTRACED) && sig == SIGCHLD) {
        const sigaction_k &ka = psig->action[SIGCHLD - 1];
        if (ka.handler == SIG_IGN || (ka.flags & SA_NOCLDWAIT)) {
            autoreap = true;
            if (ka.handler == SIG_IGN)
                sig = 0;
        }
    }
    if (valid_signal(static_cast<unsigned long>(sig)) && sig > 0)
        __send_signal_locked(sig, &info, parent, PIDTYPE_TGID, false);
    __wake_up_parent(tsk, parent);
    spin_unlock(&psig->lock);
    return autoreap;
}

// ---- Group stop ----

static bool do_signal_stop(int signr) KOVRA_NO_TSA
{
    task_struct *cur = current;
    group_signal_state *sig = cur->signal;
    if (!(cur->job_control & JOBCTL_STOP_PENDING)) {
        const unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        if (!(cur->job_control & JOBCTL_STOP_DEQUEUED) || (sig->flags & SIGNAL_GROUP_EXIT) ||
            sig->group_exec_task)
            return false;
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(cur, static_cast<unsigned long>(signr) | gstop))
            sig->group_stop_count++;
        for (task_struct &t : list_entries(&sig->thread_head, &task_struct::thread_node)) {
            if (&t == cur || t.job_control & JOBCTL_STOPPED)
                continue;
            if (task_set_jobctl_pending(&t, static_cast<unsigned long>(signr) | gstop)) {
                sig->group_stop_count++;
                signal_wake_up(&t, false);
            }
        }
    }

    if (cur->ptrace_flags & PT_PTRACED) {
        task_set_jobctl_pending(cur, JOBCTL_TRAP_STOP);
        return false;
    }
    const int notify = task_participate_group_stop(cur) ? CLD_STOPPED : 0;
    cur->job_control |= JOBCTL_STOPPED;
    set_current_state(TASK_WAKEKILL | __TASK_STOPPED);
    spin_unlock(&cur->sighand->lock);
    if (notify) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(cur, false, notify);
        read_unlock(&tasklist_lock);
    }
    schedule();
    return true;
}

// The parent of a job-control stop is asked whether anyone outside the
// process group could still continue it.
bool is_current_pgrp_orphaned()
{
    read_lock(&tasklist_lock);
    pid *pgrp = current->signal->pids[PIDTYPE_PGID];
    pid *session = current->signal->pids[PIDTYPE_SID];
    bool orphaned = true;
    constexpr size_t link_off = offsetof(task_struct, pid_links) + PIDTYPE_PGID * sizeof(hlist_node);
    for (hlist_node *n = pgrp ? pgrp->tasks[PIDTYPE_PGID].first : nullptr; n; n = n->next) {
        task_struct *p = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n) - link_off);
        if ((p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
            continue;
        if (p->real_parent->signal->pids[PIDTYPE_PGID] != pgrp &&
            p->real_parent->signal->pids[PIDTYPE_SID] == session) {
            orphaned = false;
            break;
        }
    }
    read_unlock(&tasklist_lock);
    return orphaned;
}

// ---- Delivery ----

[[noreturn]] static void fatal_default_action(const kernel_siginfo *info)
{
    current->flags |= PF_SIGNALED;
    const int sig = info->si_signo;
    if (sig_kernel_coredump(sig) && print_fatal_signals)
        pr_info("potentially unexpected fatal signal %d.\n", sig);
    // No core files are written, so the status never claims one.
    do_group_exit(sig);
}

bool get_signal(signal_to_deliver *ksig) KOVRA_NO_TSA
{
    task_struct *cur = current;
    sighand *sh = cur->sighand;
    group_signal_state *signal = cur->signal;
    int signr = 0;
    ksig->action = {};

    clear_tsk_thread_flag(cur, TIF_NOTIFY_SIGNAL);
    smp_mb();
    if (!test_tsk_thread_flag(cur, TIF_SIGPENDING))
        return false;

relock:
    spin_lock(&sh->lock);
    if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
        const int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        signal->flags &= ~SIGNAL_CLD_MASK;
        spin_unlock(&sh->lock);
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(cur, false, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        if ((signal->flags & SIGNAL_GROUP_EXIT) || signal->group_exec_task) {
            clear_siginfo(&ksig->info);
            ksig->info.si_signo = signr = SIGKILL;
            cur->pending.signal &= ~sigmask(SIGKILL);
            recalc_sigpending();
            spin_unlock(&sh->lock);
            fatal_default_action(&ksig->info);
        }
        if (unlikely(cur->job_control & JOBCTL_STOP_PENDING) && do_signal_stop(0))
            goto relock;

        int type;
        signr = dequeue_synchronous_signal(&ksig->info);
        if (!signr)
            signr = dequeue_signal(cur, cur->blocked, &ksig->info, &type);
        if (!signr)
            break;

        sigaction_k *ka = &sh->action[signr - 1];
        if (ka->handler == SIG_IGN)
            continue;
        if (ka->handler != SIG_DFL) {
            ksig->action = *ka;
            if (ka->flags & SA_RESETHAND)
                ka->handler = SIG_DFL;
            break;
        }
        if (sig_kernel_ignore(signr))
            continue;
        if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            if (signr != SIGSTOP) {
                spin_unlock(&sh->lock);
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock(&sh->lock);
            }
            if (likely(do_signal_stop(ksig->info.si_signo)))
                goto relock;
            continue;
        }
        spin_unlock(&sh->lock);
        fatal_default_action(&ksig->info);
    }
    spin_unlock(&sh->lock);

    ksig->sig = signr;
    if (signr && !(ksig->action.flags & SA_EXPOSE_TAGBITS) && siginfo_has_fault_layout(&ksig->info) &&
        !(signr == SIGTRAP && ksig->info.si_code == TRAP_BRKPT))
        ksig->info.fields.sigfault.addr &= ~(0xffUL << 56);
    return signr > 0;
}

void signal_setup_done(int failed, signal_to_deliver *ksig, int)
{
    if (failed) {
        force_sigsegv(ksig->sig);
        return;
    }
    clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
    u64 blocked = current->blocked | ksig->action.mask;
    if (!(ksig->action.flags & SA_NODEFER))
        blocked |= sigmask(ksig->sig);
    set_current_blocked(blocked);
    if (current->sas_ss_flags & SS_AUTODISARM) {
        current->sas_ss_sp = 0;
        current->sas_ss_size = 0;
        current->sas_ss_flags = SS_DISABLE;
    }
}

// ---- Threads leaving ----

void retarget_shared_pending(task_struct *tsk, u64 which)
{
    u64 retarget = tsk->signal->shared_pending.signal & which;
    if (!retarget)
        return;
    for (task_struct &t : list_entries(&tsk->signal->thread_head, &task_struct::thread_node)) {
        if (&t == tsk || (t.flags & PF_EXITING))
            continue;
        if (!(retarget & ~t.blocked))
            continue;
        retarget &= t.blocked;
        if (!test_tsk_thread_flag(&t, TIF_SIGPENDING))
            signal_wake_up(&t, false);
        if (!retarget)
            break;
    }
}

void exit_signals(task_struct *tsk) KOVRA_NO_TSA
{
    if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
        tsk->flags |= PF_EXITING;
        return;
    }
    spin_lock(&tsk->sighand->lock);
    tsk->flags |= PF_EXITING;
    bool notify = false;
    if (test_tsk_thread_flag(tsk, TIF_SIGPENDING)) {
        retarget_shared_pending(tsk, ~tsk->blocked);
        notify = (tsk->job_control & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk);
    }
    spin_unlock(&tsk->sighand->lock);
    if (notify) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
}

void kernel_sigaction(int sig, unsigned long handler)
{
    spin_guard g(&current->sighand->lock);
    current->sighand->action[sig - 1].handler = handler;
    if (handler == SIG_IGN) {
        flush_sigqueue_mask(sigmask(sig), &current->signal->shared_pending);
        flush_sigqueue_mask(sigmask(sig), &current->pending);
        recalc_sigpending();
    }
}

long do_no_restart_syscall(restart_block *)
{
    return -EINTR;
}
