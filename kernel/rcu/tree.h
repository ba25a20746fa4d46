// Tree RCU: the global state, the combining tree of nodes inside it and the
// per-CPU records every part of the grace-period machinery works on.
#pragma once

#include "rcu.h"
#include "rcu_segcblist.h"

#include <kovra/completion.h>
#include <kovra/jiffies.h>
#include <kovra/kthread.h>
#include <kovra/list.h>
#include <kovra/percpu-defs.h>
#include <kovra/rtmutex.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>
#include <kovra/swait.h>
#include <kovra/timer.h>
#include <kovra/workqueue.h>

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

// A leaf scan handed to a worker, with the grace period it serves.
struct rcu_exp_work {
    unsigned long rew_s;
    work_item rew_work;
};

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
    task_struct *boost_thread;
    rt_mutex boost_lock;
    mutex boost_kthread_mutex;
    unsigned int boost_thread_status;
    unsigned long n_boosts;

    // Expedited grace periods: the funnel of requests and the sleepers of
    // four consecutive expedited grace periods.
    unsigned long exp_seq_requested;
    bool exp_work_queued;
    rcu_exp_work exp_work;
    swait_queue_head exp_wq[4];
    // Offload group threads waiting for a grace period to end here.
    swait_queue_head nocb_gp_wq[2];
    alignas(RCU_CACHE_LINE) raw_spinlock_t force_lock;
    alignas(RCU_CACHE_LINE) raw_spinlock_t exp_req_lock;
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
    bool stall_probe_pending;
    int exp_watch_snap;
    unsigned long offline_seq;
    short offline_phase;
    unsigned long online_seq;
    short online_phase;
    unsigned long last_resched_kick;
    unsigned long last_tick;
    int cpu;

    // Callback offloading: this CPU's list is advanced by its group's
    // "rcuog" thread and invoked by its own "rcuo" thread.
    raw_spinlock_t offload_lock;
    raw_spinlock_t gp_thread_lock;
    bool gp_thread_asleep;
    bool cb_thread_asleep;
    bool gp_needs_gp;
    int deferred_wake_level;
    unsigned long gp_wait_seq;
    unsigned long gp_loops;
    swait_queue_head nocb_gp_wq;
    swait_queue_head nocb_cb_wq;
    task_struct *offload_gp_thread;
    task_struct *offload_cb_thread;
    rcu_cpu_data *group_leader;
    rcu_cpu_data *group_members;
    rcu_cpu_data *group_link;
    mutex nocb_gp_kthread_mutex;
    wheel_timer deferred_wake_timer;
    // Floods of call_rcu on an offloaded CPU go to the bypass list, which
    // takes only its own lock; the list's count already includes them.
    raw_spinlock_t bypass_lock;
    rcu_cblist bypass;
    unsigned long bypass_first_time;
    unsigned long direct_enqueue_time;
    int direct_enqueue_count;
    unsigned long last_advance_time;
    bool gp_saw_bypass;
    // Run-time switching: the switching task waits here for the threads'
    // acknowledgement; a leader's `toggling` names the member to re-link.
    swait_queue_head nocb_state_wq;
    rcu_cpu_data *toggling;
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

    bool offload_configured;

    unsigned long exp_seq;
    int exp_cpus_seen_snap;
    mutex exp_serialize;
    mutex exp_wake_serialize;
    swait_queue_head expedited_wq;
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
extern int rcu_normal;
extern int rcu_expedited;
bool rcu_gp_is_normal();
bool rcu_inkernel_boot_has_ended();
void rcupdate_announce_bootup_oddness();

// Stall warnings (tree_stall.cpp).
#define CONFIG_RCU_CPU_STALL_TIMEOUT 21
#define RCU_STALL_MIN_SECONDS 3
#define RCU_STALL_MAX_SECONDS 300
#define RCU_STALL_SUPPRESS_PANIC 1
#define RCU_STALL_SUPPRESS_SYSRQ 2
// How long without running before a thread counts as starved.
#define RCU_STALL_STARVED_JIFFIES (2 * HZ)
#define RCU_STALL_MIGHT_DIV 8
#define RCU_STALL_MIGHT_MIN (2 * HZ)
#define RCU_STALL_MAX_TASKS 8
#define RCU_STALL_OTHER_DELAY 2
// A claimed report pushes the due time out of reach while it prints.
#define RCU_STALL_CLAIM_AHEAD (~0UL >> 1)
// The stall timeout in seconds, as used and as the parameter reads back.
static inline int rcu_stall_timeout_clamp(int seconds)
{
    return seconds < RCU_STALL_MIN_SECONDS   ? RCU_STALL_MIN_SECONDS
           : seconds > RCU_STALL_MAX_SECONDS ? RCU_STALL_MAX_SECONDS
                                             : seconds;
}

