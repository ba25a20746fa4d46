// The engine shared by the tasks flavours of RCU: a flavour record with
// per-CPU callback queues, its grace-period thread, and the holdout list of
// the classic flavour's task scan.
#pragma once

#include <kovra/completion.h>
#include <kovra/list.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>
#include <kovra/workqueue.h>

#include "rcu_segcblist.h"

struct task_struct;
struct rcu_tasks;

// Grace-period states; their names are printed by the diagnostics.
enum {
    RTGS_INIT = 0,
    RTGS_WAIT_WAIT_CBS = 1,
    RTGS_WAIT_GP = 2,
    RTGS_PRE_WAIT_GP = 3,
    RTGS_SCAN_TASKLIST = 4,
    RTGS_POST_SCAN_TASKLIST = 5,
    RTGS_WAIT_SCAN_HOLDOUTS = 6,
    RTGS_SCAN_HOLDOUTS = 7,
    RTGS_POST_GP = 8,
    RTGS_WAIT_READERS = 9,
    RTGS_INVOKE_CBS = 10,
    RTGS_WAIT_CBS = 11,
};
const char *tasks_gp_state_getname(int state);

struct rcu_tasks_cpu_queue {
    rcu_segcblist cblist;
    raw_spinlock_t lock;
    unsigned long rtp_jiffies;
    unsigned long rtp_n_lock_retries;
    work_item rtp_work;
    rcu_callback barrier_q_head;
    list_head rtp_blkd_tasks;
    int cpu;
    rcu_tasks *rtpp;
};

typedef void (*rcu_tasks_gp_func_t)(rcu_tasks *rtp);
typedef void (*pregp_func_t)(list_head *hop);
typedef void (*pertask_func_t)(task_struct *t, list_head *hop);
typedef void (*postscan_func_t)(list_head *hop);
typedef void (*holdouts_func_t)(list_head *hop, bool ndrpt, bool *frptp);
typedef void (*postgp_func_t)(rcu_tasks *rtp);
typedef void (*call_rcu_func_t)(rcu_callback *rhp, void (*func)(rcu_callback *head));

struct rcu_tasks {
    task_struct *cbs_waiter; // the thread, while it sleeps for callbacks
    raw_spinlock_t cbs_gbl_lock;
    struct mutex tasks_gp_mutex;
    int gp_state;
    int gp_sleep;
    int init_fract;
    unsigned long gp_jiffies;
    unsigned long gp_start;
    unsigned long tasks_gp_seq;
    unsigned long n_ipis;
    unsigned long n_ipis_fails;
    task_struct *kthread_ptr;
    rcu_tasks_gp_func_t gp_func;
    pregp_func_t pregp_func;
    pertask_func_t pertask_func;
    postscan_func_t postscan_func;
    holdouts_func_t holdouts_func;
    postgp_func_t postgp_func;
    call_rcu_func_t call_func;
    rcu_tasks_cpu_queue *rtpcpu;
    int percpu_enqueue_shift;
    int percpu_enqueue_lim;
    int percpu_dequeue_lim;
    unsigned long percpu_dequeue_gpseq;
    struct mutex barrier_q_mutex;
    atomic_t barrier_q_count;
    completion barrier_q_completion;
    unsigned long barrier_q_seq;
    const char *name;
    const char *kname;
};

// Classic-flavour holdout bookkeeping (tasks_holdout.cpp).
bool rcu_tasks_wants_holdout(const task_struct *t, const task_struct *self);
void rcu_tasks_holdout_start(task_struct *t, list_head *hop);
bool rcu_tasks_holdout_done(const task_struct *t);
// Drops the finished tasks from the list; reports the others when asked.
// Returns the number left.
int check_all_holdout_tasks(list_head *hop, bool needreport, bool *firstreport);

// Tasks-trace flavour (tasks_trace.cpp, tasks_trace_reader.cpp).
extern rcu_tasks rcu_tasks_trace;
rcu_tasks_cpu_queue *rcu_tasks_trace_queue(int cpu);
void rcu_tasks_trace_pregp_step(list_head *hop);
void rcu_tasks_trace_postscan(list_head *hop);
void check_all_holdout_tasks_trace(list_head *hop, bool needreport, bool *firstreport);
void rcu_tasks_trace_postgp(rcu_tasks *rtp);
void exit_tasks_rcu_finish_trace(task_struct *t);
// The suffix of the flavour's diagnostics line, in a buffer of `n` bytes.
void rcu_tasks_trace_show_suffix(char *buf, size_t n);
