// Deferred work items run by the kernel's worker threads.
#pragma once

#include <kovra/atomic.h>
#include <kovra/list.h>

struct work_struct;
typedef void (*work_func_t)(work_struct *work);

struct work_struct {
    atomic_long_t data;
    list_head entry;
    work_func_t func;
};

static inline void INIT_WORK(work_struct *work, work_func_t func)
{
    atomic_long_set(&work->data, 0);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

// Queues work on the system work queue; false when it was already queued.
bool schedule_work(work_struct *work);
