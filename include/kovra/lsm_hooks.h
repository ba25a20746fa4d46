// The security-module registry: the module records, the per-hook lists the
// modules append their entries to, and the blob-size bookkeeping. Written
// only while booting; the dispatchers in security.h read it lock-free.
#pragma once

#include <kovra/cred.h>
#include <kovra/list.h>
#include <kovra/types.h>

struct bprm;
struct dentry;
struct file;
struct fs_context;
struct fs_parameter;
struct inode;
struct mm_struct;
struct task_struct;
struct timespec64;
struct timezone;
struct user_namespace;

// Every hook, in the fixed order of the list heads.
#define LSM_HOOK_NAMES(X)                                                                          \
    X(binder_set_context_mgr) X(binder_transaction) X(binder_transfer_binder)                    \
    X(binder_transfer_file) X(ptrace_access_check) X(ptrace_traceme) X(capget) X(capset)         \
    X(capable) X(quotactl) X(quota_on) X(syslog) X(settime) X(vm_enough_memory)                  \
    X(bprm_creds_for_exec) X(bprm_creds_from_file) X(bprm_check_security)                        \
    X(bprm_committing_creds) X(bprm_committed_creds) X(fs_context_submount) X(fs_context_dup)    \
    X(fs_context_parse_param) X(sb_alloc_security) X(sb_delete) X(sb_free_security)              \
    X(sb_free_mnt_opts) X(sb_eat_lsm_opts) X(sb_mnt_opts_compat) X(sb_remount) X(sb_kern_mount)  \
    X(sb_show_options) X(sb_statfs) X(sb_mount) X(sb_umount) X(sb_pivotroot) X(sb_set_mnt_opts)  \
    X(sb_clone_mnt_opts) X(move_mount) X(dentry_init_security) X(dentry_create_files_as)         \
    X(path_unlink) X(path_mkdir) X(path_rmdir) X(path_mknod) X(path_truncate) X(path_symlink)    \
    X(path_link) X(path_rename) X(path_chmod) X(path_chown) X(path_chroot) X(path_notify)        \
    X(inode_alloc_security) X(inode_free_security) X(inode_init_security)                        \
    X(inode_init_security_anon) X(inode_create) X(inode_link) X(inode_unlink) X(inode_symlink)   \
    X(inode_mkdir) X(inode_rmdir) X(inode_mknod) X(inode_rename) X(inode_readlink)               \
    X(inode_follow_link) X(inode_permission) X(inode_setattr) X(inode_getattr)                   \
    X(inode_setxattr) X(inode_post_setxattr) X(inode_getxattr) X(inode_listxattr)                \
    X(inode_removexattr) X(inode_need_killpriv) X(inode_killpriv) X(inode_getsecurity)           \
    X(inode_setsecurity) X(inode_listsecurity) X(inode_getsecid) X(inode_copy_up)                \
    X(inode_copy_up_xattr) X(kernfs_init_security) X(file_permission) X(file_alloc_security)     \
    X(file_free_security) X(file_ioctl) X(file_ioctl_compat) X(mmap_addr) X(mmap_file)           \
    X(file_mprotect) X(file_lock) X(file_fcntl) X(file_set_fowner) X(file_send_sigiotask)        \
    X(file_receive) X(file_open) X(task_alloc) X(task_free) X(cred_alloc_blank) X(cred_free)     \
    X(cred_prepare) X(cred_transfer) X(cred_getsecid) X(kernel_act_as)                           \
    X(kernel_create_files_as) X(kernel_module_request) X(kernel_load_data)                       \
    X(kernel_post_load_data) X(kernel_read_file) X(kernel_post_read_file) X(task_fix_setuid)     \
    X(task_fix_setgid) X(task_fix_setgroups) X(task_setpgid) X(task_getpgid) X(task_getsid)      \
    X(current_getsecid_subj) X(task_getsecid_obj) X(task_setnice) X(task_setioprio)              \
    X(task_getioprio) X(task_prlimit) X(task_setrlimit) X(task_setscheduler)                     \
    X(task_getscheduler) X(task_movememory) X(task_kill) X(task_prctl) X(task_to_inode)          \
    X(userns_create) X(ipc_permission) X(ipc_getsecid) X(msg_msg_alloc_security)                 \
    X(msg_msg_free_security) X(msg_queue_alloc_security) X(msg_queue_free_security)              \
    X(msg_queue_associate) X(msg_queue_msgctl) X(msg_queue_msgsnd) X(msg_queue_msgrcv)           \
    X(shm_alloc_security) X(shm_free_security) X(shm_associate) X(shm_shmctl) X(shm_shmat)       \
    X(sem_alloc_security) X(sem_free_security) X(sem_associate) X(sem_semctl) X(sem_semop)       \
    X(netlink_send) X(d_instantiate) X(getprocattr) X(setprocattr) X(ismaclabel)                 \
    X(secid_to_secctx) X(secctx_to_secid) X(release_secctx) X(inode_invalidate_secctx)           \
    X(inode_notifysecctx) X(inode_setsecctx) X(inode_getsecctx) X(unix_stream_connect)           \
    X(unix_may_send) X(socket_create) X(socket_post_create) X(socket_socketpair)                 \
    X(socket_bind) X(socket_connect) X(socket_listen) X(socket_accept) X(socket_sendmsg)         \
    X(socket_recvmsg) X(socket_getsockname) X(socket_getpeername) X(socket_getsockopt)           \
    X(socket_setsockopt) X(socket_shutdown) X(socket_sock_rcv_skb)                               \
    X(socket_getpeersec_stream) X(socket_getpeersec_dgram) X(sk_alloc_security)                  \
    X(sk_free_security) X(sk_clone_security) X(sk_getsecid) X(sock_graft)                        \
    X(inet_conn_request) X(inet_csk_clone) X(inet_conn_established) X(secmark_relabel_packet)    \
    X(secmark_refcount_inc) X(secmark_refcount_dec) X(req_classify_flow)                         \
    X(tun_dev_alloc_security) X(tun_dev_free_security) X(tun_dev_create)                         \
    X(tun_dev_attach_queue) X(tun_dev_attach) X(tun_dev_open) X(sctp_assoc_request)              \
    X(sctp_bind_connect) X(sctp_sk_clone) X(sctp_assoc_established)                              \
    X(xfrm_policy_alloc_security) X(xfrm_policy_clone_security) X(xfrm_policy_free_security)     \
    X(xfrm_policy_delete_security) X(xfrm_state_alloc) X(xfrm_state_alloc_acquire)               \
    X(xfrm_state_free_security) X(xfrm_state_delete_security) X(xfrm_policy_lookup)              \
    X(xfrm_state_pol_flow_match) X(xfrm_decode_session) X(key_alloc) X(key_free)                 \
    X(key_permission) X(key_getsecurity) X(audit_rule_init) X(audit_rule_known)                  \
    X(audit_rule_match) X(audit_rule_free) X(bpf) X(bpf_map) X(bpf_prog)                         \
    X(bpf_map_alloc_security) X(bpf_map_free_security) X(bpf_prog_alloc_security)                \
    X(bpf_prog_free_security) X(locked_down) X(perf_event_open) X(perf_event_alloc)              \
    X(perf_event_free) X(perf_event_read) X(perf_event_write) X(uring_override_creds)            \
    X(uring_sqpoll) X(uring_cmd)

