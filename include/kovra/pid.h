// Process identifiers: a pid object carries one number per pid-namespace
// level and lists the tasks that use it as thread, group, process-group or
// session id.
#pragma once

#include <kovra/idr.h>
#include <kovra/list.h>
#include <kovra/rcupdate.h>
#include <kovra/refcount.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>
#include <kovra/wait.h>

typedef int pid_t;

struct kmem_cache;
struct task_struct;

enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT (4 * 1024 * 1024)
#define RESERVED_PIDS 300
#define MAX_PID_NS_LEVEL 32
// Bit of pid_allocated that says the namespace still admits new tasks.
#define PIDNS_ADDING 0x80000000u

struct pid_namespace {
    struct idr idr;
    rcu_callback rcu;
    unsigned int pid_allocated;
    task_struct *child_reaper;
    kmem_cache *pid_cachep;
    unsigned int level;
    pid_namespace *parent;
    int reboot;
};

struct upid {
    int nr;
    pid_namespace *ns;
};

struct pid {
    refcount_t count;
    unsigned int level;
    spinlock_t lock;
    hlist_head tasks[PIDTYPE_MAX];
    hlist_head inodes;
    waitqueue_head wait_pidfd;
    rcu_callback rcu;
    // One entry per level; objects of deeper namespaces are longer.
    upid numbers[1];
};

extern pid_namespace init_pid_ns;
extern pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;

// The task-list lock: parent links, children lists, exit states and pid
// attachments change under it held for writing.
extern rwlock_t tasklist_lock;

pid *alloc_pid(pid_namespace *ns, const int *set_tid, size_t set_tid_size);
void free_pid(pid *pid);
void put_pid(pid *pid);
void disable_pid_allocation(pid_namespace *ns);

static inline pid *get_pid(pid *pid)
{
    if (pid)
        refcount_inc(&pid->count);
    return pid;
}

int pid_nr_ns(pid *pid, pid_namespace *ns);
int pid_vnr(pid *pid);
static inline int pid_nr(pid *pid)
{
    return pid ? pid->numbers[0].nr : 0;
}
static inline pid_namespace *ns_of_pid(pid *pid)
{
    return pid ? pid->numbers[pid->level].ns : nullptr;
}

// The first process of a namespace reaps its orphans.
static inline bool is_child_reaper(pid *pid)
{
    return pid->numbers[pid->level].nr == 1;
}

pid_namespace *task_active_pid_ns(task_struct *tsk);
int __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns);

pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
pid *find_get_pid(int nr);
pid *find_ge_pid(int nr, pid_namespace *ns);

task_struct *pid_task(pid *pid, enum pid_type type);
task_struct *get_pid_task(pid *pid, enum pid_type type);
pid *get_task_pid(task_struct *task, enum pid_type type);
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
task_struct *find_task_by_vpid(int nr);
task_struct *find_get_task_by_vpid(int nr);

void attach_pid(task_struct *task, enum pid_type type);
void detach_pid(task_struct *task, enum pid_type type);
void change_pid(task_struct *task, enum pid_type type, pid *pid);
void transfer_pid(task_struct *old, task_struct *nw, enum pid_type type);

void pid_idr_init();
