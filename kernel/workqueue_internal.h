// Workqueue records shared by the queueing code, the workers and their tests.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/list.h>
#include <kovra/spinlock.h>
#include <kovra/workqueue.h>

struct worker_pool;
struct pool_workqueue;

// Worker flags; the not-running set keeps a worker out of running_count.
#define WKF_DIE 0x2u
#define WKF_IDLE 0x4u
#define WKF_PREP 0x8u
#define WKF_CPU_INTENSIVE 0x40u
#define WKF_UNBOUND 0x80u
#define WKF_REBOUND 0x100u
#define WKF_NOT_RUNNING (WKF_PREP | WKF_CPU_INTENSIVE | WKF_UNBOUND | WKF_REBOUND)

#define POOLF_MANAGER_ACTIVE 0x1u
#define POOLF_DISASSOCIATED 0x4u

#define BUSY_WORKER_HASH_ORDER 6
#define NR_STD_WORKER_POOLS 2

struct workqueue_attrs {
    int nice;
    cpumask cpumask;
    bool numa_off;
};

struct worker {
    list_head link;
    work_item *current_work;
    work_func_t current_fn;
    pool_workqueue *current_pool_wq;
    int current_colour;
    list_head run_next;
    task_struct *task;
    worker_pool *pool;
    list_head pool_node;
    unsigned long idle_since;
    unsigned int flags;
    int id;
    int blocked;
    char desc[24];
    workqueue *rescued_wq;
    work_func_t last_func;
    // Busy-table link (shares the role of `link` while running).
    hlist_node hentry;
};

struct worker_pool {
    raw_spinlock_t lock;
    int cpu;
    int node;
    int id;
    unsigned int flags;
    unsigned long last_progress;
    int running_count;
    list_head ready_list;
    int worker_count;
    int idle_count;
    list_head idle_workers;
    hlist_head busy_table[1 << BUSY_WORKER_HASH_ORDER];
    worker *manager;
    list_head workers;
    workqueue_attrs attrs;
    hlist_node hash_link;
    int refcnt;
    int next_worker_id;
};

struct alignas(256) pool_workqueue {
    worker_pool *pool;
    workqueue *wq;
    int queue_color;
    int flushing_color;
    int refcnt;
    int in_flight[WORK_NR_COLORS];
    int active;
    int max_active;
    list_head inactive_list;
    list_head wq_node;
};

struct workqueue {
    list_head pwq_list;
    list_head global_node;
    struct mutex mutex;
    int queue_color;
    int configured_max_active;
    workqueue_attrs *wq_attrs;
    pool_workqueue *default_pwq;
    char name[24];
    unsigned int flags;
    pool_workqueue **percpu_pwqs;
};

// Queueing, running and completing one item; the worker loop is built on
// these, and tests drive them with a fake worker.
void __queue_work(int cpu, workqueue *wq, work_item *work);
void process_one_work(worker *worker, work_item *work);
worker_pool *get_work_pool(work_item *work);
pool_workqueue *get_work_pwq(work_item *work);
void init_worker_pool_for_test(worker_pool *pool, int cpu);
void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool);
