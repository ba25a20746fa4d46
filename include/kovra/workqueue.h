// Deferred work items run by the kernel's worker threads.
#pragma once

#include <kovra/atomic.h>
#include <kovra/list.h>
#include <kovra/types.h>

struct work_item;
typedef void (*work_func_t)(work_item *work);

// The data word: while queued it points at the pool_workqueue (bit 2 set);
// off queue it holds the id of the last pool shifted left by 5.
#define WORK_DATA_PENDING 0x1UL
#define WORK_DATA_INACTIVE 0x2UL
#define WORK_DATA_PWQ 0x4UL
#define WORK_DATA_LINKED 0x8UL
#define WORK_DATA_COLOR_SHIFT 4
#define WORK_DATA_CANCELING 0x10UL
#define WORK_DATA_FLAG_BITS 8
#define WORK_DATA_POOL_SHIFT 5
#define WORK_NR_COLORS 16
#define WORK_NO_COLOR WORK_NR_COLORS
#define WORK_POOL_NONE 0x7FFFFFFFUL
#define WORK_DATA_NO_POOL (WORK_POOL_NONE << WORK_DATA_POOL_SHIFT)
#define WORK_CPU_UNBOUND 256

struct work_item {
    atomic_long_t data;
    list_head entry;
    work_func_t func;
};
// The older name of the same record.
using work_struct = work_item;

static inline void INIT_WORK(work_item *work, work_func_t func)
{
    atomic_long_set(&work->data, static_cast<long>(WORK_DATA_NO_POOL));
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

static inline bool work_pending(const work_item *work)
{
    return atomic_long_read(&work->data) & WORK_DATA_PENDING;
}

// Workqueue flags.
#define WQF_UNBOUND 0x2u
#define WQF_FREEZABLE 0x4u
#define WQF_MEM_RECLAIM 0x8u
#define WQF_HIGHPRI 0x10u
#define WQF_CPU_INTENSIVE 0x20u
#define WQF_SYSFS 0x40u
#define WQF_POWER_EFFICIENT 0x80u
#define WQF_DRAINING 0x10000u
#define WQF_ORDERED 0x20000u
#define WQF_LEGACY 0x40000u
#define WQF_ORDERED_EXPLICIT 0x80000u

#define WQ_MAX_ACTIVE 512
#define WQ_UNBOUND_MAX_ACTIVE WQ_MAX_ACTIVE
#define WQ_DFL_ACTIVE (WQ_MAX_ACTIVE / 2)

struct workqueue;
struct task_struct;

extern workqueue *system_wq;
extern workqueue *system_highpri_wq;
extern workqueue *system_long_wq;
extern workqueue *system_unbound_wq;
extern workqueue *system_freezable_wq;
extern workqueue *system_power_efficient_wq;
extern workqueue *system_freezable_power_efficient_wq;

[[gnu::format(printf, 1, 4)]] workqueue *alloc_workqueue(const char *fmt, unsigned int flags,
                                                        int max_active, ...);
bool queue_work_on(int cpu, workqueue *wq, work_item *work);
static inline bool queue_work(workqueue *wq, work_item *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
// Queues work on the system work queue; false when it was already queued.
bool schedule_work(work_item *work);
bool flush_work(work_item *work);
unsigned int work_busy(work_item *work);
work_item *current_work();

void workqueue_init_early();
void workqueue_init();

// Called by the scheduler for tasks carrying the worker flag.
void wq_worker_sleeping(task_struct *task);
void wq_worker_running(task_struct *task);
work_func_t wq_worker_last_func(task_struct *task);
