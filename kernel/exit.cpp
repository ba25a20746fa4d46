// Process exit: releasing what a task owns, handing its children on,
// notifying its parent, reaping; and waiting for children.

#include <kovra/fdtable.h>
#include <kovra/fs_struct.h>
#include <kovra/futex.h>
#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/percpu-defs.h>
#include <kovra/topology.h>
#include <kovra/errno.h>
#include <kovra/mempolicy.h>
#include <kovra/mm_types.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/rcupdate_wait.h>
#include <kovra/sched_task.h>
#include <kovra/signal.h>
#include <kovra/syscalls.h>
#include <kovra/tty_jobctrl.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

#include "fork_internal.h"

static void __unhash_process(task_struct *p, bool group_dead) KOVRA_REQUIRES(tasklist_lock)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_TGID);
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

static void __exit_signal(task_struct *tsk) KOVRA_REQUIRES(tasklist_lock)
{
    group_signal_state *sig = tsk->signal;
    const bool group_dead = thread_group_leader(tsk);
    sighand *sighand = tsk->sighand;
    {
        spin_guard g(&sighand->lock);
        if (!group_dead) {
            if (sig->notify_count > 0 && !--sig->notify_count && sig->group_exec_task)
                wake_up_process(sig->group_exec_task);
            if (tsk == sig->curr_target) {
                // The next thread round the ring; the list head is no thread.
                list_head *next = tsk->thread_node.next;
                if (next == &sig->thread_head)
                    next = next->next;
                sig->curr_target = container_of(next, &task_struct::thread_node);
            }
        }
        sig->utime += tsk->utime;
        sig->stime += tsk->stime;
        sig->gtime += tsk->gtime;
        sig->min_flt += tsk->min_flt;
        sig->maj_flt += tsk->maj_flt;
        sig->nvcsw += tsk->nvcsw;
        sig->nivcsw += tsk->involuntary_switches;
        sig->nr_threads--;
        __unhash_process(tsk, group_dead);
        flush_sigqueue(&tsk->pending);
        if (group_dead)
            flush_sigqueue(&sig->shared_pending);
        tsk->sighand = nullptr;
    }
    __cleanup_sighand(sighand);
    clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

void release_task(task_struct *p)
{
repeat:
    write_lock(&tasklist_lock);
    pid *thread_pid = get_pid(p->thread_pid);
    __exit_signal(p);

    // A zombie leader whose last thread just went is now the parent's.
    bool zap_leader = false;
    task_struct *leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
        if (zap_leader)
            leader->exit_state = EXIT_DEAD;
    }
    write_unlock(&tasklist_lock);
    put_pid(thread_pid);
    put_task_struct_rcu_user(p);

    p = leader;
    if (unlikely(zap_leader))
        goto repeat;
}

static task_struct *find_alive_thread(task_struct *p)
{
    for (task_struct &t : list_entries(&p->signal->thread_head, &task_struct::thread_node))
        if (!(t.flags & PF_EXITING))
            return &t;
    return nullptr;
}

static task_struct *find_child_reaper(task_struct *father) KOVRA_REQUIRES(tasklist_lock)
{
    pid_namespace *pid_ns = task_active_pid_ns(father);
    task_struct *reaper = pid_ns->child_reaper;
    if (reaper != father)
        return reaper;
    reaper = find_alive_thread(father);
    if (reaper) {
        pid_ns->child_reaper = reaper;
        return reaper;
    }
    // The namespace's init is gone: the namespace ends with it.
    return father;
}

static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper)
{
    task_struct *thread = find_alive_thread(father);
    if (thread)
        return thread;
    if (father->signal->has_child_subreaper) {
        for (task_struct *reaper = father->real_parent; reaper != &init_task;
             reaper = reaper->real_parent) {
            if (reaper == child_reaper)
                break;
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = find_alive_thread(reaper);
            if (thread)
                return thread;
        }
    }
    return child_reaper;
}

