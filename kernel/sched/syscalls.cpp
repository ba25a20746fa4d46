// Policies and priorities as user space sets and reads them, the affinity
// reader, yielding, and the kernel's own ways of making a thread real-time.

#include "sched.h"

#include <abi/resource.h>
#include <abi/time.h>
#include <kovra/cred.h>
#include <kovra/kernel.h>
#include <kovra/pid.h>
#include <kovra/rcupdate.h>
#include <kovra/sched_task.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

#define SCHED_RESET_ON_FORK 0x40000000
#define SCHED_FLAG_RESET_ON_FORK 0x01

struct sched_param {
    int sched_priority;
};

namespace {

struct sched_request {
    int policy; // -1: keep the current one
    unsigned int flags;
    int nice;
    unsigned int priority;
};

bool valid_policy(int policy)
{
    return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR ||
           policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

bool rt_policy(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

const sched_policy_class *class_for(int prio)
{
    if (dl_prio(prio))
        return &dl_sched_class;
    if (rt_prio(prio))
        return &rt_sched_class;
    return &fair_sched_class;
}

int prio_for(int policy, const sched_request &r)
{
    if (policy == SCHED_DEADLINE)
        return -1;
    if (rt_policy(policy))
        return MAX_RT_PRIO - 1 - static_cast<int>(r.priority);
    return NICE_TO_PRIO(r.nice);
}

unsigned long task_rlimit(const task_struct *p, unsigned int limit)
{
    return READ_ONCE(p->signal->rlim[limit].rlim_cur);
}

// The caller acts on its own task, or on one it owns.
bool check_same_owner(task_struct *p)
{
    const cred *c = current_cred();
    const cred *pc = get_task_cred(p);
    const bool same = c->euid == pc->euid || c->euid == pc->uid;
    put_cred(pc);
    return same;
}

bool can_nice_to(const task_struct *p, int nice)
{
    return task_rlimit(p, RLIMIT_NICE) >= static_cast<unsigned long>(20 - nice);
}

// Whether the change asks for more than the target's limits grant.
bool needs_privilege(task_struct *p, int policy, const sched_request &r, bool reset_on_fork)
{
    if (fair_policy(static_cast<unsigned int>(policy)) && r.nice < task_nice(p) && !can_nice_to(p, r.nice))
        return true;
    if (rt_policy(policy)) {
        const unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
        if (static_cast<unsigned int>(policy) != p->policy && !rlim_rtprio)
            return true;
        if (r.priority > p->rt_priority && r.priority > rlim_rtprio)
            return true;
    }
    if (policy == SCHED_DEADLINE)
        return true;
    if (task_has_idle_policy(p) && policy != SCHED_IDLE && !can_nice_to(p, task_nice(p)))
        return true;
    if (!check_same_owner(p))
        return true;
    return p->fork_reset && !reset_on_fork;
}

int __sched_setscheduler(task_struct *p, const sched_request &r, bool user)
{
    int policy = r.policy;
    bool reset_on_fork;
    if (policy < 0) {
        policy = static_cast<int>(p->policy);
        reset_on_fork = p->fork_reset;
    } else {
        reset_on_fork = r.flags & SCHED_FLAG_RESET_ON_FORK;
        if (!valid_policy(policy))
            return -EINVAL;
    }
    if (r.flags & ~0x7fu)
        return -EINVAL;
    if (r.priority > MAX_RT_PRIO - 1)
        return -EINVAL;
    // Deadline parameters come only through the attribute call, which is
    // not offered: a deadline request here has none and is invalid.
    if (policy == SCHED_DEADLINE)
        return -EINVAL;
    if ((r.priority != 0) != rt_policy(policy))
        return -EINVAL;
    if (user && needs_privilege(p, policy, r, reset_on_fork) && !capable(CAP_SYS_NICE))
        return -EPERM;
    if (r.flags & 0x60)
        return -EOPNOTSUPP;

    rq_lock_cookie rf;
    rq *rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);
    if (p->sched_class == &stop_sched_class) {
        task_rq_unlock(rq, p, &rf);
        return -EINVAL;
    }
    if (static_cast<unsigned int>(policy) == p->policy &&
        (!fair_policy(static_cast<unsigned int>(policy)) || r.nice == task_nice(p)) &&
        (!rt_policy(policy) || r.priority == p->rt_priority)) {
        p->fork_reset = reset_on_fork;
        task_rq_unlock(rq, p, &rf);
        return 0;
    }
    p->fork_reset = reset_on_fork;
    const int oldprio = p->prio;
    int newprio = prio_for(policy, r);
    if (p->pi_donor && p->pi_donor->prio < newprio)
        newprio = p->pi_donor->prio;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    if (newprio == oldprio)
        queue_flags &= ~DEQUEUE_MOVE;
    const bool queued = task_on_rq_queued(p);
    const bool running = task_current(rq, p);
    if (queued)
        dequeue_task(rq, p, queue_flags);
    if (running)
        put_prev_task(rq, p);
    const sched_policy_class *prev_class = p->sched_class;

    p->policy = static_cast<unsigned int>(policy);
    if (fair_policy(static_cast<unsigned int>(policy)))
        p->nice_prio = NICE_TO_PRIO(r.nice);
    p->rt_priority = r.priority;
    p->base_prio = prio_for(policy, r);
    set_load_weight(p, true);
    p->prio = newprio;
    p->sched_class = class_for(newprio);

    if (queued)
        enqueue_task(rq, p, queue_flags | (oldprio < newprio ? ENQUEUE_HEAD : 0));
    if (running)
        set_next_task(rq, p);
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
    preempt_disable();
    task_rq_unlock(rq, p, &rf);
    preempt_enable();
    return 0;
}

int _sched_setscheduler(task_struct *p, int policy, const sched_param *param, bool check)
{
    sched_request r = {policy, 0, task_nice(p), static_cast<unsigned int>(param->sched_priority)};
    if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
        r.flags |= SCHED_FLAG_RESET_ON_FORK;
        r.policy &= ~SCHED_RESET_ON_FORK;
    }
    return __sched_setscheduler(p, r, check);
}

// Finds pid (0: the caller) and runs fn on it with a reference held.
template <typename Fn>
long with_task(pid_t upid, Fn fn)
{
    task_struct *p;
    {
        rcu_read_guard rcu;
        p = upid ? find_task_by_vpid(upid) : current;
        if (!p)
            return -ESRCH;
        get_task_struct(p);
    }
    const long ret = fn(p);
    put_task_struct(p);
    return ret;
}

long do_sched_setscheduler(pid_t upid, int policy, const sched_param __user *param)
{
    if (!param || upid < 0)
        return -EINVAL;
    sched_param lparam;
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    return with_task(upid, [&](task_struct *p) { return _sched_setscheduler(p, policy, &lparam, true); });
}

} // namespace

