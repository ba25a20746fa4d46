// Sleepable RCU: independent domains whose readers may block. Readers touch
// only their own CPU's counters; an updater waits for its domain's readers.
#pragma once

#include <kovra/bug.h>
#include <kovra/completion.h>
#include <kovra/list.h>
#include <kovra/percpu-defs.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>
#include <kovra/hrtimer.h>
#include <kovra/workqueue.h>

#include "../../kernel/rcu/rcu_segcblist.h"

// Layouts of a domain: small (every request and callback through the boot
// CPU's record) or big (a combining tree funnels requests from every CPU),
// with the steps between them spread over grace periods.
enum srcu_size_state {
    SRCU_SIZE_SMALL = 0,
    SRCU_SIZE_ALLOC = 1,
    SRCU_SIZE_WAIT_BARRIER = 2,
    SRCU_SIZE_WAIT_CALL = 3,
    SRCU_SIZE_WAIT_CBS1 = 4,
    SRCU_SIZE_WAIT_CBS2 = 5,
    SRCU_SIZE_WAIT_CBS3 = 6,
    SRCU_SIZE_WAIT_CBS4 = 7,
    SRCU_SIZE_BIG = 8,
};

struct srcu_struct;

// A node of the big layout's combining tree.
struct srcu_combining_node {
    spinlock_t lock;
    // By grace-period counter modulo 4: the latest grace period callbacks
    // below wait for (2, phase bits only, means never set) ...
    unsigned long srcu_have_cbs[4];
    // ... and, at a leaf, which CPUs (by group mask) have such callbacks.
    unsigned long srcu_data_have_cbs[4];
    unsigned long srcu_gp_seq_needed_exp;
    srcu_combining_node *srcu_parent;
    int grplo;
    int grphi;
};

// Tree levels of a big domain, as many as the RCU tree may have, plus one.
#define SRCU_MAX_LEVELS 3

struct alignas(64) srcu_data {
    atomic_long_t srcu_lock_count[2];
    atomic_long_t srcu_unlock_count[2];
    alignas(64) spinlock_t lock;
    rcu_segcblist srcu_cblist;
    unsigned long srcu_gp_seq_needed;
    unsigned long srcu_gp_seq_needed_exp;
    bool srcu_cblist_invoking;
    hrtimer delay_work; // queues work after a delay
    work_item work;
    rcu_callback srcu_barrier_head;
    srcu_combining_node *mynode; // this CPU's leaf (big layout)
    unsigned long grpmask;       // this CPU's bit in its leaf's masks
    int cpu;
    srcu_struct *ssp;
};

struct srcu_struct {
    srcu_combining_node *node; // the tree, null while small
    srcu_combining_node *level[SRCU_MAX_LEVELS];
    int srcu_size_state;
    struct mutex srcu_cb_mutex;
    spinlock_t lock;
    struct mutex srcu_gp_mutex;
    unsigned int srcu_idx;
    unsigned long srcu_gp_seq;
    unsigned long srcu_gp_seq_needed;
    unsigned long srcu_gp_seq_needed_exp;
    unsigned long srcu_gp_start;
    unsigned long srcu_last_gp_end;
    unsigned long srcu_n_exp_nodelay;
    srcu_data *sda;
    bool sda_is_static;
    unsigned long srcu_barrier_seq;
    struct mutex srcu_barrier_mutex;
    completion srcu_barrier_completion;
    atomic_t srcu_barrier_cpu_cnt;
    unsigned long reschedule_jiffies;
    unsigned long reschedule_count;
    unsigned long srcu_size_jiffies;    // start of the contention interval
    unsigned long srcu_n_lock_retries;  // contention events in it
    // The delayed work: a timer that queues the work item. The timers
    // expire in hard interrupt context: nothing runs soft expiry yet.
    work_item work;
    hrtimer work_timer;
    list_head boot_entry; // on the list of domains waiting for srcu_init
};

void __srcu_static_init(srcu_struct *ssp);

// A build-time domain: its per-CPU records are static and it initialises
// itself on first use (the needed sequence holds "not yet").
#define __DEFINE_SRCU(name, qual)                                                             \
    qual DEFINE_PER_CPU(srcu_data, name##_srcu_data);                                            \
    qual srcu_struct name = {.srcu_gp_seq_needed = ~0UL, .sda = &name##_srcu_data,            \
                             .sda_is_static = true}
#define DEFINE_SRCU(name) __DEFINE_SRCU(name, )
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

int init_srcu_struct(srcu_struct *ssp);
void cleanup_srcu_struct(srcu_struct *ssp);

int __srcu_read_lock(srcu_struct *ssp);
void __srcu_read_unlock(srcu_struct *ssp, int idx);

static inline int srcu_read_lock(srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(srcu_struct *ssp, int idx)
{
    WARN_ON_ONCE(idx & ~0x1);
    __srcu_read_unlock(ssp, idx);
}

// Readers counted over every possible CPU (lock minus unlock, both indexes).
bool srcu_readers_active(srcu_struct *ssp);
unsigned long srcu_readers_lock_idx(srcu_struct *ssp, int idx);
unsigned long srcu_readers_unlock_idx(srcu_struct *ssp, int idx);

void call_srcu(srcu_struct *ssp, rcu_callback *rhp, void (*func)(rcu_callback *head));
void synchronize_srcu(srcu_struct *ssp);
void synchronize_srcu_expedited(srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(srcu_struct *ssp);
bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie);
void srcu_barrier(srcu_struct *ssp);
unsigned long srcu_batches_completed(srcu_struct *ssp);
void srcu_init();
