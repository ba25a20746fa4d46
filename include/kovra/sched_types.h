// Scheduling records embedded in every task: the per-class entities, the
// run-delay statistics, the wake-up links.
#pragma once

#include <kovra/list.h>
#include <kovra/llist.h>
#include <kovra/rbtree.h>
#include <kovra/types.h>

struct cfs_rq;
struct mm_struct;
struct rq;
struct sched_policy_class;
struct task_group;
struct task_struct;

// A load weight scaled by 1024 with its cached 32-bit inverse (0 = not yet
// computed).
struct load_weight {
    u64 weight;
    u32 inverse_weight;
};

struct util_est {
    unsigned int enqueued;
    unsigned int ewma;
};

// Decaying load, runnable and utilisation averages of an entity or queue.
struct pelt_avg {
    u64 last_update_time;
    u64 load_sum;
    u64 runnable_sum;
    u32 util_sum;
    u32 period_part;
    unsigned long load_avg;
    unsigned long runnable_avg;
    unsigned long util_avg;
    util_est util_est;
};

// A fair-class entity: a task, or a group's stand-in on its parent's queue.
struct runnable_entity {
    load_weight load;
    rbtree_node timeline_node;
    list_head task_link;
    u32 on_rq;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 vruntime;
    u64 prev_runtime_sum;
    u64 nr_migrations;
    int depth;
    runnable_entity *parent;
    cfs_rq *queue;
    cfs_rq *own_queue;
    unsigned long runnable_count;
    pelt_avg avg __attribute__((aligned(64)));
};

struct rt_entity {
    list_head run_list;
    unsigned long timeout;
    unsigned long watchdog_stamp;
    unsigned int time_slice;
    u16 on_rq;
    u16 on_list;
};

struct dl_entity {
    rbtree_node node;
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
    s64 runtime;
    u64 deadline;
    unsigned int flags;
};

struct sched_run_stats {
    u64 switch_ins;
    u64 wait_total;
    u64 arrived_at;
    u64 queued_at;
};

// Entry of the cross-CPU call queue: a wake-up handed to another CPU.
struct __call_single_node {
    llist_node llist;
    unsigned int u_flags;
};

struct wake_q_node {
    wake_q_node *next;
};

// A pending set: queued entries in arrival order and the signals pending,
// whether or not an entry carries their information.
struct pending_signals {
    list_head list;
    u64 signal;
};

// What restart_syscall runs for a call interrupted by a handled signal.
struct restart_block {
    long (*fn)(restart_block *);
    // What the interrupted call needs to resume.
    union {
        struct {
            u32 *uaddr;
            u32 val;
            u32 flags;
            u32 bitset;
            u64 time;
        } futex;
        struct {
            int clockid;
            int type; // 0: no remaining-time record, 1: a 64-bit one
            void *rmtp;
            s64 expires;
        } nanosleep;
    };
};
