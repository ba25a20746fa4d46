// Dispatch of the security hooks: each call walks its hook's list in
// registration order and combines the answers by the hook's rule.

#include <kovra/security.h>

#include <abi/mman.h>
#include <kovra/sched.h>
#include <kovra/string.h>

namespace {

// Lists are complete before they become reachable, so an acquire load of
// each link is all a reader needs.
lsm_hook_entry *first_entry(lsm_hook_index idx)
{
    hlist_node *n = __atomic_load_n(&lsm_hook_heads[idx].first, __ATOMIC_ACQUIRE);
    return n ? container_of(n, &lsm_hook_entry::list) : nullptr;
}

lsm_hook_entry *next_entry(lsm_hook_entry *e)
{
    hlist_node *n = __atomic_load_n(&e->list.next, __ATOMIC_ACQUIRE);
    return n ? container_of(n, &lsm_hook_entry::list) : nullptr;
}

// Every entry is called; nothing comes back.
template <auto Member, typename... Args> void call_void_hook(lsm_hook_index idx, Args... args)
{
    for (lsm_hook_entry *e = first_entry(idx); e; e = next_entry(e))
        (e->hook.*Member)(args...);
}

// The first refusal wins; an empty list gives the hook's default.
template <auto Member, typename... Args>
int call_int_hook(lsm_hook_index idx, int dflt, Args... args)
{
    lsm_hook_entry *e = first_entry(idx);
    if (!e)
        return dflt;
    for (; e; e = next_entry(e))
        if (const int rc = (e->hook.*Member)(args...))
            return rc;
    return 0;
}

// Only one module answers: the first that does not disclaim the request.
template <auto Member, typename... Args> int call_one_hook(lsm_hook_index idx, Args... args)
{
    for (lsm_hook_entry *e = first_entry(idx); e; e = next_entry(e)) {
        const int rc = (e->hook.*Member)(args...);
        if (rc != -EOPNOTSUPP)
            return rc;
    }
    return -EOPNOTSUPP;
}

} // namespace

int security_ptrace_access_check(task_struct *child, unsigned int mode)
{
    return call_int_hook<&security_list_options::ptrace_access_check>(LSM_HOOK_ptrace_access_check,
                                                                        0, child, mode);
}

int security_ptrace_traceme(task_struct *parent)
{
    return call_int_hook<&security_list_options::ptrace_traceme>(LSM_HOOK_ptrace_traceme, 0, parent);
}

int security_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted)
{
    return call_int_hook<&security_list_options::capget>(LSM_HOOK_capget, 0, target, effective,
                                                           inheritable, permitted);
}

int security_capset(cred *nw, const cred *old, const kernel_cap_t *effective,
                    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    return call_int_hook<&security_list_options::capset>(LSM_HOOK_capset, 0, nw, old, effective,
                                                           inheritable, permitted);
}

int security_capable(const cred *c, user_namespace *ns, int cap, unsigned int opts)
{
    return call_int_hook<&security_list_options::capable>(LSM_HOOK_capable, 0, c, ns, cap, opts);
}

int security_settime64(const timespec64 *ts, const struct timezone *tz)
{
    return call_int_hook<&security_list_options::settime>(LSM_HOOK_settime, 0, ts, tz);
}

// Every module must return a positive answer for the reserve to be granted.
bool security_vm_enough_memory_admin(mm_struct *mm, long pages)
{
    for (lsm_hook_entry *e = first_entry(LSM_HOOK_vm_enough_memory); e; e = next_entry(e))
        if (e->hook.vm_enough_memory(mm, pages) <= 0)
            return false;
    return true;
}

int security_bprm_creds_for_exec(bprm *bprm)
{
    return call_int_hook<&security_list_options::bprm_creds_for_exec>(LSM_HOOK_bprm_creds_for_exec,
                                                                        0, bprm);
}

int security_bprm_creds_from_file(bprm *bprm, file *file)
{
    return call_int_hook<&security_list_options::bprm_creds_from_file>(
        LSM_HOOK_bprm_creds_from_file, 0, bprm, file);
}

int security_bprm_check(bprm *bprm)
{
    return call_int_hook<&security_list_options::bprm_check_security>(LSM_HOOK_bprm_check_security,
                                                                        0, bprm);
}

void security_bprm_committing_creds(bprm *bprm)
{
    call_void_hook<&security_list_options::bprm_committing_creds>(LSM_HOOK_bprm_committing_creds,
                                                                    bprm);
}

void security_bprm_committed_creds(bprm *bprm)
{
    call_void_hook<&security_list_options::bprm_committed_creds>(LSM_HOOK_bprm_committed_creds,
                                                                   bprm);
}

