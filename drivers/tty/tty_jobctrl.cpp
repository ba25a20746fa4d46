// Sessions and job control. A terminal records the session it controls
// and that session's foreground group; a process records its controlling
// terminal in its signal record.

#define pr_fmt(fmt) "tty: " fmt

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/sched_task.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/tty.h>
#include <kovra/tty_jobctrl.h>
#include <kovra/uaccess.h>

#include "tty_internal.h"

namespace {

pid *session_of(task_struct *p) { return p->signal->pids[PIDTYPE_SID]; }
pid *pgrp_of(task_struct *p) { return p->signal->pids[PIDTYPE_PGID]; }

template <typename Fn> void for_each_task_of(pid *id, pid_type type, Fn fn)
{
    if (!id)
        return;
    const size_t link_off = offsetof(task_struct, pid_links) + type * sizeof(hlist_node);
    for (hlist_node *n = id->tasks[type].first; n; n = n->next)
        fn(reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n) - link_off));
}

tty_struct *ctty_of(task_struct *p)
{
    spin_guard g(&p->sighand->lock);
    return p->signal->tty;
}

void set_tty_session(tty_struct *tty, pid *session, pid *pgrp)
{
    pid *old_session, *old_pgrp;
    {
        spin_guard g(&tty->ctrl_lock);
        old_session = tty->session;
        old_pgrp = tty->pgrp;
        tty->session = get_pid(session);
        tty->pgrp = get_pid(pgrp);
    }
    put_pid(old_session);
    put_pid(old_pgrp);
}

void clear_tty_session(tty_struct *tty) { set_tty_session(tty, nullptr, nullptr); }

// Takes the group's previous foreground group out, for the caller to drop.
pid *take_old_pgrp(task_struct *p)
{
    spin_guard g(&p->sighand->lock);
    pid *old = p->signal->tty_old_pgrp;
    p->signal->tty_old_pgrp = nullptr;
    return old;
}

bool is_ignored(int sig)
{
    return (current->blocked & sigmask(sig)) ||
           current->sighand->action[sig - 1].handler == SIG_IGN;
}

// Makes the terminal the caller's controlling terminal. Called with the
// caller's signal-handler lock held.
void __proc_set_tty(tty_struct *tty)
{
    set_tty_session(tty, session_of(current), pgrp_of(current));
    group_signal_state *sig = current->signal;
    if (sig->tty && sig->tty != tty)
        pr_debug("%s %s: current tty %s not NULL!!\n", tty_driver_name(sig->tty), tty_name(sig->tty),
                 tty_name(sig->tty));
    put_pid(sig->tty_old_pgrp);
    sig->tty_old_pgrp = nullptr;
    sig->tty = tty;
}

void proc_set_tty(tty_struct *tty)
{
    spin_guard g(&current->sighand->lock);
    __proc_set_tty(tty);
}

int tiocsctty(tty_struct *tty, file *filp, unsigned long arg)
{
    mutex_guard g(&tty_table_mutex);
    read_lock(&tasklist_lock);
    int ret = 0;
    if (current->signal->leader && session_of(current) == tty->session)
        goto out;
    if (!current->signal->leader || ctty_of(current)) {
        ret = -EPERM;
        goto out;
    }
    if (tty->session) {
        // Taking another session's terminal: that whole session loses it.
        if (arg != 1 || !capable(CAP_SYS_ADMIN)) {
            ret = -EPERM;
            goto out;
        }
        session_clear_tty(tty->session);
    }
    if (!(filp->f_mode & FILE_MODE_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto out;
    }
    proc_set_tty(tty);
out:
    read_unlock(&tasklist_lock);
    return ret;
}

// The foreground group of a terminal only the controlling session may see.
int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, int __user *p)
{
    if (tty == real_tty && ctty_of(current) != real_tty)
        return -ENOTTY;
    pid *pgrp = tty_get_pgrp(real_tty);
    const int nr = pid_vnr(pgrp);
    put_pid(pgrp);
    return put_user(nr, p) ? -EFAULT : 0;
}

pid *session_of_pgrp(pid *pgrp)
{
    task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
    if (!p)
        p = pid_task(pgrp, PIDTYPE_PID);
    return p ? session_of(p) : nullptr;
}

int tiocspgrp(tty_struct *tty, tty_struct *real_tty, int __user *p)
{
    int retval = tty_check_change(real_tty);
    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;
    int pgrp_nr;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;
    (void)tty;
    const bool controlling = ctty_of(current) == real_tty;
    rcu_read_guard rcu;
    spin_guard g(&real_tty->ctrl_lock);
    if (!controlling || real_tty->session != session_of(current))
        return -ENOTTY;
    pid *pgrp = find_vpid(pgrp_nr);
    if (!pgrp)
        return -ESRCH;
    if (session_of_pgrp(pgrp) != session_of(current))
        return -EPERM;
    pid *old = real_tty->pgrp;
    real_tty->pgrp = get_pid(pgrp);
    put_pid(old);
    return 0;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, int __user *p)
{
    if (tty == real_tty && ctty_of(current) != real_tty)
        return -ENOTTY;
    int nr;
    {
        spin_guard g(&real_tty->ctrl_lock);
        if (!real_tty->session)
            return -ENOTTY;
        nr = pid_vnr(real_tty->session);
    }
    return put_user(nr, p) ? -EFAULT : 0;
}

} // namespace

tty_struct *get_current_tty() { return ctty_of(current); }

pid *tty_get_pgrp(tty_struct *tty)
{
    spin_guard g(&tty->ctrl_lock);
    return get_pid(tty->pgrp);
}