static void reparent_leader(task_struct *father, task_struct *p, list_head *dead)
    KOVRA_REQUIRES(tasklist_lock)
{
    if (unlikely(p->exit_state == EXIT_DEAD))
        return;
    p->exit_signal = SIGCHLD;
    if (!p->ptrace_flags && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_add(&p->ptrace_link, dead);
        }
    }
}

static void forget_original_parent(task_struct *father, list_head *dead) KOVRA_REQUIRES(tasklist_lock)
{
    task_struct *reaper = find_child_reaper(father);
    if (list_empty(&father->children))
        return;
    reaper = find_new_reaper(father, reaper);
    for (task_struct &p : list_entries(&father->children, &task_struct::sibling)) {
        for (task_struct &t : list_entries(&p.signal->thread_head, &task_struct::thread_node)) {
            t.real_parent = reaper;
            BUG_ON((!t.ptrace_flags) != (t.parent == father));
            if (!t.ptrace_flags)
                t.parent = t.real_parent;
        }
        if (!same_thread_group(reaper, father))
            reparent_leader(father, &p, dead);
    }
    // Splice the whole children list onto the new parent's.
    list_head *first = father->children.next, *last = father->children.prev;
    list_head *at = reaper->children.prev;
    first->prev = at;
    at->next = first;
    last->next = &reaper->children;
    reaper->children.prev = last;
    INIT_LIST_HEAD(&father->children);
}

static void exit_notify(task_struct *tsk, bool group_dead)
{
    LIST_HEAD(dead);
    write_lock(&tasklist_lock);
    forget_original_parent(tsk, &dead);

    tsk->exit_state = EXIT_ZOMBIE;
    bool autoreap;
    if (unlikely(tsk->ptrace_flags)) {
        const int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
                                same_thread_group(tsk->real_parent, tsk->parent)
                            ? tsk->exit_signal
                            : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }
    if (autoreap) {
        tsk->exit_state = EXIT_DEAD;
        list_add(&tsk->ptrace_link, &dead);
    }
    if (unlikely(tsk->signal->notify_count < 0) && tsk->signal->group_exec_task)
        wake_up_process(tsk->signal->group_exec_task);
    write_unlock(&tasklist_lock);

    while (!list_empty(&dead)) {
        task_struct *p = container_of(dead.next, &task_struct::ptrace_link);
        list_del_init(&p->ptrace_link);
        release_task(p);
    }
    (void)group_dead;
}