// The expedited stall timeout in jiffies, from its own parameter (ms, 0 to
// follow the normal timeout of `normal_jiffies`), rounded up and kept to
// 2..21 s; `*ms_used` is what it amounts to in milliseconds, and differs
// from `*ms_asked` when the parameter should be written back.
static inline unsigned long rcu_exp_stall_jiffies(int exp_ms, unsigned long normal_jiffies,
                                                  unsigned long *ms_asked, unsigned long *ms_used)
{
    *ms_asked = exp_ms > 0 ? static_cast<unsigned long>(exp_ms) : normal_jiffies * 1000 / HZ;
    unsigned long j = (*ms_asked * HZ + 999) / 1000;
    if (j < 2)
        j = 2;
    else if (j > 21UL * HZ)
        j = 21UL * HZ;
    *ms_used = j * 1000 / HZ;
    return j;
}

extern int rcu_cpu_stall_timeout;
extern int rcu_exp_cpu_stall_timeout;
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_suppress_at_boot;
extern int sysctl_panic_on_rcu_stall;
extern int sysctl_max_rcu_stall_to_panic;
extern bool rcu_kick_kthreads;
unsigned long rcu_exp_jiffies_till_stall_check();
bool rcu_stall_is_suppressed();
void check_cpu_stall(rcu_cpu_data *rdp);
void rcu_cpu_stall_reset();
void rcu_sysrq_start();
void rcu_sysrq_end();
void rcu_panic();
bool rcu_gp_might_be_stalled();
bool rcu_check_boost_fail(unsigned long gp_state, int *cpup);
void dump_blkd_tasks(rcu_node *rnp, int ncheck);
void show_rcu_gp_kthreads();
void rcu_fwd_progress_check(unsigned long j);
void rcu_print_exp_stall(unsigned long jiffies_start);

// Waiting for grace periods (tree_sync.cpp).
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);
void synchronize_rcu_normal();

// Priority boosting (tree_boost.cpp).
void rcu_initiate_boost(rcu_node *rnp, unsigned long flags) KOVRA_RELEASE(rnp->node_lock);
void rcu_spawn_one_boost_kthread(rcu_node *rnp);
void rcu_boost_init_node(rcu_node *rnp);
void rcu_boost_release(rcu_node *rnp);
bool rcu_boost_owned_by(rcu_node *rnp, task_struct *t) KOVRA_REQUIRES(rnp->node_lock);

// Callback offloading (tree_nocb.cpp).
#define RCU_NOCB_WAKE_NOT 0
#define RCU_NOCB_WAKE_BYPASS 1
#define RCU_NOCB_WAKE 2
#define RCU_NOCB_WAKE_FORCE 3
extern bool rcu_nocb_poll;
extern int rcu_nocb_gp_stride;
void rcu_init_nohz();
void rcu_nocb_init_cpu(rcu_cpu_data *rdp);
void rcu_spawn_cpu_nocb_kthread(int cpu);
bool rcu_nocb_enqueue(rcu_cpu_data *rdp, rcu_callback *rhp, unsigned long flags);
void rcu_nocb_barrier_kick(rcu_cpu_data *rdp);
void rcu_nocb_gp_cleanup(rcu_node *rnp);
bool rcu_nocb_cpu_is_offloaded(int cpu);
unsigned long rcu_nocb_invoked_total();
void show_rcu_nocb_state(rcu_cpu_data *rdp);
void rcu_nocb_flush_deferred_wakeup();
void rcu_irq_work_resched();
// Move the bypass into the list (interrupts off, offload lock held when the
// list is offloaded); false only when `rhp` was to ride along on an empty
// bypass.
bool rcu_nocb_flush_bypass(rcu_cpu_data *rdp, rcu_callback *rhp, unsigned long j);
// The offload lock, taken only while the list needs it.
unsigned long rcu_nocb_lock_irqsave(rcu_cpu_data *rdp);
void rcu_nocb_unlock_irqrestore(rcu_cpu_data *rdp, unsigned long flags);
int rcu_nocb_cpu_offload(int cpu);
int rcu_nocb_cpu_deoffload(int cpu);
extern int nocb_nobypass_lim_per_jiffy;

// CPUs per offload group by default: about the square root of the count.
static inline int rcu_nocb_default_stride(unsigned int ncpus)
{
    unsigned int root = 1;
    while ((root + 1) * (root + 1) <= ncpus)
        root++;
    return static_cast<int>(ncpus / root);
}

// Expedited grace periods (tree_exp.cpp).
void rcu_exp_init();
void rcu_exp_handler(void *unused);
void rcu_report_exp_rdp(rcu_cpu_data *rdp);
void rcu_exp_report_leaf_tasks_done(rcu_node *rnp, unsigned long flags) KOVRA_RELEASE(rnp->node_lock);
extern workqueue *rcu_gp_wq;
extern workqueue *rcu_par_gp_wq;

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

// Sleep in the idle state on a simple wait queue until `cond` holds or the
// timeout (in jiffies, MAX_SCHEDULE_TIMEOUT for none) runs out.
template <typename Cond>
void rcu_swait_idle_exclusive(swait_queue_head *q, long timeout, Cond cond)
{
    swait_entry w;
    init_swait_entry(&w);
    for (;;) {
        prepare_to_swait_exclusive(q, &w, TASK_IDLE);
        if (cond())
            break;
        if (timeout == MAX_SCHEDULE_TIMEOUT) {
            schedule();
        } else {
            timeout = schedule_timeout(timeout);
            if (!timeout)
                break;
        }
    }
    finish_swait(q, &w);
}
