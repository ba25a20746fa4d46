// The "capability" module: which capability a credential holds, how the sets
// change across exec, capset and the capability prctl options, and which
// tasks may trace or re-prioritise which. There is one user namespace, so a
// credential holds a capability exactly when it is in its effective set.
// Files carry no extended attributes, so no file has file capabilities.

#include <kovra/security.h>

#include <kovra/binfmts.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/string.h>

unsigned long dac_mmap_min_addr = 4096;

namespace {

constexpr kernel_cap_t cap_bit(int cap) { return 1ULL << cap; }
constexpr bool cap_subset(kernel_cap_t a, kernel_cap_t b) { return (a & ~b) == 0; }
constexpr bool cap_valid(unsigned long cap) { return cap <= CAP_LAST_CAP; }

constexpr bool is_root(kuid_t uid) { return uid == GLOBAL_ROOT_UID; }

bool has_cap(const cred *c, int cap, unsigned int opts = CAP_OPT_NONE)
{
    return cap_capable(c, nullptr, cap, opts) == 0;
}

bool issecure(unsigned int bit)
{
    return current_cred()->securebits & (1u << bit);
}

// Another task's credential, pinned for the caller.
struct task_cred_ref {
    const cred *c;
    explicit task_cred_ref(task_struct *t) : c(get_task_cred(t)) {}
    ~task_cred_ref() { put_cred(c); }
    task_cred_ref(const task_cred_ref &) = delete;
    task_cred_ref &operator=(const task_cred_ref &) = delete;
};

// A task may re-prioritise another that holds no capability it lacks.
int cap_safe_nice(task_struct *p)
{
    task_cred_ref target(p);
    if (!cap_subset(target.c->cap_permitted, current_cred()->cap_permitted) &&
        !has_cap(current_cred(), CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

// Every prctl change is made on a fresh copy and committed whole.
template <typename Fn> int change_creds(Fn fn)
{
    cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    fn(nw);
    return commit_creds(nw);
}

int cap_prctl_drop(unsigned long cap)
{
    if (!has_cap(current_cred(), CAP_SETPCAP))
        return -EPERM;
    if (!cap_valid(cap))
        return -EINVAL;
    return change_creds([cap](cred *nw) { nw->cap_bset &= ~cap_bit(static_cast<int>(cap)); });
}

int cap_prctl_securebits(unsigned long bits)
{
    const unsigned int old = current_cred()->securebits;
    if ((((old & SECURE_ALL_LOCKS) >> 1) & (old ^ bits)) || (old & SECURE_ALL_LOCKS & ~bits) ||
        (bits & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) || !has_cap(current_cred(), CAP_SETPCAP))
        return -EPERM;
    return change_creds([bits](cred *nw) { nw->securebits = static_cast<unsigned int>(bits); });
}

int cap_prctl_keepcaps(unsigned long arg)
{
    if (arg > 1)
        return -EINVAL;
    if (issecure(SECURE_KEEP_CAPS + 1))
        return -EPERM;
    return change_creds([arg](cred *nw) {
        if (arg)
            nw->securebits |= SECBIT_KEEP_CAPS;
        else
            nw->securebits &= ~SECBIT_KEEP_CAPS;
    });
}

int cap_prctl_ambient(unsigned long op, unsigned long cap, unsigned long a4, unsigned long a5)
{
    if (op == PR_CAP_AMBIENT_CLEAR_ALL) {
        if (cap || a4 || a5)
            return -EINVAL;
        return change_creds([](cred *nw) { nw->cap_ambient = 0; });
    }
    if (a4 || a5 || !cap_valid(cap))
        return -EINVAL;
    const kernel_cap_t bit = cap_bit(static_cast<int>(cap));
    const cred *c = current_cred();
    switch (op) {
    case PR_CAP_AMBIENT_IS_SET:
        return (c->cap_ambient & bit) ? 1 : 0;
    case PR_CAP_AMBIENT_RAISE:
        if (!(c->cap_permitted & bit) || !(c->cap_inheritable & bit) ||
            issecure(SECURE_NO_CAP_AMBIENT_RAISE))
            return -EPERM;
        return change_creds([bit](cred *nw) { nw->cap_ambient |= bit; });
    case PR_CAP_AMBIENT_LOWER:
        return change_creds([bit](cred *nw) { nw->cap_ambient &= ~bit; });
    default:
        return -EINVAL;
    }
}

// Full privileges granted to root by exec (no file capabilities exist).
void handle_privileged_root(cred *nw, bool *effective, const cred *old)
{
    if (issecure(SECURE_NOROOT))
        return;
    if (is_root(nw->euid) || is_root(nw->uid))
        nw->cap_permitted = old->cap_bset | old->cap_inheritable;
    if (is_root(nw->euid))
        *effective = true;
}

bool nonroot_raised_pe(const cred *nw, bool effective)
{
    return !is_root(nw->uid) && (effective || !cap_subset(nw->cap_permitted, nw->cap_ambient));
}

} // namespace

int cap_capable(const cred *c, user_namespace *, int cap, unsigned int)
{
    return (c->cap_effective & cap_bit(cap)) ? 0 : -EPERM;
}

int cap_capable(const cred *c, int cap)
{
    return cap_capable(c, nullptr, cap, CAP_OPT_NONE);
}

int cap_settime(const timespec64 *, const struct timezone *)
{
    return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_ptrace_access_check(task_struct *child, unsigned int mode)
{
    const cred *caller = current_cred();
    const kernel_cap_t caller_caps =
        (mode & PTRACE_MODE_FSCREDS) ? caller->cap_effective : caller->cap_permitted;
    task_cred_ref target(child);
    if (cap_subset(target.c->cap_permitted, caller_caps))
        return 0;
    return has_cap(caller, CAP_SYS_PTRACE,
                   (mode & PTRACE_MODE_NOAUDIT) ? CAP_OPT_NOAUDIT : CAP_OPT_NONE)
               ? 0
               : -EPERM;
}

int cap_ptrace_traceme(task_struct *parent)
{
    task_cred_ref tracer(parent);
    if (cap_subset(current_cred()->cap_permitted, tracer.c->cap_permitted))
        return 0;
    return has_cap(tracer.c, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    task_cred_ref c(target);
    *effective = c.c->cap_effective;
    *inheritable = c.c->cap_inheritable;
    *permitted = c.c->cap_permitted;
    return 0;
}

int cap_capset(cred *nw, const cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    if (!has_cap(current_cred(), CAP_SETPCAP) &&
        !cap_subset(*inheritable, old->cap_inheritable | old->cap_permitted))
        return -EPERM;
    if (!cap_subset(*inheritable, old->cap_inheritable | old->cap_bset))
        return -EPERM;
    if (!cap_subset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_subset(*effective, *permitted))
        return -EPERM;
    nw->cap_effective = *effective;
    nw->cap_inheritable = *inheritable;
    nw->cap_permitted = *permitted;
    nw->cap_ambient &= *permitted & *inheritable;
    return 0;
}

int cap_bprm_creds_from_file(bprm *bprm, file *)
{
    const cred *old = current_cred();
    cred *nw = bprm->new_cred;
    bool effective = false;

    // No file carries capabilities: the permitted set starts empty.
    nw->cap_permitted = 0;
    handle_privileged_root(nw, &effective, old);

    if (!cap_subset(nw->cap_permitted, old->cap_permitted))
        bprm->personality_clear |= PER_CLEAR_ON_SETID;

    const bool is_setid = nw->euid != old->uid || nw->egid != old->gid;
    const bool gained = !cap_subset(nw->cap_permitted, old->cap_permitted);
    if ((is_setid || gained) && (bprm->unsafe_mask & ~LSM_UNSAFE_PTRACE)) {
        if (!has_cap(old, CAP_SETUID) || (bprm->unsafe_mask & LSM_UNSAFE_NO_NEW_PRIVS)) {
            nw->euid = nw->uid;
            nw->egid = nw->gid;
        }
        nw->cap_permitted &= old->cap_permitted;
    }

    nw->suid = nw->fsuid = nw->euid;
    nw->sgid = nw->fsgid = nw->egid;

    if (is_setid)
        nw->cap_ambient = 0;
    nw->cap_permitted |= nw->cap_ambient;
    nw->cap_effective = effective ? nw->cap_permitted : nw->cap_ambient;

    nw->securebits &= ~SECBIT_KEEP_CAPS;
    if (is_setid || nonroot_raised_pe(nw, effective))
        bprm->secure_exec = 1;
    return 0;
}

// No extended attributes exist: no inode holds "security.capability".
int cap_inode_need_killpriv(dentry *)
{
    return 0;
}

int cap_inode_killpriv(dentry *)
{
    return 0;
}

int cap_inode_getsecurity(inode *, const char *name, void **, bool)
{
    if (strcmp(name, "capability") != 0)
        return -EOPNOTSUPP;
    return -ENODATA;
}

int cap_mmap_addr(unsigned long addr)
{
    if (addr >= dac_mmap_min_addr)
        return 0;
    if (!has_cap(current_cred(), CAP_SYS_RAWIO))
        return -EPERM;
    current->flags |= PF_SUPERPRIV;
    return 0;
}

int cap_mmap_file(file *, unsigned long, unsigned long, unsigned long)
{
    return 0;
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5)
{
    switch (option) {
    case PR_CAPBSET_READ:
        if (!cap_valid(arg2))
            return -EINVAL;
        return (current_cred()->cap_bset & cap_bit(static_cast<int>(arg2))) ? 1 : 0;
    case PR_CAPBSET_DROP:
        return cap_prctl_drop(arg2);
    case PR_SET_SECUREBITS:
        return cap_prctl_securebits(arg2);
    case PR_GET_SECUREBITS:
        return static_cast<int>(current_cred()->securebits);
    case PR_GET_KEEPCAPS:
        return issecure(SECURE_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        return cap_prctl_keepcaps(arg2);
    case PR_CAP_AMBIENT:
        return cap_prctl_ambient(arg2, arg3, arg4, arg5);
    default:
        return -ENOSYS;
    }
}

int cap_task_setscheduler(task_struct *p)
{
    return cap_safe_nice(p);
}

int cap_task_setioprio(task_struct *p, int)
{
    return cap_safe_nice(p);
}

int cap_task_setnice(task_struct *p, int)
{
    return cap_safe_nice(p);
}

// Only the administrator may dip into the memory kept back for it.
int cap_vm_enough_memory(mm_struct *, long)
{
    return has_cap(current_cred(), CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) ? 1 : 0;
}

namespace {

lsm_hook_entry capability_hooks[] = {
    LSM_HOOK_INIT(capable, cap_capable),
    LSM_HOOK_INIT(settime, cap_settime),
    LSM_HOOK_INIT(ptrace_access_check, cap_ptrace_access_check),
    LSM_HOOK_INIT(ptrace_traceme, cap_ptrace_traceme),
    LSM_HOOK_INIT(capget, cap_capget),
    LSM_HOOK_INIT(capset, cap_capset),
    LSM_HOOK_INIT(bprm_creds_from_file, cap_bprm_creds_from_file),
    LSM_HOOK_INIT(inode_need_killpriv, cap_inode_need_killpriv),
    LSM_HOOK_INIT(inode_killpriv, cap_inode_killpriv),
    LSM_HOOK_INIT(inode_getsecurity, cap_inode_getsecurity),
    LSM_HOOK_INIT(mmap_addr, cap_mmap_addr),
    LSM_HOOK_INIT(mmap_file, cap_mmap_file),
    LSM_HOOK_INIT(task_fix_setuid, cap_task_fix_setuid),
    LSM_HOOK_INIT(task_prctl, cap_task_prctl),
    LSM_HOOK_INIT(task_setscheduler, cap_task_setscheduler),
    LSM_HOOK_INIT(task_setioprio, cap_task_setioprio),
    LSM_HOOK_INIT(task_setnice, cap_task_setnice),
    LSM_HOOK_INIT(vm_enough_memory, cap_vm_enough_memory),
};
static_assert(sizeof(capability_hooks) / sizeof(capability_hooks[0]) == 18);

} // namespace

int capability_init()
{
    security_add_hooks(capability_hooks, 18, "capability");
    return 0;
}
