// Identity and host-name system calls, and leaving a program.

#include <abi/utsname.h>
#include <kovra/errno.h>
#include <kovra/ctype.h>
#include <kovra/cred.h>
#include <kovra/random.h>
#include <kovra/spinlock.h>
#include <kovra/kernel.h>
#include <kovra/percpu.h>
#include <kovra/pid.h>
#include <kovra/vsprintf.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/tty_jobctrl.h>
#include <kovra/uaccess.h>
#include <kovra/version.h>
#include <asm/ptrace.h>

#include "setid_rules.h"

#define PERSONALITY_32BIT 0x0008
#define UNAME26 0x0020000

namespace {

// Copy the part of the banner between start and the first stop character.
void copy_field(char *dst, const char *start, char stop)
{
    size_t n = 0;
    while (start[n] && start[n] != stop && n < __NEW_UTS_LEN)
        n++;
    memcpy(dst, start, n);
    dst[n] = '\0';
}

// The record of the initial UTS namespace: release and version are those
// of the banner the image was built with, so the two never disagree.
void fill_utsname(new_utsname *u)
{
    memset(u, 0, sizeof(*u));
    strscpy(u->sysname, "Kovra", sizeof(u->sysname));
    strscpy(u->nodename, "(none)", sizeof(u->nodename));
    static constexpr char prefix[] = "Kovra version ";
    copy_field(u->release, kovra_banner + sizeof(prefix) - 1, ' ');
    if (const char *v = strstr(kovra_banner, ") #"))
        copy_field(u->version, v + 2, '\n');
    strscpy(u->machine, "aarch64", sizeof(u->machine));
    strscpy(u->domainname, "(none)", sizeof(u->domainname));
}

// A 2.6-style release for programs that understand no other: the leading
// numbers of the real release are replaced, the rest is kept.
void override_release(new_utsname *u)
{
    const char *rest = u->release;
    int ndots = 0;
    for (; *rest; rest++) {
        if (*rest == '.' && ++ndots >= 3)
            break;
        if (!isdigit(*rest) && *rest != '.')
            break;
    }
    char buf[__NEW_UTS_LEN + 1];
    snprintf(buf, sizeof(buf), "2.6.%u%s", 61u, rest);
    strscpy(u->release, buf, sizeof(u->release));
}

} // namespace

namespace {

// The host's identity; host and domain names change, the rest is the
// banner's. Filled on first use so the banner is parsed once.
DEFINE_MUTEX(uts_lock);
new_utsname uts_record KOVRA_GUARDED_BY(uts_lock);
bool uts_filled KOVRA_GUARDED_BY(uts_lock);

new_utsname *utsname_locked() KOVRA_REQUIRES(uts_lock)
{
    if (!uts_filled) {
        fill_utsname(&uts_record);
        uts_filled = true;
    }
    return &uts_record;
}

} // namespace

long __do_sys_newuname(new_utsname __user *name)
{
    new_utsname tmp;
    {
        mutex_guard g(&uts_lock);
        tmp = *utsname_locked();
    }
    if (current->personality & UNAME26)
        override_release(&tmp);
    if ((current->personality & 0xff) == PERSONALITY_32BIT)
        strscpy(tmp.machine, "armv8l", sizeof(tmp.machine));
    return copy_to_user(name, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

namespace {

long set_uts_field(const char __user *name, long len, char *(*field)(new_utsname *))
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (len < 0 || len > __NEW_UTS_LEN)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN];
    if (copy_from_user(tmp, name, static_cast<unsigned long>(len)))
        return -EFAULT;
    add_device_randomness(tmp, static_cast<size_t>(len));
    mutex_guard g(&uts_lock);
    char *dst = field(utsname_locked());
    memcpy(dst, tmp, static_cast<size_t>(len));
    memset(dst + len, 0, __NEW_UTS_LEN + 1 - static_cast<size_t>(len));
    return 0;
}

} // namespace

long __arm64_sys_sethostname(const pt_regs *regs)
{
    return set_uts_field(reinterpret_cast<const char __user *>(SC_ARG(regs, 0)),
                         static_cast<long>(SC_ARG(regs, 1)),
                         [](new_utsname *u) { return u->nodename; });
}

