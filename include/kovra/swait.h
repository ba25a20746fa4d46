// Simple wait queues: no per-waiter callbacks, a raw lock, so they can be
// woken from hard-interrupt context.
#pragma once

#include <kovra/list.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>

struct swait_queue_head {
    raw_spinlock_t lock;
    list_head task_list;
};

struct swait_entry {
    task_struct *task;
    list_head task_list;
};

void __init_swait_queue_head(swait_queue_head *q, const char *name, void *key);
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)

static inline void init_swait_entry(swait_entry *e)
{
    e->task = current;
    INIT_LIST_HEAD(&e->task_list);
}

static inline bool swait_active(const swait_queue_head *q)
{
    return !list_empty(&q->task_list);
}

void swake_up_locked(swait_queue_head *q) KOVRA_REQUIRES(q->lock);
void swake_up_all_locked(swait_queue_head *q) KOVRA_REQUIRES(q->lock);
void swake_up_one(swait_queue_head *q);
void swake_up_all(swait_queue_head *q);
void __prepare_to_swait(swait_queue_head *q, swait_entry *wait) KOVRA_REQUIRES(q->lock);
void prepare_to_swait_exclusive(swait_queue_head *q, swait_entry *wait, int state);
long prepare_to_swait_event(swait_queue_head *q, swait_entry *wait, int state);
void __finish_swait(swait_queue_head *q, swait_entry *wait) KOVRA_REQUIRES(q->lock);
void finish_swait(swait_queue_head *q, swait_entry *wait);