int sched_setscheduler(task_struct *p, int policy, const sched_param *param)
{
    return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
    return _sched_setscheduler(p, policy, param, false);
}

// Interrupt threads and other kernel helpers that must run ahead of normal
// work: the middle of the real-time range leaves room above and below.
void sched_set_fifo(task_struct *p)
{
    const sched_param sp = {MAX_RT_PRIO / 2};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_fifo_low(task_struct *p)
{
    const sched_param sp = {1};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(task_struct *p, int nice)
{
    const sched_request r = {SCHED_NORMAL, 0, nice, 0};
    WARN_ON_ONCE(__sched_setscheduler(p, r, false) != 0);
}

long __arm64_sys_sched_setscheduler(const pt_regs *regs)
{
    const int policy = static_cast<int>(SC_ARG(regs, 1));
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(static_cast<pid_t>(SC_ARG(regs, 0)), policy,
                                 reinterpret_cast<const sched_param __user *>(SC_ARG(regs, 2)));
}

long __arm64_sys_sched_setparam(const pt_regs *regs)
{
    return do_sched_setscheduler(static_cast<pid_t>(SC_ARG(regs, 0)), -1,
                                 reinterpret_cast<const sched_param __user *>(SC_ARG(regs, 1)));
}

long __arm64_sys_sched_getscheduler(const pt_regs *regs)
{
    const pid_t upid = static_cast<pid_t>(SC_ARG(regs, 0));
    if (upid < 0)
        return -EINVAL;
    return with_task(upid, [](task_struct *p) -> long {
        return static_cast<long>(p->policy) | (p->fork_reset ? SCHED_RESET_ON_FORK : 0);
    });
}

long __arm64_sys_sched_getparam(const pt_regs *regs)
{
    const pid_t upid = static_cast<pid_t>(SC_ARG(regs, 0));
    auto *param = reinterpret_cast<sched_param __user *>(SC_ARG(regs, 1));
    if (!param || upid < 0)
        return -EINVAL;
    sched_param lp{};
    const long ret = with_task(upid, [&](task_struct *p) -> long {
        if (rt_policy(static_cast<int>(p->policy)))
            lp.sched_priority = static_cast<int>(p->rt_priority);
        return 0;
    });
    if (ret)
        return ret;
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long __arm64_sys_sched_get_priority_max(const pt_regs *regs)
{
    switch (static_cast<int>(SC_ARG(regs, 0))) {
    case SCHED_FIFO:
    case SCHED_RR:
        return MAX_RT_PRIO - 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
        return 0;
    }
    return -EINVAL;
}

long __arm64_sys_sched_get_priority_min(const pt_regs *regs)
{
    switch (static_cast<int>(SC_ARG(regs, 0))) {
    case SCHED_FIFO:
    case SCHED_RR:
        return 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
        return 0;
    }
    return -EINVAL;
}

long __arm64_sys_sched_yield(const pt_regs *)
{
    yield();
    return 0;
}

long __arm64_sys_sched_getaffinity(const pt_regs *regs)
{
    const pid_t upid = static_cast<pid_t>(SC_ARG(regs, 0));
    const unsigned long len = SC_ARG(regs, 1);
    auto *user_mask = reinterpret_cast<void __user *>(SC_ARG(regs, 2));
    if ((len * BITS_PER_BYTE) < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
        return -EINVAL;
    cpumask mask;
    const long ret = with_task(upid, [&](task_struct *p) -> long {
        const unsigned long flags = raw_spin_lock_irqsave(&p->priority_lock);
        cpumask_and(&mask, &p->allowed_cpus, cpu_active_mask);
        raw_spin_unlock_irqrestore(&p->priority_lock, flags);
        return 0;
    });
    if (ret)
        return ret;
    const size_t retlen = min(len, sizeof(mask));
    if (copy_to_user(user_mask, &mask, retlen))
        return -EFAULT;
    return static_cast<long>(retlen);
}

long __arm64_sys_sched_rr_get_interval(const pt_regs *regs)
{
    const pid_t upid = static_cast<pid_t>(SC_ARG(regs, 0));
    if (upid < 0)
        return -EINVAL;
    unsigned int slice = 0;
    const long ret = with_task(upid, [&](task_struct *p) -> long {
        rq_lock_cookie rf;
        rq *rq = task_rq_lock(p, &rf);
        if (p->sched_class->get_rr_interval)
            slice = p->sched_class->get_rr_interval(rq, p);
        task_rq_unlock(rq, p, &rf);
        return 0;
    });
    if (ret)
        return ret;
    const u64 ns = static_cast<u64>(slice) * (1000000000UL / HZ);
    const __kernel_timespec t = {static_cast<s64>(ns / 1000000000UL), static_cast<s64>(ns % 1000000000UL)};
    return copy_to_user(reinterpret_cast<void __user *>(SC_ARG(regs, 1)), &t, sizeof(t)) ? -EFAULT : 0;
}

// ---- The stop task ----

// Makes `stop` the CPU's stopper: the top real-time priority, so anything
// that reads its priority sees the most urgent task, and the stop class,
// which runs it ahead of everything. A replaced stopper goes back to the
// real-time class so it can run its way out. Callers hand over a thread
// that is off every run queue (parked).
void sched_set_stop_task(int cpu, task_struct *stop)
{
    task_struct *old_stop = cpu_rq(cpu)->stopper;
    if (stop) {
        const sched_param param = {MAX_RT_PRIO - 1};
        sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
        stop->sched_class = &stop_sched_class;
    }
    cpu_rq(cpu)->stopper = stop;
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}