long __arm64_sys_setdomainname(const pt_regs *regs)
{
    return set_uts_field(reinterpret_cast<const char __user *>(SC_ARG(regs, 0)),
                         static_cast<long>(SC_ARG(regs, 1)),
                         [](new_utsname *u) { return u->domainname; });
}

long __arm64_sys_newuname(const pt_regs *regs)
{
    return __do_sys_newuname(reinterpret_cast<new_utsname __user *>(SC_ARG(regs, 0)));
}

long __arm64_sys_getpid(const pt_regs *) { return task_tgid_vnr(current); }
long __arm64_sys_gettid(const pt_regs *) { return task_pid_vnr(current); }

long __arm64_sys_getppid(const pt_regs *)
{
    rcu_read_guard rcu;
    return task_tgid_vnr(rcu_dereference(current->real_parent));
}

long __arm64_sys_set_tid_address(const pt_regs *regs)
{
    current->clear_child_tid = reinterpret_cast<int __user *>(SC_ARG(regs, 0));
    return task_pid_vnr(current);
}

long __arm64_sys_exit(const pt_regs *regs)
{
    do_exit((static_cast<int>(SC_ARG(regs, 0)) & 0xff) << 8);
}

long __arm64_sys_exit_group(const pt_regs *regs)
{
    do_group_exit((static_cast<int>(SC_ARG(regs, 0)) & 0xff) << 8);
}

// ---- User and group ids ----

namespace {

id_quad uids_of(const cred *c)
{
    return {c->uid, c->euid, c->suid, c->fsuid};
}

id_quad gids_of(const cred *c)
{
    return {c->gid, c->egid, c->sgid, c->fsgid};
}

void store_uids(cred *c, const id_quad &q)
{
    c->uid = q.r;
    c->euid = q.e;
    c->suid = q.s;
    c->fsuid = q.fs;
}

void store_gids(cred *c, const id_quad &q)
{
    c->gid = q.r;
    c->egid = q.e;
    c->sgid = q.s;
    c->fsgid = q.fs;
}

bool setid_capable(int cap)
{
    return ns_capable_setid(nullptr, cap);
}

// The frame shared by every uid or gid change: copy, apply the rule, let the
// capability sets follow, commit; a refusal leaves the old record in place.
template <typename Rule>
long change_ids(bool uids, int setid_kind, Rule rule)
{
    const cred *old = current_cred();
    cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const id_quad before = uids ? uids_of(old) : gids_of(old);
    id_quad q = before;
    int ret = rule(before, q);
    if (ret == 0) {
        if (uids) {
            store_uids(nw, q);
            ret = security_task_fix_setuid(nw, old, setid_kind);
        } else {
            store_gids(nw, q);
        }
    }
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

bool id_arg_valid(u32 id)
{
    return id == ID_UNCHANGED || uid_valid(id);
}

} // namespace

long __sys_setuid(u32 uid)
{
    if (uid == ID_UNCHANGED)
        return -EINVAL;
    return change_ids(true, LSM_SETID_ID, [uid](const id_quad &old, id_quad &nw) {
        return set_id_rule(old, nw, uid, CAP_SETUID, setid_capable);
    });
}

long __sys_setgid(u32 gid)
{
    if (gid == ID_UNCHANGED)
        return -EINVAL;
    return change_ids(false, LSM_SETID_ID, [gid](const id_quad &old, id_quad &nw) {
        return set_id_rule(old, nw, gid, CAP_SETGID, setid_capable);
    });
}

long __sys_setreuid(u32 ruid, u32 euid)
{
    if (!id_arg_valid(ruid) || !id_arg_valid(euid))
        return -EINVAL;
    return change_ids(true, LSM_SETID_RE, [=](const id_quad &old, id_quad &nw) {
        return set_re_id_rule(old, nw, ruid, euid, CAP_SETUID, setid_capable);
    });
}

long __sys_setregid(u32 rgid, u32 egid)
{
    if (!id_arg_valid(rgid) || !id_arg_valid(egid))
        return -EINVAL;
    return change_ids(false, LSM_SETID_RE, [=](const id_quad &old, id_quad &nw) {
        return set_re_id_rule(old, nw, rgid, egid, CAP_SETGID, setid_capable);
    });
}

long __sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
    if (set_res_id_noop(uids_of(current_cred()), ruid, euid, suid))
        return 0;
    return change_ids(true, LSM_SETID_RES, [=](const id_quad &old, id_quad &nw) {
        return set_res_id_rule(old, nw, ruid, euid, suid, CAP_SETUID, setid_capable);
    });
}