// One module consuming a parameter is enough; any real error ends the walk.
int security_fs_context_parse_param(fs_context *fc, fs_parameter *param)
{
    int rc = -ENOPARAM;
    for (lsm_hook_entry *e = first_entry(LSM_HOOK_fs_context_parse_param); e; e = next_entry(e)) {
        const int trc = e->hook.fs_context_parse_param(fc, param);
        if (trc == 0)
            rc = 0;
        else if (trc != -ENOPARAM)
            return trc;
    }
    return rc;
}

int security_inode_permission(inode *inode, int mask)
{
    return call_int_hook<&security_list_options::inode_permission>(LSM_HOOK_inode_permission, 0,
                                                                     inode, mask);
}

int security_inode_need_killpriv(dentry *dentry)
{
    return call_int_hook<&security_list_options::inode_need_killpriv>(LSM_HOOK_inode_need_killpriv,
                                                                        0, dentry);
}

int security_inode_killpriv(dentry *dentry)
{
    return call_int_hook<&security_list_options::inode_killpriv>(LSM_HOOK_inode_killpriv, 0, dentry);
}

int security_inode_getsecurity(inode *inode, const char *name, void **buffer, bool alloc)
{
    return call_one_hook<&security_list_options::inode_getsecurity>(LSM_HOOK_inode_getsecurity,
                                                                      inode, name, buffer, alloc);
}

int security_file_permission(file *file, int mask)
{
    return call_int_hook<&security_list_options::file_permission>(LSM_HOOK_file_permission, 0, file,
                                                                    mask);
}

int security_mmap_addr(unsigned long addr)
{
    return call_int_hook<&security_list_options::mmap_addr>(LSM_HOOK_mmap_addr, 0, addr);
}

// A task whose personality makes readable mappings executable is judged on
// the protection it will really get. No mount forbids execution yet.
int security_mmap_file(file *file, unsigned long prot, unsigned long flags)
{
    constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
    unsigned long eff = prot;
    if ((prot & (PROT_READ | PROT_EXEC)) == PROT_READ && (current->personality & READ_IMPLIES_EXEC))
        eff |= PROT_EXEC;
    return call_int_hook<&security_list_options::mmap_file>(LSM_HOOK_mmap_file, 0, file, prot, eff,
                                                              flags);
}

int security_file_open(file *file)
{
    return call_int_hook<&security_list_options::file_open>(LSM_HOOK_file_open, 0, file);
}

int security_task_alloc(task_struct *task, unsigned long clone_flags)
{
    return call_int_hook<&security_list_options::task_alloc>(LSM_HOOK_task_alloc, 0, task,
                                                               clone_flags);
}

void security_task_free(task_struct *task)
{
    call_void_hook<&security_list_options::task_free>(LSM_HOOK_task_free, task);
}

int security_task_fix_setuid(cred *nw, const cred *old, int flags)
{
    return call_int_hook<&security_list_options::task_fix_setuid>(LSM_HOOK_task_fix_setuid, 0, nw,
                                                                    old, flags);
}

int security_task_fix_setgid(cred *nw, const cred *old, int flags)
{
    return call_int_hook<&security_list_options::task_fix_setgid>(LSM_HOOK_task_fix_setgid, 0, nw,
                                                                    old, flags);
}

int security_task_setnice(task_struct *p, int nice)
{
    return call_int_hook<&security_list_options::task_setnice>(LSM_HOOK_task_setnice, 0, p, nice);
}

int security_task_setioprio(task_struct *p, int ioprio)
{
    return call_int_hook<&security_list_options::task_setioprio>(LSM_HOOK_task_setioprio, 0, p,
                                                                   ioprio);
}

int security_task_setscheduler(task_struct *p)
{
    return call_int_hook<&security_list_options::task_setscheduler>(LSM_HOOK_task_setscheduler, 0, p);
}

// -ENOSYS means nobody handled the option, so the caller falls back to its
// own handling; a module that does not know it passes it on.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                        unsigned long arg5)
{
    int rc = -ENOSYS;
    for (lsm_hook_entry *e = first_entry(LSM_HOOK_task_prctl); e; e = next_entry(e)) {
        const int thisrc = e->hook.task_prctl(option, arg2, arg3, arg4, arg5);
        if (thisrc != -ENOSYS) {
            rc = thisrc;
            if (thisrc != 0)
                break;
        }
    }
    return rc;
}

int security_getprocattr(task_struct *p, const char *lsm, const char *name, char **value)
{
    for (lsm_hook_entry *e = first_entry(LSM_HOOK_getprocattr); e; e = next_entry(e))
        if (!lsm || strcmp(lsm, e->lsm) == 0)
            return e->hook.getprocattr(p, name, value);
    return -EINVAL;
}

int security_setprocattr(const char *lsm, const char *name, void *value, size_t size)
{
    for (lsm_hook_entry *e = first_entry(LSM_HOOK_setprocattr); e; e = next_entry(e))
        if (!lsm || strcmp(lsm, e->lsm) == 0)
            return e->hook.setprocattr(name, value, size);
    return -EINVAL;
}
