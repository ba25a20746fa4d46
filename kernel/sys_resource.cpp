// Resource limits, usage totals, process times and the system figures.

#include <abi/resource.h>
#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/fdtable.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mmzone.h>
#include <kovra/pid.h>
#include <kovra/rcupdate.h>
#include <kovra/resource.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/syscalls.h>
#include <kovra/timekeeping.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

#include "setid_rules.h"

static_assert(RLIM_INFINITY == RLIM64_INFINITY);

int do_prlimit(task_struct *tsk, unsigned int resource, const rlimit *nw, rlimit *old)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    task_struct *leader = tsk->group_leader;
    spin_guard g(&leader->alloc_lock);
    rlimit *rlim = tsk->signal->rlim + resource;
    if (nw) {
        // Only a raise of the hard limit needs the privilege check.
        const bool raising = nw->rlim_max > rlim->rlim_max;
        const int ret = rlimit_check(resource, nw->rlim_cur, nw->rlim_max, rlim->rlim_max,
                                     raising && capable(CAP_SYS_RESOURCE), sysctl_nr_open);
        if (ret)
            return ret;
    }
    if (old)
        *old = *rlim;
    if (nw)
        *rlim = *nw;
    return 0;
}

long __arm64_sys_getrlimit(const pt_regs *regs)
{
    rlimit value;
    const int ret = do_prlimit(current, static_cast<unsigned int>(SC_ARG(regs, 0)), nullptr, &value);
    if (ret)
        return ret;
    return copy_to_user(reinterpret_cast<void __user *>(SC_ARG(regs, 1)), &value, sizeof(value))
               ? -EFAULT
               : 0;
}

long __arm64_sys_setrlimit(const pt_regs *regs)
{
    rlimit value;
    if (copy_from_user(&value, reinterpret_cast<const void __user *>(SC_ARG(regs, 1)), sizeof(value)))
        return -EFAULT;
    return do_prlimit(current, static_cast<unsigned int>(SC_ARG(regs, 0)), &value, nullptr);
}

namespace {

// Another process's limits are open to a caller that is that process in
// every id, or that holds the resource capability.
bool check_prlimit_permission(task_struct *task)
{
    if (same_thread_group(task, current))
        return true;
    const cred *c = current_cred();
    const cred *tcred = get_task_cred(task);
    const bool same = c->uid == tcred->euid && c->uid == tcred->suid && c->uid == tcred->uid &&
                      c->gid == tcred->egid && c->gid == tcred->sgid && c->gid == tcred->gid;
    put_cred(tcred);
    return same || capable(CAP_SYS_RESOURCE);
}

} // namespace

long __arm64_sys_prlimit64(const pt_regs *regs)
{
    const pid_t upid = static_cast<pid_t>(SC_ARG(regs, 0));
    const unsigned int resource = static_cast<unsigned int>(SC_ARG(regs, 1));
    auto *new_rlim = reinterpret_cast<const rlimit64 __user *>(SC_ARG(regs, 2));
    auto *old_rlim = reinterpret_cast<rlimit64 __user *>(SC_ARG(regs, 3));

    rlimit nw{}, old{};
    if (new_rlim) {
        rlimit64 r;
        if (copy_from_user(&r, new_rlim, sizeof(r)))
            return -EFAULT;
        nw = {r.rlim_cur, r.rlim_max};
    }

    task_struct *tsk;
    {
        rcu_read_guard rcu;
        tsk = upid ? find_task_by_vpid(upid) : current;
        if (!tsk)
            return -ESRCH;
        get_task_struct(tsk);
    }
    long ret = check_prlimit_permission(tsk) ? 0 : -EPERM;
    if (ret == 0) {
        // A target outside our group could be reaped meanwhile: its group
        // state lives only as long as it is on the task list.
        rlimit *nwp = new_rlim ? &nw : nullptr, *oldp = old_rlim ? &old : nullptr;
        if (same_thread_group(tsk, current)) {
            ret = do_prlimit(tsk, resource, nwp, oldp);
        } else {
            read_lock(&tasklist_lock);
            ret = tsk->sighand ? do_prlimit(tsk, resource, nwp, oldp) : -ESRCH;
            read_unlock(&tasklist_lock);
        }
    }
    put_task_struct(tsk);
    if (ret == 0 && old_rlim) {
        const rlimit64 r = {old.rlim_cur, old.rlim_max};
        if (copy_to_user(old_rlim, &r, sizeof(r)))
            ret = -EFAULT;
    }
    return ret;
}

// ---- Times and usage ----

namespace {

constexpr s64 NSEC_PER_CLOCK_T = 10000000; // 100 ticks a second

s64 nsec_to_clock_t(u64 ns)
{
    return static_cast<s64>(ns / NSEC_PER_CLOCK_T);
}

// The group's total: dead threads' share plus every live thread's.
void thread_group_times(task_struct *tsk, u64 *ut, u64 *st)
{
    group_signal_state *sig = tsk->signal;
    u64 u = sig->utime, s = sig->stime;
    rcu_read_guard rcu;
    for (task_struct &t : list_entries(&sig->thread_head, &task_struct::thread_node)) {
        u += t.utime;
        s += t.stime;
    }
    *ut = u;
    *st = s;
}

__kernel_old_timeval ns_to_timeval(u64 ns)
{
    return {static_cast<s64>(ns / NSEC_PER_SEC), static_cast<s64>((ns % NSEC_PER_SEC) / NSEC_PER_USEC)};
}

} // namespace