void proc_clear_tty(task_struct *p) KOVRA_NO_TSA
{
    sighand *sh = __lock_task_sighand(p);
    if (!sh)
        return;
    p->signal->tty = nullptr;
    spin_unlock(&sh->lock);
}

// Every task of the session loses its controlling terminal. Called with the
// task-list lock held for reading.
void session_clear_tty(pid *session)
{
    for_each_task_of(session, PIDTYPE_SID, [](task_struct *p) { proc_clear_tty(p); });
}

void tty_open_proc_set_tty(file *filp, tty_struct *tty)
{
    read_lock(&tasklist_lock);
    {
        spin_guard g(&current->sighand->lock);
        // A write-only open never acquires a controlling terminal.
        if (current->signal->leader && !current->signal->tty && !tty->session &&
            (filp->f_mode & FILE_MODE_READ))
            __proc_set_tty(tty);
    }
    read_unlock(&tasklist_lock);
}

int tty_check_change(tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

int __tty_check_change(tty_struct *tty, int sig)
{
    if (ctty_of(current) != tty)
        return 0;
    pid *tty_pgrp;
    {
        spin_guard g(&tty->ctrl_lock);
        tty_pgrp = tty->pgrp;
    }
    int ret = 0;
    rcu_read_guard rcu;
    pid *pgrp = pgrp_of(current);
    if (tty_pgrp && tty_pgrp != pgrp) {
        if (is_ignored(sig)) {
            if (sig == SIGTTIN)
                ret = -EIO;
        } else if (is_current_pgrp_orphaned()) {
            ret = -EIO;
        } else {
            kill_pgrp(pgrp, sig, 1);
            set_tsk_thread_flag(current, TIF_SIGPENDING);
            ret = -ERESTARTSYS;
        }
    }
    if (!tty_pgrp)
        pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
    return ret;
}

int tty_signal_session_leader(tty_struct *tty, int exit_session)
{
    int refs = 0;
    pid *tty_pgrp = nullptr;
    pid *session;
    {
        spin_guard g(&tty->ctrl_lock);
        session = get_pid(tty->session);
    }
    read_lock(&tasklist_lock);
    for_each_task_of(session, PIDTYPE_SID, [&](task_struct *p) KOVRA_NO_TSA {
        sighand *sh = __lock_task_sighand(p);
        if (!sh)
            return;
        if (p->signal->tty == tty) {
            p->signal->tty = nullptr;
            refs++;
        }
        if (p->signal->leader) {
            send_signal_locked(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
            send_signal_locked(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
            put_pid(p->signal->tty_old_pgrp);
            spin_guard c(&tty->ctrl_lock);
            p->signal->tty_old_pgrp = get_pid(tty->pgrp);
            if (tty->pgrp && !tty_pgrp)
                tty_pgrp = get_pid(tty->pgrp);
        }
        spin_unlock(&sh->lock);
    });
    read_unlock(&tasklist_lock);
    put_pid(session);
    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, 1);
        put_pid(tty_pgrp);
    }
    return refs;
}

// What a session exit needs of a hangup: the session is signalled and the
// terminal stops belonging to it; readers and writers are woken to notice.
void tty_vhangup_session(tty_struct *tty)
{
    tty_signal_session_leader(tty, 1);
    clear_tty_session(tty);
    tty->flags &= ~((1UL << TTY_THROTTLED) | (1UL << TTY_DO_WRITE_WAKEUP));
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
}

void disassociate_ctty(int on_exit)
{
    if (!current->signal->leader)
        return;
    mutex_guard g(&tty_table_mutex);
    tty_struct *tty = ctty_of(current);
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            tty_vhangup_session(tty);
        } else {
            pid *pgrp = tty_get_pgrp(tty);
            if (pgrp) {
                kill_pgrp(pgrp, SIGHUP, on_exit);
                if (!on_exit)
                    kill_pgrp(pgrp, SIGCONT, on_exit);
                put_pid(pgrp);
            }
        }
    } else if (on_exit) {
        // The terminal was hung up earlier: its foreground group then still
        // learns that the session is gone.
        pid *old_pgrp = take_old_pgrp(current);
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }
    put_pid(take_old_pgrp(current));
    // The hangup above may already have detached it.
    tty = ctty_of(current);
    if (tty)
        clear_tty_session(tty);
    put_pid(take_old_pgrp(current));
    read_lock(&tasklist_lock);
    session_clear_tty(session_of(current));
    read_unlock(&tasklist_lock);
}

void no_tty()
{
    if (current->signal->leader)
        disassociate_ctty(0);
    proc_clear_tty(current);
}

// The terminal is freed next: no process may keep pointing at it.
void tty_jobctrl_release(tty_struct *tty) KOVRA_NO_TSA
{
    clear_tty_session(tty);
    read_lock(&tasklist_lock);
    task_struct *p;
    for_each_process(p) {
        sighand *sh = __lock_task_sighand(p);
        if (!sh)
            continue;
        if (p->signal->tty == tty)
            p->signal->tty = nullptr;
        spin_unlock(&sh->lock);
    }
    read_unlock(&tasklist_lock);
}

long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *filp, unsigned int cmd,
                       unsigned long arg)
{
    auto *p = reinterpret_cast<int __user *>(arg);
    switch (cmd) {
    case TIOCNOTTY:
        if (ctty_of(current) != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, filp, arg);
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, p);
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, p);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, p);
    default:
        return -ENOIOCTLCMD;
    }
}