[[noreturn]] void do_exit(long code)
{
    task_struct *tsk = current;
    WARN_ON(irqs_disabled());
    {
        spin_guard g(&tsk->sighand->lock);
        if (!--tsk->signal->quick_threads && !(tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
            tsk->signal->group_exit_code = static_cast<int>(code);
            tsk->signal->group_stop_count = 0;
            tsk->signal->flags = SIGNAL_GROUP_EXIT;
        }
    }
    exit_signals(tsk);

    const bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    if (group_dead && unlikely(is_global_init(tsk)))
        panic("Attempted to kill init! exitcode=0x%08x\n",
              tsk->signal->group_exit_code ? tsk->signal->group_exit_code : static_cast<int>(code));
    tsk->exit_code = static_cast<int>(code);

    // Held robust futexes are released while the address space is there.
    if (unlikely(tsk->robust_list))
        futex_exit_release(tsk);
    exit_mm();
    exit_files(tsk);
    exit_fs(tsk);
    mpol_put_task_policy(tsk);
    if (group_dead)
        disassociate_ctty(1);
    exit_tasks_rcu_start();
    exit_notify(tsk, group_dead);
    exit_tasks_rcu_finish();
    exit_task_stack_account(tsk);

    // The last switch away happens with preemption off: do_task_dead
    // takes care of it.
    do_task_dead();
}

[[noreturn]] void make_task_dead(int signr)
{
    task_struct *tsk = current;
    if (unlikely(in_hardirq() || !in_task()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(tsk->pid_nr == 0))
        panic("Attempted to kill the idle task!");
    if (unlikely(irqs_disabled())) {
        pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid_nr);
        local_irq_enable();
    }
    if (unlikely(tsk->flags & PF_EXITING)) {
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        tsk->exit_state = EXIT_DEAD;
        refcount_inc(&tsk->rcu_users);
        do_task_dead();
    }
    do_exit(signr);
}

[[noreturn]] void do_group_exit(int exit_code)
{
    group_signal_state *sig = current->signal;
    if (sig->flags & SIGNAL_GROUP_EXIT) {
        exit_code = sig->group_exit_code;
    } else if (sig->group_exec_task) {
        exit_code = 0;
    } else {
        spin_guard g(&current->sighand->lock);
        if (sig->flags & SIGNAL_GROUP_EXIT) {
            exit_code = sig->group_exit_code;
        } else if (sig->group_exec_task) {
            exit_code = 0;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(current);
        }
    }
    do_exit(exit_code);
}

// ---- Waiting for children ----

struct wait_request {
    int wait_type;
    int wait_flags;
    pid *wait_pid;
    wait_result *wait_info;
    int wait_status;
    rusage *wait_rusage;
    wait_entry child_wait;
    int notask_error;
};

static constexpr int WAIT_TYPE_PID = PIDTYPE_PID;
static constexpr int WAIT_TYPE_PGID = PIDTYPE_PGID;
static constexpr int WAIT_TYPE_ANY = PIDTYPE_MAX;

static bool eligible_pid(const wait_request *wo, task_struct *p)
{
    if (wo->wait_type == WAIT_TYPE_ANY)
        return true;
    pid *want = wo->wait_type == WAIT_TYPE_PID ? p->thread_pid : p->signal->pids[PIDTYPE_PGID];
    return want == wo->wait_pid;
}

static bool eligible_child(const wait_request *wo, bool ptrace, task_struct *p)
{
    if (!eligible_pid(wo, p))
        return false;
    if (ptrace || (wo->wait_flags & __WALL))
        return true;
    // Children that do not report with SIGCHLD are seen only with __WCLONE.
    return ((p->exit_signal != SIGCHLD) ^ !!(wo->wait_flags & __WCLONE)) == 0;
}

static int wait_task_zombie(wait_request *wo, task_struct *p) KOVRA_NO_TSA
{
    const pid_t pid = task_pid_vnr(p);
    const unsigned int uid = task_real_uid(p);
    if (!(wo->wait_flags & WEXITED))
        return 0;
    const int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    if (wo->wait_flags & WNOWAIT) {
        read_unlock(&tasklist_lock);
    } else {
        int old = EXIT_ZOMBIE;
        if (!__atomic_compare_exchange_n(&p->exit_state, &old, EXIT_DEAD, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            return 0;
        read_unlock(&tasklist_lock);
        if (thread_group_leader(p)) {
            group_signal_state *psig = current->signal;
            group_signal_state *sig = p->signal;
            spin_guard g(&current->sighand->lock);
            psig->cutime += p->utime + sig->utime + sig->cutime;
            psig->cstime += p->stime + sig->stime + sig->cstime;
            psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
            psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
            psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
            psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
            psig->cnivcsw += p->involuntary_switches + sig->nivcsw + sig->cnivcsw;
            psig->cmaxrss = max(psig->cmaxrss, max(sig->maxrss, sig->cmaxrss));
        }
        wo->wait_status = status;
        release_task(p);
    }
    if (wo->wait_flags & WNOWAIT)
        wo->wait_status = status;
    if (wait_result *infop = wo->wait_info) {
        if ((status & 0x7F) == 0) {
            infop->cause = 1;
            infop->status = status >> 8;
        } else {
            infop->cause = (status & 0x80) ? 3 : 2;
            infop->status = status & 0x7F;
        }
        infop->pid = pid;
        infop->uid = uid;
    }
    return pid;
}

// A job-control stop not yet reported: its signal, consumed unless the
// waiter only looks.
static int wait_task_stopped(wait_request *wo, bool ptrace, task_struct *p) KOVRA_NO_TSA
{
    if (!ptrace && !(wo->wait_flags & WUNTRACED))
        return 0;
    int exit_code;
    {
        spin_guard g(&p->sighand->lock);
        if (!(p->signal->flags & SIGNAL_STOP_STOPPED))
            return 0;
        exit_code = p->signal->group_exit_code;
        if (!exit_code)
            return 0;
        if (!(wo->wait_flags & WNOWAIT))
            p->signal->group_exit_code = 0;
    }
    const pid_t pid = task_pid_vnr(p);
    const unsigned int uid = task_real_uid(p);
    read_unlock(&tasklist_lock);
    if (!(wo->wait_flags & WNOWAIT))
        wo->wait_status = (exit_code << 8) | 0x7f;
    if (wait_result *infop = wo->wait_info)
        *infop = {.pid = pid, .uid = uid, .status = exit_code, .cause = CLD_STOPPED};
    return pid;
}

static int wait_task_continued(wait_request *wo, task_struct *p) KOVRA_NO_TSA
{
    if (!(wo->wait_flags & WCONTINUED))
        return 0;
    {
        spin_guard g(&p->sighand->lock);
        if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
            return 0;
        if (!(wo->wait_flags & WNOWAIT))
            p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    }
    const pid_t pid = task_pid_vnr(p);
    const unsigned int uid = task_real_uid(p);
    read_unlock(&tasklist_lock);
    if (wait_result *infop = wo->wait_info)
        *infop = {.pid = pid, .uid = uid, .status = SIGCONT, .cause = CLD_CONTINUED};
    else
        wo->wait_status = 0xffff;
    return pid;
}

// Returns 0 to go on, a pid number (lock released) or an error.
static int wait_consider_task(wait_request *wo, bool ptrace, task_struct *p) KOVRA_NO_TSA
{
    const int exit_state = READ_ONCE(p->exit_state);
    if (exit_state == EXIT_DEAD)
        return 0;
    if (!eligible_child(wo, ptrace, p))
        return 0;
    if (exit_state == EXIT_ZOMBIE) {
        if (!(thread_group_leader(p) && !thread_group_empty(p)) && (ptrace || !p->ptrace_flags))
            return wait_task_zombie(wo, p);
        if (!ptrace || (wo->wait_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
        return 0;
    }
    wo->notask_error = 0;
    const int ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

static int do_wait_thread(wait_request *wo, task_struct *tsk) KOVRA_NO_TSA
{
    for (task_struct &p : list_entries(&tsk->children, &task_struct::sibling)) {
        const int ret = wait_consider_task(wo, false, &p);
        if (ret)
            return ret;
    }
    return 0;
}

static int child_wait_callback(wait_entry *wait, unsigned int mode, int sync, void *key)
{
    wait_request *wo = container_of(wait, &wait_request::child_wait);
    task_struct *p = static_cast<task_struct *>(key);
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wait_flags & __WNOTHREAD) && wait->private_ != p->parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

static long do_wait(wait_request *wo) KOVRA_NO_TSA
{
    init_waitqueue_entry(&wo->child_wait, current);
    wo->child_wait.func = child_wait_callback;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    long retval;
    for (;;) {
        wo->notask_error = -ECHILD;
        if (wo->wait_type < WAIT_TYPE_ANY &&
            (!wo->wait_pid || !pid_task(wo->wait_pid, static_cast<pid_type>(wo->wait_type)))) {
            retval = -ECHILD;
            break;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        read_lock(&tasklist_lock);
        retval = 0;
        for (task_struct &t : list_entries(&current->signal->thread_head, &task_struct::thread_node)) {
            if ((wo->wait_flags & __WNOTHREAD) && &t != current)
                continue;
            retval = do_wait_thread(wo, &t);
            if (retval)
                break;
        }
        if (retval)
            break;
        read_unlock(&tasklist_lock);
        retval = wo->notask_error;
        if (retval)
            break;
        if (wo->wait_flags & WNOHANG)
            break;
        if (signal_pending_state(TASK_INTERRUPTIBLE, current)) {
            retval = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

long kernel_wait4(pid_t upid, int __user *stat_addr, int options, rusage *ru)
{
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    if (upid == S32_MIN)
        return -ESRCH;
    wait_request wo = {};
    pid *pid = nullptr;
    if (upid == -1) {
        wo.wait_type = WAIT_TYPE_ANY;
    } else if (upid < 0) {
        wo.wait_type = WAIT_TYPE_PGID;
        pid = find_get_pid(-upid);
    } else if (upid == 0) {
        wo.wait_type = WAIT_TYPE_PGID;
        pid = get_task_pid(current, PIDTYPE_PGID);
    } else {
        wo.wait_type = WAIT_TYPE_PID;
        pid = find_get_pid(upid);
    }
    wo.wait_pid = pid;
    wo.wait_flags = options | WEXITED;
    wo.wait_rusage = ru;
    long ret = do_wait(&wo);
    put_pid(pid);
    if (ret > 0 && stat_addr && copy_to_user(stat_addr, &wo.wait_status, sizeof(int)))
        ret = -EFAULT;
    return ret;
}

long kernel_wait(pid_t pid, int *stat)
{
    wait_request wo = {};
    wo.wait_type = WAIT_TYPE_PID;
    wo.wait_pid = find_get_pid(pid);
    wo.wait_flags = WEXITED;
    const long ret = do_wait(&wo);
    if (ret > 0 && wo.wait_status)
        *stat = wo.wait_status;
    put_pid(wo.wait_pid);
    return ret;
}

long kernel_waitid(int which, pid_t upid, wait_result *infop, int options, rusage *ru)
{
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    wait_request wo = {};
    pid *pid = nullptr;
    switch (which) {
    case P_ALL:
        wo.wait_type = WAIT_TYPE_ANY;
        break;
    case P_PID:
        if (upid <= 0)
            return -EINVAL;
        wo.wait_type = WAIT_TYPE_PID;
        pid = find_get_pid(upid);
        break;
    case P_PGID:
        if (upid < 0)
            return -EINVAL;
        wo.wait_type = WAIT_TYPE_PGID;
        pid = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
        break;
    case P_PIDFD:
        // There are no pid files: no descriptor names a process.
        return upid < 0 ? -EINVAL : -EBADF;
    default:
        return -EINVAL;
    }
    wo.wait_pid = pid;
    wo.wait_flags = options;
    wo.wait_info = infop;
    wo.wait_rusage = ru;
    const long ret = do_wait(&wo);
    put_pid(pid);
    return ret;
}

// Resource use of reaped children is not accounted yet: callers get zeroes.
static constexpr unsigned long RUSAGE_SIZE = 144;

long __arm64_sys_wait4(const pt_regs *regs)
{
    void __user *ru = reinterpret_cast<void __user *>(SC_ARG(regs, 3));
    const long ret = kernel_wait4(static_cast<pid_t>(SC_ARG(regs, 0)),
                                  reinterpret_cast<int __user *>(SC_ARG(regs, 1)),
                                  static_cast<int>(SC_ARG(regs, 2)), nullptr);
    if (ret > 0 && ru && clear_user(ru, RUSAGE_SIZE))
        return -EFAULT;
    return ret;
}

long __arm64_sys_waitid(const pt_regs *regs)
{
    char __user *infop = reinterpret_cast<char __user *>(SC_ARG(regs, 2));
    void __user *ru = reinterpret_cast<void __user *>(SC_ARG(regs, 4));
    wait_result info = {};
    long ret = kernel_waitid(static_cast<int>(SC_ARG(regs, 0)), static_cast<pid_t>(SC_ARG(regs, 1)),
                             infop ? &info : nullptr, static_cast<int>(SC_ARG(regs, 3)), nullptr);
    const int signo = ret > 0 ? SIGCHLD : 0;
    if (ret > 0)
        ret = 0;
    if (ret < 0)
        return ret;
    if (ru && clear_user(ru, RUSAGE_SIZE))
        return -EFAULT;
    if (!infop)
        return ret;
    if (!access_ok(infop, 128))
        return -EFAULT;
    const int words[] = {signo, 0, info.cause, 0, info.pid, static_cast<int>(info.uid), info.status};
    if (copy_to_user(infop, words, sizeof(words)))
        return -EFAULT;
    return ret;
}