long __sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
    if (set_res_id_noop(gids_of(current_cred()), rgid, egid, sgid))
        return 0;
    return change_ids(false, LSM_SETID_RES, [=](const id_quad &old, id_quad &nw) {
        return set_res_id_rule(old, nw, rgid, egid, sgid, CAP_SETGID, setid_capable);
    });
}

// Never fails: the old file-system id comes back whatever happened.
long __sys_setfsuid(u32 uid)
{
    const cred *old = current_cred();
    const u32 old_fsuid = old->fsuid;
    if (!uid_valid(uid) || !set_fs_id_allowed(uids_of(old), uid, CAP_SETUID, setid_capable) ||
        uid == old_fsuid)
        return old_fsuid;
    cred *nw = prepare_creds();
    if (!nw)
        return old_fsuid;
    nw->fsuid = uid;
    if (security_task_fix_setuid(nw, old, LSM_SETID_FS) == 0)
        commit_creds(nw);
    else
        abort_creds(nw);
    return old_fsuid;
}

long __sys_setfsgid(u32 gid)
{
    const cred *old = current_cred();
    const u32 old_fsgid = old->fsgid;
    if (!gid_valid(gid) || !set_fs_id_allowed(gids_of(old), gid, CAP_SETGID, setid_capable) ||
        gid == old_fsgid)
        return old_fsgid;
    cred *nw = prepare_creds();
    if (!nw)
        return old_fsgid;
    nw->fsgid = gid;
    commit_creds(nw);
    return old_fsgid;
}

#define ARG32(n) static_cast<u32>(SC_ARG(regs, n))
long __arm64_sys_setuid(const pt_regs *regs) { return __sys_setuid(ARG32(0)); }
long __arm64_sys_setgid(const pt_regs *regs) { return __sys_setgid(ARG32(0)); }
long __arm64_sys_setreuid(const pt_regs *regs) { return __sys_setreuid(ARG32(0), ARG32(1)); }
long __arm64_sys_setregid(const pt_regs *regs) { return __sys_setregid(ARG32(0), ARG32(1)); }
long __arm64_sys_setresuid(const pt_regs *regs) { return __sys_setresuid(ARG32(0), ARG32(1), ARG32(2)); }
long __arm64_sys_setresgid(const pt_regs *regs) { return __sys_setresgid(ARG32(0), ARG32(1), ARG32(2)); }
long __arm64_sys_setfsuid(const pt_regs *regs) { return __sys_setfsuid(ARG32(0)); }
long __arm64_sys_setfsgid(const pt_regs *regs) { return __sys_setfsgid(ARG32(0)); }
#undef ARG32

long __arm64_sys_getuid(const pt_regs *) { return current_uid(); }
long __arm64_sys_geteuid(const pt_regs *) { return current_euid(); }
long __arm64_sys_getgid(const pt_regs *) { return current_gid(); }
long __arm64_sys_getegid(const pt_regs *) { return current_egid(); }

namespace {

// Stores the three ids in order and stops at the first that faults.
long put_three_ids(const pt_regs *regs, u32 a, u32 b, u32 c)
{
    const u32 ids[3] = {a, b, c};
    for (int i = 0; i < 3; i++)
        if (put_user(ids[i], reinterpret_cast<u32 __user *>(SC_ARG(regs, i))))
            return -EFAULT;
    return 0;
}

} // namespace

long __arm64_sys_getresuid(const pt_regs *regs)
{
    const cred *c = current_cred();
    return put_three_ids(regs, c->uid, c->euid, c->suid);
}