enum lsm_hook_index : unsigned int {
#define LSM_HOOK_ENUM(name) LSM_HOOK_##name,
    LSM_HOOK_NAMES(LSM_HOOK_ENUM)
#undef LSM_HOOK_ENUM
    LSM_HOOK_COUNT
};
static_assert(LSM_HOOK_COUNT == 239);
static_assert(LSM_HOOK_capable == 8 && LSM_HOOK_bprm_creds_for_exec == 14);
static_assert(LSM_HOOK_file_permission == 83 && LSM_HOOK_task_alloc == 97);
static_assert(LSM_HOOK_uring_cmd == 238);

// The implementations a module may supply, by hook. Hooks with no caller in
// this kernel have no slot: nothing could reach them.
union security_list_options {
    int (*ptrace_access_check)(task_struct *child, unsigned int mode);
    int (*ptrace_traceme)(task_struct *parent);
    int (*capget)(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                  kernel_cap_t *permitted);
    int (*capset)(cred *nw, const cred *old, const kernel_cap_t *effective,
                  const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
    int (*capable)(const cred *c, user_namespace *ns, int cap, unsigned int opts);
    int (*settime)(const timespec64 *ts, const struct timezone *tz);
    int (*vm_enough_memory)(mm_struct *mm, long pages);
    int (*bprm_creds_for_exec)(bprm *bprm);
    int (*bprm_creds_from_file)(bprm *bprm, file *file);
    int (*bprm_check_security)(bprm *bprm);
    void (*bprm_committing_creds)(bprm *bprm);
    void (*bprm_committed_creds)(bprm *bprm);
    int (*fs_context_parse_param)(fs_context *fc, fs_parameter *param);
    int (*inode_permission)(inode *inode, int mask);
    int (*inode_need_killpriv)(dentry *dentry);
    int (*inode_killpriv)(dentry *dentry);
    int (*inode_getsecurity)(inode *inode, const char *name, void **buffer, bool alloc);
    int (*file_permission)(file *file, int mask);
    int (*mmap_addr)(unsigned long addr);
    int (*mmap_file)(file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
    int (*file_open)(file *file);
    int (*task_alloc)(task_struct *task, unsigned long clone_flags);
    void (*task_free)(task_struct *task);
    int (*task_fix_setuid)(cred *nw, const cred *old, int flags);
    int (*task_fix_setgid)(cred *nw, const cred *old, int flags);
    int (*task_setnice)(task_struct *p, int nice);
    int (*task_setioprio)(task_struct *p, int ioprio);
    int (*task_setscheduler)(task_struct *p);
    int (*task_prctl)(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                      unsigned long arg5);
    int (*getprocattr)(task_struct *p, const char *name, char **value);
    int (*setprocattr)(const char *name, void *value, size_t size);
};

// One hook implementation of one module, linked into its hook's list.
struct lsm_hook_entry {
    hlist_node list;
    hlist_head *head;
    security_list_options hook;
    const char *lsm;
};

extern hlist_head lsm_hook_heads[LSM_HOOK_COUNT];

#define LSM_HOOK_INIT(NAME, FN)                                                                    \
    lsm_hook_entry { {}, &lsm_hook_heads[LSM_HOOK_##NAME], {.NAME = FN}, nullptr }

void security_add_hooks(lsm_hook_entry *entries, int count, const char *lsm);

// Bytes each module keeps in the blob of each object kind; after boot, the
// module's offset into that blob.
struct lsm_blob_sizes {
    int lbs_cred;
    int lbs_file;
    int lbs_inode;
    int lbs_sock;
    int lbs_superblock;
    int lbs_ipc;
    int lbs_msg_msg;
    int lbs_task;
};

#define LSM_ORDER_FIRST (-1)
#define LSM_ORDER_MUTABLE 0
#define LSM_FLAG_LEGACY_MAJOR 0x1
#define LSM_FLAG_EXCLUSIVE 0x2

struct lsm_definition {
    const char *name;
    int order;
    unsigned long flags;
    int *enabled;
    int (*init)();
    lsm_blob_sizes *blobs;
};

// The module tables, in table order: the ordinary modules and those set up
// before the boot options are read.
extern lsm_definition lsm_modules[];
extern const size_t lsm_modules_count;
extern lsm_definition early_lsm_modules[];
extern const size_t early_lsm_modules_count;

// The blob totals of every enabled module.
extern lsm_blob_sizes blob_sizes;
// The enabled modules' names, comma separated (null before any registered).
extern char *lsm_names;

// Boot options: "lsm=", "security=" and "lsm.debug".
int choose_lsm_order(char *str);
int choose_major_lsm(char *str);
int enable_debug(char *str);

int lsm_append(const char *nw, char **result);
int early_security_init();
int security_init();

// The capability module.
int capability_init();
