// The questions the kernel asks its security modules. Each security_* call
// walks the modules' entries for one hook in registration order; with none
// registered it gives the hook's default answer.
#pragma once

#include <kovra/errno.h>
#include <kovra/lsm_hooks.h>

// Options of a capability check.
#define CAP_OPT_NONE 0x0
#define CAP_OPT_NOAUDIT 0x2
#define CAP_OPT_INSETID 0x4

// Trace-access modes.
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10


int security_ptrace_access_check(task_struct *child, unsigned int mode);
int security_ptrace_traceme(task_struct *parent);
int security_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted);
int security_capset(cred *nw, const cred *old, const kernel_cap_t *effective,
                    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_capable(const cred *c, user_namespace *ns, int cap, unsigned int opts);
int security_settime64(const timespec64 *ts, const struct timezone *tz);
// Whether the modules grant the administrator reserve to a commit of pages.
bool security_vm_enough_memory_admin(mm_struct *mm, long pages);
int security_bprm_creds_for_exec(bprm *bprm);
int security_bprm_creds_from_file(bprm *bprm, file *file);
int security_bprm_check(bprm *bprm);
void security_bprm_committing_creds(bprm *bprm);
void security_bprm_committed_creds(bprm *bprm);
int security_fs_context_parse_param(fs_context *fc, fs_parameter *param);
int security_inode_permission(inode *inode, int mask);
int security_inode_need_killpriv(dentry *dentry);
int security_inode_killpriv(dentry *dentry);
int security_inode_getsecurity(inode *inode, const char *name, void **buffer, bool alloc);
int security_file_permission(file *file, int mask);
int security_mmap_addr(unsigned long addr);
int security_mmap_file(file *file, unsigned long prot, unsigned long flags);
int security_file_open(file *file);
int security_task_alloc(task_struct *task, unsigned long clone_flags);
void security_task_free(task_struct *task);
int security_task_fix_setuid(cred *nw, const cred *old, int flags);
int security_task_fix_setgid(cred *nw, const cred *old, int flags);
int security_task_setnice(task_struct *p, int nice);
int security_task_setioprio(task_struct *p, int ioprio);
int security_task_setscheduler(task_struct *p);
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                        unsigned long arg5);
int security_getprocattr(task_struct *p, const char *lsm, const char *name, char **value);
int security_setprocattr(const char *lsm, const char *name, void *value, size_t size);

// The capability rules (the "capability" module's hooks and helpers).
int cap_capable(const cred *c, user_namespace *ns, int cap, unsigned int opts);
int cap_settime(const timespec64 *ts, const struct timezone *tz);
int cap_ptrace_access_check(task_struct *child, unsigned int mode);
int cap_ptrace_traceme(task_struct *parent);
int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
int cap_capset(cred *nw, const cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_bprm_creds_from_file(bprm *bprm, file *file);
int cap_inode_need_killpriv(dentry *dentry);
int cap_inode_killpriv(dentry *dentry);
int cap_inode_getsecurity(inode *inode, const char *name, void **buffer, bool alloc);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
int cap_task_setscheduler(task_struct *p);
int cap_task_setioprio(task_struct *p, int ioprio);
int cap_task_setnice(task_struct *p, int nice);
int cap_vm_enough_memory(mm_struct *mm, long pages);

// The lowest address an unprivileged task may map, as written by the
// administrator (the mapping code's own limit is never below 32768).
extern unsigned long dac_mmap_min_addr;

// Capability numbers the capability rules name.
#define CAP_SETPCAP 8
#define CAP_SYS_RAWIO 17
#define CAP_SETFCAP 31

// Secure bits: each lock bit sits just above the bit it freezes.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECBIT_NOROOT (1u << SECURE_NOROOT)
#define SECBIT_KEEP_CAPS_LOCKED (1u << (SECURE_KEEP_CAPS + 1))
#define SECBIT_NO_CAP_AMBIENT_RAISE (1u << SECURE_NO_CAP_AMBIENT_RAISE)
#define SECURE_ALL_BITS 0x55u
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)

// Capability prctl options.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

// Why an exec may not gain privileges.
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_NO_NEW_PRIVS 4

// Personality bits an exec that gains privileges clears.
#define PER_CLEAR_ON_SETID 0x740000u