long __arm64_sys_getresgid(const pt_regs *regs)
{
    const cred *c = current_cred();
    return put_three_ids(regs, c->gid, c->egid, c->sgid);
}

// ---- Process groups and sessions ----

namespace {

pid *pgrp_of(task_struct *t)
{
    return t->signal->pids[PIDTYPE_PGID];
}

pid *session_of(task_struct *t)
{
    return t->signal->pids[PIDTYPE_SID];
}

long setpgid_locked(pid_t upid, pid_t pgid) KOVRA_REQUIRES(tasklist_lock)
{
    task_struct *group_leader = current->group_leader;
    task_struct *p = find_task_by_vpid(upid);
    if (!p)
        return -ESRCH;
    if (!thread_group_leader(p))
        return -EINVAL;
    if (same_thread_group(p->real_parent, group_leader)) {
        if (session_of(p) != session_of(group_leader))
            return -EPERM;
        if (!(p->flags & PF_FORKNOEXEC))
            return -EACCES;
    } else if (p != group_leader) {
        return -ESRCH;
    }
    if (p->signal->leader)
        return -EPERM;
    pid *pgrp = task_pid(p);
    if (pgid != upid) {
        pgrp = find_vpid(pgid);
        task_struct *g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
        if (!g || session_of(g) != session_of(group_leader))
            return -EPERM;
    }
    if (pgrp_of(p) != pgrp)
        change_pid(p, PIDTYPE_PGID, pgrp);
    return 0;
}

} // namespace

long __arm64_sys_setpgid(const pt_regs *regs)
{
    pid_t upid = static_cast<pid_t>(SC_ARG(regs, 0));
    pid_t pgid = static_cast<pid_t>(SC_ARG(regs, 1));
    if (!upid)
        upid = task_pid_vnr(current->group_leader);
    if (!pgid)
        pgid = upid;
    if (pgid < 0)
        return -EINVAL;
    rcu_read_guard rcu;
    write_lock(&tasklist_lock);
    const long ret = setpgid_locked(upid, pgid);
    write_unlock(&tasklist_lock);
    return ret;
}

namespace {

long get_group_id(pid_t upid, pid *(*which)(task_struct *))
{
    rcu_read_guard rcu;
    task_struct *p = upid ? find_task_by_vpid(upid) : current;
    if (!p)
        return -ESRCH;
    pid *grp = which(p);
    if (!grp)
        return -ESRCH;
    return pid_vnr(grp);
}

} // namespace

long __arm64_sys_getpgid(const pt_regs *regs)
{
    return get_group_id(static_cast<pid_t>(SC_ARG(regs, 0)), pgrp_of);
}

long __arm64_sys_getsid(const pt_regs *regs)
{
    return get_group_id(static_cast<pid_t>(SC_ARG(regs, 0)), session_of);
}

long ksys_setsid()
{
    task_struct *group_leader = current->group_leader;
    pid *sid = task_pid(group_leader);
    const pid_t session = pid_vnr(sid);
    long err = -EPERM;
    write_lock(&tasklist_lock);
    // A new session must not take the number of an existing process group,
    // or two sessions would share it.
    if (!group_leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
        group_leader->signal->leader = 1;
        if (session_of(group_leader) != sid)
            change_pid(group_leader, PIDTYPE_SID, sid);
        if (pgrp_of(group_leader) != sid)
            change_pid(group_leader, PIDTYPE_PGID, sid);
        err = session;
    }
    write_unlock(&tasklist_lock);
    if (err >= 0)
        proc_clear_tty(group_leader);
    return err;
}

long __arm64_sys_setsid(const pt_regs *) { return ksys_setsid(); }

long __arm64_sys_getcpu(const pt_regs *regs)
{
    const unsigned int cpu = raw_smp_processor_id();
    auto *cpup = reinterpret_cast<unsigned int __user *>(SC_ARG(regs, 0));
    auto *nodep = reinterpret_cast<unsigned int __user *>(SC_ARG(regs, 1));
    if (cpup && put_user(cpu, cpup))
        return -EFAULT;
    if (nodep && put_user(0u, nodep))
        return -EFAULT;
    return 0;
}