long do_sys_times(tms *tms)
{
    u64 ut, st;
    thread_group_times(current, &ut, &st);
    group_signal_state *sig = current->signal;
    tms->tms_utime = nsec_to_clock_t(ut);
    tms->tms_stime = nsec_to_clock_t(st);
    tms->tms_cutime = nsec_to_clock_t(sig->cutime);
    tms->tms_cstime = nsec_to_clock_t(sig->cstime);
    return 0;
}

long __arm64_sys_times(const pt_regs *regs)
{
    auto *tbuf = reinterpret_cast<tms __user *>(SC_ARG(regs, 0));
    if (tbuf) {
        tms tmp;
        do_sys_times(&tmp);
        if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
            return -EFAULT;
    }
    // Ticks since boot at 100 a second; a value that looks negative is
    // still a count, not an error.
    return static_cast<long>(get_jiffies_64() * (NSEC_PER_SEC / HZ) / NSEC_PER_CLOCK_T);
}

void getrusage(task_struct *p, int who, rusage *r)
{
    memset(r, 0, sizeof(*r));
    group_signal_state *sig = p->signal;
    u64 utime = 0, stime = 0;
    unsigned long maxrss = 0;
    if (who == RUSAGE_THREAD) {
        utime = p->utime;
        stime = p->stime;
        r->ru_nvcsw = static_cast<s64>(p->nvcsw);
        r->ru_nivcsw = static_cast<s64>(p->involuntary_switches);
        r->ru_minflt = static_cast<s64>(p->min_flt);
        r->ru_majflt = static_cast<s64>(p->maj_flt);
        maxrss = sig->maxrss;
    } else if (who == RUSAGE_CHILDREN) {
        utime = sig->cutime;
        stime = sig->cstime;
        r->ru_nvcsw = static_cast<s64>(sig->cnvcsw);
        r->ru_nivcsw = static_cast<s64>(sig->cnivcsw);
        r->ru_minflt = static_cast<s64>(sig->cmin_flt);
        r->ru_majflt = static_cast<s64>(sig->cmaj_flt);
        maxrss = sig->cmaxrss;
    } else {
        thread_group_times(p, &utime, &stime);
        r->ru_nvcsw = static_cast<s64>(sig->nvcsw);
        r->ru_nivcsw = static_cast<s64>(sig->nivcsw);
        r->ru_minflt = static_cast<s64>(sig->min_flt);
        r->ru_majflt = static_cast<s64>(sig->maj_flt);
        rcu_read_guard rcu;
        for (task_struct &t : list_entries(&sig->thread_head, &task_struct::thread_node)) {
            r->ru_nvcsw += static_cast<s64>(t.nvcsw);
            r->ru_nivcsw += static_cast<s64>(t.involuntary_switches);
            r->ru_minflt += static_cast<s64>(t.min_flt);
            r->ru_majflt += static_cast<s64>(t.maj_flt);
        }
        maxrss = sig->maxrss;
    }
    r->ru_utime = ns_to_timeval(utime);
    r->ru_stime = ns_to_timeval(stime);
    r->ru_maxrss = static_cast<s64>(maxrss * (PAGE_SIZE / 1024));
}

long __arm64_sys_getrusage(const pt_regs *regs)
{
    const int who = static_cast<int>(SC_ARG(regs, 0));
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    rusage r;
    getrusage(current, who, &r);
    return copy_to_user(reinterpret_cast<void __user *>(SC_ARG(regs, 1)), &r, sizeof(r)) ? -EFAULT : 0;
}

// ---- System figures ----

void sysinfo_scale(sysinfo *info)
{
    // Report bytes directly when that cannot overflow; otherwise leave the
    // figures in units of mem_unit.
    u64 total = info->totalram + info->totalswap;
    if (total < info->totalram || total < info->totalswap)
        return;
    u64 bitcount = 0;
    for (u32 mem_unit = info->mem_unit; mem_unit > 1; mem_unit >>= 1)
        bitcount++;
    if (bitcount && (total >> (64 - bitcount)) != 0)
        return;
    info->totalram <<= bitcount;
    info->freeram <<= bitcount;
    info->sharedram <<= bitcount;
    info->bufferram <<= bitcount;
    info->totalswap <<= bitcount;
    info->freeswap <<= bitcount;
    info->totalhigh <<= bitcount;
    info->freehigh <<= bitcount;
    info->mem_unit = 1;
}

int do_sysinfo(sysinfo *info)
{
    memset(info, 0, sizeof(*info));
    timespec64 tp;
    const ktime_t boot = ktime_get_boottime();
    tp = ns_to_timespec64(boot);
    info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);
    info->procs = static_cast<u16>(nr_threads);
    info->totalram = totalram_pages();
    info->freeram = global_zone_page_state(NR_FREE_PAGES);
    info->mem_unit = PAGE_SIZE;
    sysinfo_scale(info);
    return 0;
}

long __arm64_sys_sysinfo(const pt_regs *regs)
{
    sysinfo val;
    do_sysinfo(&val);
    return copy_to_user(reinterpret_cast<void __user *>(SC_ARG(regs, 0)), &val, sizeof(val)) ? -EFAULT : 0;
}
