// Tree RCU: the global state, the combining tree of nodes inside it and the
// per-CPU records every part of the grace-period machinery works on.
#pragma once

#include "rcu.h"
#include "rcu_segcblist.h"

#include <kovra/completion.h>
#include <kovra/kthread.h>
#include <kovra/list.h>
#include <kovra/percpu-defs.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>
#include <kovra/swait.h>

// Records that are written from many CPUs keep to their own cache lines.
#define RCU_CACHE_LINE 64

// At most 256 CPUs: leaves of 16 CPUs under one root of fan-out 32.
#define RCU_MAX_CPUS 256
#define RCU_FANOUT 32
#define RCU_FANOUT_LEAF 16
#define RCU_MAX_LVLS 2
#define NUM_RCU_NODES 17

// Grace-period requests to the thread (`gp_flags`).
#define RCU_GPF_START 0x1
#define RCU_GPF_FORCE 0x2
#define RCU_GPF_OVERLOAD 0x4

// What the grace-period thread is doing (`gp_phase`).
enum : u16 {
    RCU_GP_IDLE = 0,
    RCU_GP_WAIT_GPS = 1,
    RCU_GP_DONE_GPS = 2,
    RCU_GP_ONOFF = 3,
    RCU_GP_INIT = 4,
    RCU_GP_WAIT_FQS = 5,
    RCU_GP_DOING_FQS = 6,
    RCU_GP_CLEANUP = 7,
    RCU_GP_CLEANED = 8,
};

// Core-thread states (`core_thread_status`).
#define RCU_KTHREAD_STOPPED 0
#define RCU_KTHREAD_RUNNING 1
#define RCU_KTHREAD_WAITING 2
#define RCU_KTHREAD_OFFCPU 3
#define RCU_KTHREAD_YIELDING 4

struct alignas(RCU_CACHE_LINE) rcu_node {
    raw_spinlock_t node_lock;
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    unsigned long completedqs;
    unsigned long qsmask;
    unsigned long rcu_gp_init_mask;
    unsigned long qsmaskinit;
    unsigned long qsmaskinitnext;
    unsigned long exp_qsmask;
    unsigned long exp_qsmaskinit;
    unsigned long exp_qsmaskinitnext;
    unsigned long overload_mask;
    unsigned long fully_online_mask;
    unsigned long parent_bit;
    int cpu_lo;
    int cpu_hi;
    u8 parent_slot;
    u8 level;
    bool offline_waits_readers;
    rcu_node *parent;
    list_head blkd_tasks;
    list_head *gp_tasks;
    list_head *exp_tasks;
    list_head *boost_tasks;
    unsigned long boost_due;
    alignas(RCU_CACHE_LINE) raw_spinlock_t force_lock;
};

struct rcu_cpu_data {
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    // Both pending flags in one word so that they can be tested together.
    union {
        struct {
            u8 qs_pending_normal;
            u8 qs_pending_exp;
        } b;
        u16 s;
    } qs_pending;
    bool core_wants_qs;
    bool ever_online;
    bool seq_wrapped;
    bool onlined;
    rcu_node *leaf;
    unsigned long leaf_bit;
    unsigned long gp_ticks;
    bool deferred_qs_work_state;

    rcu_segcblist callbacks;
    long qlen_at_force;
    unsigned long invoked_total;
    unsigned long force_count_snap;
    long batch_limit;

    int watch_snap;
    bool heavy_qs_wanted;
    bool qs_wanted_soon;
    bool tick_forced;

    unsigned long barrier_snap;
    rcu_callback barrier_callback;

    task_struct *core_thread;
    unsigned int core_thread_status;
    char core_has_work;
    unsigned long core_activity;

    unsigned long stall_probe_seq;
    unsigned long offline_seq;
    short offline_phase;
    unsigned long online_seq;
    short online_phase;
    unsigned long last_resched_kick;
    unsigned long last_tick;
    int cpu;
};

struct rcu_state {
    rcu_node nodes[NUM_RCU_NODES];
    rcu_node *level_first[RCU_MAX_LVLS + 1];
    int cpus_seen;
    int ncpus;
    unsigned long gp_seq;
    unsigned long gp_max;
    task_struct *gp_thread;
    swait_queue_head gp_wq;
    u16 gp_flags;
    u16 gp_phase;
    unsigned long gp_wake_time;
    unsigned long gp_wake_seq;
    unsigned long gp_seq_polled;
    unsigned long polled_snap;
    unsigned long polled_exp_snap;

    mutex barrier_serialize;
    atomic_t barrier_pending;
    completion barrier_done;
    unsigned long barrier_seq;
    raw_spinlock_t barrier_snap_lock;

    u8 overloaded;
    u8 overloaded_next;
    unsigned long fqs_due;
    unsigned long kick_due;
    unsigned long fqs_count;
    unsigned long gp_start;
    unsigned long gp_end_time;
    unsigned long gp_activity;
    unsigned long gp_req_activity;
    unsigned long stall_due;
    int stall_reset_scans;
    unsigned long resched_due;
    unsigned long fqs_count_at_start;
    const char *name;
    char abbreviation;
    alignas(RCU_CACHE_LINE) raw_spinlock_t offline_lock;
};

extern rcu_state rcu_state;
DECLARE_PER_CPU(rcu_cpu_data, rcu_data);

