// Sessions and job control. A terminal records the session it controls
// and that session's foreground group; a process answers to the terminal
// of its session unless it gave that terminal up (TIOCNOTTY), which is
// remembered per thread group.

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

// Terminals with a session, and thread groups that left their session's
// terminal. Both are short: one entry per session with a terminal, one per
// process that gave its terminal up.
DEFINE_SPINLOCK(session_ttys_lock);
LIST_HEAD(session_ttys);
LIST_HEAD(detached_groups);

struct detached_group {
    list_head link;
    pid *tgid; // referenced, so the number cannot be reused while listed
};

pid *session_of(task_struct *p) { return p->signal->pids[PIDTYPE_SID]; }
pid *pgrp_of(task_struct *p) { return p->signal->pids[PIDTYPE_PGID]; }
pid *tgid_of(task_struct *p) { return p->signal->pids[PIDTYPE_TGID]; }

template <typename Fn> void for_each_task_of(pid *id, pid_type type, Fn fn)
{
    if (!id)
        return;
    const size_t link_off = offsetof(task_struct, pid_links) + type * sizeof(hlist_node);
    for (hlist_node *n = id->tasks[type].first; n; n = n->next)
        fn(reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n) - link_off));
}

detached_group *find_detached(pid *tgid)
{
    for (detached_group &d : list_entries(&detached_groups, &detached_group::link))
        if (d.tgid == tgid)
            return &d;
    return nullptr;
}

// Called with session_ttys_lock held; the entry is freed by the caller.
detached_group *take_detached(pid *tgid)
{
    detached_group *d = find_detached(tgid);
    if (d)
        list_del(&d->link);
    return d;
}

void free_detached(detached_group *d)
{
    if (!d)
        return;
    put_pid(d->tgid);
    kfree(d);
}

tty_struct *tty_of_session(pid *session)
{
    if (!session)
        return nullptr;
    for (tty_struct &t : list_entries(&session_ttys, &tty_struct::session_link))
        if (t.session == session)
            return &t;
    return nullptr;
}

tty_struct *ctty_of(task_struct *p)
{
    spin_guard g(&session_ttys_lock);
    if (find_detached(tgid_of(p)))
        return nullptr;
    return tty_of_session(session_of(p));
}

// Called with session_ttys_lock held.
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
    if (session && list_empty(&tty->session_link))
        list_add(&tty->session_link, &session_ttys);
    else if (!session && !list_empty(&tty->session_link))
        list_del_init(&tty->session_link);
    put_pid(old_session);
    put_pid(old_pgrp);
}

void clear_tty_session(tty_struct *tty)
{
    spin_guard g(&session_ttys_lock);
    set_tty_session(tty, nullptr, nullptr);
}

bool is_ignored(int sig)
{
    return (current->blocked & sigmask(sig)) ||
           current->sighand->action[sig - 1].handler == SIG_IGN;
}

// Makes the terminal the caller's controlling terminal.
void __proc_set_tty(tty_struct *tty)
{
    detached_group *d;
    {
        spin_guard g(&session_ttys_lock);
        tty_struct *old = tty_of_session(session_of(current));
        if (old && old != tty) {
            pr_debug("%s %s: current tty %s not NULL!!\n", tty_driver_name(old), tty_name(old),
                     tty_name(old));
            set_tty_session(old, nullptr, nullptr);
        }
        d = take_detached(tgid_of(current));
        set_tty_session(tty, session_of(current), pgrp_of(current));
    }
    free_detached(d);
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
    __proc_set_tty(tty);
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

void proc_clear_tty(task_struct *p)
{
    detached_group *fresh = nullptr;
    detached_group *old;
    LIST_HEAD(gone);
    {
        rcu_read_guard rcu;
        spin_guard g(&session_ttys_lock);
        old = take_detached(tgid_of(p));
        // Groups that have exited since they gave their terminal up.
        for (detached_group &d : list_entries(&detached_groups, &detached_group::link)) {
            if (!pid_task(d.tgid, PIDTYPE_TGID)) {
                list_del(&d.link);
                list_add(&d.link, &gone);
            }
        }
        if (tty_of_session(session_of(p))) {
            fresh = static_cast<detached_group *>(kmalloc(sizeof(*fresh), GFP_ATOMIC));
            if (fresh) {
                fresh->tgid = get_pid(tgid_of(p));
                list_add(&fresh->link, &detached_groups);
            }
        }
    }
    free_detached(old);
    while (!list_empty(&gone)) {
        auto *d = container_of(gone.next, &detached_group::link);
        list_del(&d->link);
        free_detached(d);
    }
}

// Every task of a session answers to the session's terminal, so taking the
// terminal from the session clears it for all of them at once.
void session_clear_tty(pid *session)
{
    spin_guard g(&session_ttys_lock);
    tty_struct *tty = tty_of_session(session);
    if (tty)
        set_tty_session(tty, nullptr, nullptr);
}

void tty_open_proc_set_tty(file *filp, tty_struct *tty)
{
    read_lock(&tasklist_lock);
    // A write-only open never acquires a controlling terminal.
    if (current->signal->leader && !ctty_of(current) && !tty->session &&
        (filp->f_mode & FILE_MODE_READ))
        __proc_set_tty(tty);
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
    for_each_task_of(session, PIDTYPE_SID, [&](task_struct *p) {
        if (ctty_of(p) == tty)
            refs++;
        if (!p->signal->leader)
            return;
        group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
        group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
        if (!tty_pgrp)
            tty_pgrp = tty_get_pgrp(tty);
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
        return;
    }
    // The hangup above may already have detached it.
    tty = ctty_of(current);
    if (tty)
        clear_tty_session(tty);
    session_clear_tty(session_of(current));
}

void no_tty()
{
    if (current->signal->leader)
        disassociate_ctty(0);
    proc_clear_tty(current);
}

void tty_jobctrl_release(tty_struct *tty)
{
    clear_tty_session(tty);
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
