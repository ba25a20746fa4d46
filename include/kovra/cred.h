// Who a task is: user and group ids, capability sets and supplementary
// groups. A published record never changes; a task that wants other ids
// prepares a private copy, edits it and commits it.
#pragma once

#include <kovra/atomic.h>
#include <kovra/rcupdate.h>
#include <kovra/types.h>

struct task_struct;

typedef unsigned int kuid_t;
typedef unsigned int kgid_t;
typedef u64 kernel_cap_t;

#define GLOBAL_ROOT_UID 0u
#define GLOBAL_ROOT_GID 0u
#define INVALID_UID 0xffffffffu
#define INVALID_GID 0xffffffffu

static inline bool uid_valid(kuid_t uid) { return uid != INVALID_UID; }
static inline bool gid_valid(kgid_t gid) { return gid != INVALID_GID; }

// Capability numbers used by the identity and limit rules.
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_IMMUTABLE 9
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_MKNOD 27
#define CAP_MAC_OVERRIDE 32
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP 40
#define CAP_VALID_MASK ((1ULL << (CAP_LAST_CAP + 1)) - 1)
// The capabilities that only decide file access: they follow fsuid.
#define CAP_FS_MASK                                                                                \
    ((1ULL << CAP_CHOWN) | (1ULL << CAP_DAC_OVERRIDE) | (1ULL << CAP_DAC_READ_SEARCH) |            \
     (1ULL << CAP_FOWNER) | (1ULL << CAP_FSETID) | (1ULL << CAP_IMMUTABLE) |                 \
     (1ULL << CAP_MKNOD) | (1ULL << CAP_MAC_OVERRIDE))

// Secure bits consulted by the id fix-ups.
#define SECBIT_NO_SETUID_FIXUP 0x4
#define SECBIT_KEEP_CAPS 0x10

// The sorted supplementary group list, shared between credentials.
struct group_info {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];
};
#define NGROUPS_MAX 65536

struct cred {
    atomic_long_t usage;
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
    unsigned int securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    kernel_cap_t cap_ambient;
    group_info *group_info;
    // Set while no RCU reader can see the record: it may go at once.
    int non_rcu;
    rcu_callback rcu;
};

extern cred init_cred;
extern group_info init_groups;

void cred_init();
cred *prepare_creds();
cred *prepare_exec_creds();
int commit_creds(cred *nw);
void abort_creds(cred *nw);
const cred *get_task_cred(task_struct *task);
void __put_cred(cred *c);
int copy_creds(task_struct *p, u64 clone_flags);
void exit_creds(task_struct *tsk);
int cred_fscmp(const cred *a, const cred *b);

static inline cred *get_new_cred(cred *c)
{
    atomic_long_inc(&c->usage);
    return c;
}
static inline const cred *get_cred(const cred *c)
{
    cred *nc = const_cast<cred *>(c);
    nc->non_rcu = 0;
    return get_new_cred(nc);
}
static inline void put_cred(const cred *c)
{
    cred *nc = const_cast<cred *>(c);
    if (atomic_long_dec_and_test(&nc->usage))
        __put_cred(nc);
}

// The caller's subjective credential and the ids it acts with.
const cred *current_cred();
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)

// Supplementary groups.
group_info *groups_alloc(int gidsetsize);
void groups_free(group_info *gi);
static inline group_info *get_group_info(group_info *gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
static inline void put_group_info(group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}
void groups_sort(group_info *gi);
void set_groups(cred *nw, group_info *gi);
int set_current_groups(group_info *gi);
bool groups_search(const group_info *gi, kgid_t grp);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool may_setgroups();

// Capability checks of the calling task (the initial user namespace is the
// only one).
bool capable(int cap);
bool ns_capable(void *ns, int cap);
bool ns_capable_setid(void *ns, int cap);
bool has_capability(task_struct *t, int cap);
// Whether c holds cap: the decision of the capability rules.
int cap_capable(const cred *c, int cap);
// The capability consequences of an id change (kind: 1 set id, 2 real and
// effective, 4 real, effective and saved, 8 file-system id).
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8
int cap_task_fix_setuid(cred *nw, const cred *old, int flags);