// The shape chosen at boot.
extern int rcu_num_lvls;
extern int rcu_node_count;
extern int nodes_per_level[RCU_MAX_LVLS];
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;

// Tunables, in jiffies unless said.
#define RCU_JIFFIES_UNSET (~0UL)
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;
extern int kthread_prio;
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern long qovld;
extern long qovld_calc;
extern int rcu_divisor;
#define DEFAULT_MAX_RCU_BLIMIT 10000

static inline rcu_node *rcu_get_root()
{
    return &rcu_state.nodes[0];
}

static inline bool rcu_is_leaf_node(const rcu_node *rnp)
{
    return rnp->level == rcu_num_lvls - 1;
}

static inline rcu_node *rcu_first_leaf_node()
{
    return rcu_state.level_first[rcu_num_lvls - 1];
}

#define rcu_for_each_node_breadth_first(rnp)                                                   \
    for (rcu_node *rnp = &rcu_state.nodes[0]; rnp < &rcu_state.nodes[rcu_node_count]; rnp++)

#define rcu_for_each_leaf_node(rnp)                                                            \
    for (rcu_node *rnp = rcu_first_leaf_node(); rnp < &rcu_state.nodes[rcu_node_count]; rnp++)

// CPUs of a leaf whose bit is set in `mask`.
#define for_each_leaf_node_cpu_mask(rnp, cpu, mask)                                            \
    for (int cpu = (rnp)->cpu_lo; cpu <= (rnp)->cpu_hi; cpu++)                                \
        if ((mask) & (1UL << (cpu - (rnp)->cpu_lo)))

static inline unsigned long leaf_cpu_bit(const rcu_node *rnp, int cpu)
{
    return 1UL << (cpu - rnp->cpu_lo);
}

static inline bool rcu_gp_in_progress()
{
    return rcu_seq_state(READ_ONCE(rcu_state.gp_seq)) != 0;
}

// Some task queued on the leaf still blocks the current grace period.
static inline bool rcu_preempt_blocked_readers_cgp(const rcu_node *rnp)
{
    return READ_ONCE(rnp->gp_tasks) != nullptr;
}

static inline bool rcu_preempt_has_tasks(const rcu_node *rnp)
{
    return !list_empty(&rnp->blkd_tasks);
}

// Node tree (tree_node.cpp).
void rcu_init_geometry();
void adjust_jiffies_till_sched_qs();
void rcu_init_one();
bool rcu_start_this_gp(rcu_node *leaf, rcu_cpu_data *rdp, unsigned long seq)
    KOVRA_REQUIRES(leaf->node_lock);
void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gp_seq, unsigned long flags)
    KOVRA_RELEASE(rnp->node_lock);
void rcu_report_qs_rsp(unsigned long flags) KOVRA_RELEASE(rcu_get_root()->node_lock);
void rcu_report_leaf_unblocked(rcu_node *rnp, unsigned long flags) KOVRA_RELEASE(rnp->node_lock);
void rcu_init_new_rnp(rcu_node *leaf);
void rcu_cleanup_dead_rnp(rcu_node *leaf);

// Grace-period thread and per-CPU processing (tree.cpp).
void rcu_gp_kthread_wake();
bool rcu_accelerate_cbs(rcu_node *rnp, rcu_cpu_data *rdp) KOVRA_REQUIRES(rnp->node_lock);
void rcu_accelerate_cbs_unlocked(rcu_node *rnp, rcu_cpu_data *rdp);
bool rcu_advance_cbs(rcu_node *rnp, rcu_cpu_data *rdp) KOVRA_REQUIRES(rnp->node_lock);
void rcu_disable_urgency_upon_qs(rcu_cpu_data *rdp);
void invoke_rcu_core();
bool __note_gp_changes(rcu_node *rnp, rcu_cpu_data *rdp) KOVRA_REQUIRES(rnp->node_lock);
void rcu_report_qs_rdp(rcu_cpu_data *rdp);
void check_cb_ovld_locked(rcu_cpu_data *rdp, rcu_node *rnp) KOVRA_REQUIRES(rnp->node_lock);
void rcu_spawn_core_kthreads();
void rcu_gpnum_ovf(rcu_node *rnp, rcu_cpu_data *rdp);

// Preemptible read side (tree_plugin.cpp).
void rcu_qs();
bool rcu_preempt_need_deferred_qs(task_struct *t);
void rcu_preempt_deferred_qs(task_struct *t);
void rcu_flavor_sched_clock_irq(int user);
void rcu_preempt_check_blocked_tasks(rcu_node *rnp);
void rcu_print_task_stall_list(rcu_node *rnp, int max);

// Update services (update.cpp).
extern bool rcu_threads_spawned;

// Extended quiescent states: the watching counter of a CPU. Bit 2 set means
// RCU watches the CPU; any change proves a pass through a quiescent state.
#define CT_RCU_WATCHING 0x4
int ct_rcu_watching_cpu(int cpu);
bool rcu_watching_this_cpu();
unsigned long rcu_jiffies_till_stall_check();

// Cross-CPU function calls: run `func` on `cpu` in interrupt context; non-zero
// when that CPU is not online.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);

// Update services (update.cpp).
bool rcu_gp_is_expedited();
