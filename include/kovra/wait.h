// Wait queues: tasks sleep until a condition holds; whoever changes the
// condition walks the queue and calls each entry's wake function.
#pragma once

#include <kovra/errno.h>
#include <kovra/list.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02
#define WQ_FLAG_BOOKMARK 0x04
#define WQ_FLAG_PRIORITY 0x20

// Walks hand the lock back after this many wake functions.
#define WAITQUEUE_WALK_BREAK_CNT 64

// The poll key of a queue that is about to be freed.
#define POLLFREE_KEY 0x4010

struct wait_entry;
typedef int (*wait_queue_func_t)(wait_entry *wq_entry, unsigned int mode, int flags, void *key);

struct wait_entry {
    unsigned int flags;
    void *private_;
    wait_queue_func_t func;
    list_head entry;
};

struct waitqueue_head {
    spinlock_t lock;
    list_head head;
};

void __init_waitqueue_head(waitqueue_head *wq_head, const char *name, void *key);
#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head, nullptr)

static inline void init_waitqueue_entry(wait_entry *wq_entry, task_struct *p)
{
    wq_entry->flags = 0;
    wq_entry->private_ = p;
    wq_entry->func = nullptr;
    INIT_LIST_HEAD(&wq_entry->entry);
}

static inline bool waitqueue_active(const waitqueue_head *wq_head)
{
    return !list_empty(&wq_head->head);
}

int default_wake_function(wait_entry *wq_entry, unsigned int mode, int wake_flags, void *key);
int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key);
int woken_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key);

void init_wait_entry(wait_entry *wq_entry, int flags);
void add_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry);
void add_wait_queue_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry);
void add_wait_queue_priority(waitqueue_head *wq_head, wait_entry *wq_entry);
void remove_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry);

void prepare_to_wait(waitqueue_head *wq_head, wait_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry, int state);
long prepare_to_wait_event(waitqueue_head *wq_head, wait_entry *wq_entry, int state);
void finish_wait(waitqueue_head *wq_head, wait_entry *wq_entry);
int do_wait_intr(waitqueue_head *wq_head, wait_entry *wait) KOVRA_REQUIRES(wq_head->lock);
int do_wait_intr_irq(waitqueue_head *wq_head, wait_entry *wait) KOVRA_REQUIRES(wq_head->lock);
long wait_woken(wait_entry *wq_entry, unsigned int mode, long timeout);

int __wake_up(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(waitqueue_head *wq_head, unsigned int mode);
void __wake_up_locked(waitqueue_head *wq_head, unsigned int mode, int nr) KOVRA_REQUIRES(wq_head->lock);
void __wake_up_locked_key(waitqueue_head *wq_head, unsigned int mode, void *key) KOVRA_REQUIRES(wq_head->lock);
void __wake_up_locked_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key)
    KOVRA_REQUIRES(wq_head->lock);
void __wake_up_locked_key_bookmark(waitqueue_head *wq_head, unsigned int mode, void *key, wait_entry *bookmark)
    KOVRA_REQUIRES(wq_head->lock);
void __wake_up_pollfree(waitqueue_head *wq_head);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE)

// Sleep until cond holds, in the given state; a broken sleep returns
// -ERESTARTSYS.
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)                            \
    ({                                                                                           \
        wait_entry __wq_entry;                                                                   \
        long __ret = ret;                                                                        \
        init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);                         \
        for (;;) {                                                                               \
            long __int = prepare_to_wait_event(&wq_head, &__wq_entry, state);                    \
            if (condition)                                                                       \
                break;                                                                           \
            if (__int) {                                                                         \
                __ret = __int;                                                                   \
                goto __out;                                                                      \
            }                                                                                    \
            cmd;                                                                                 \
        }                                                                                        \
        finish_wait(&wq_head, &__wq_entry);                                                      \
    __out:                                                                                       \
        __ret;                                                                                   \
    })

#define wait_event(wq_head, condition)                                                           \
    do {                                                                                         \
        if (condition)                                                                           \
            break;                                                                               \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());        \
    } while (0)

#define wait_event_interruptible(wq_head, condition)                                             \
    ({                                                                                           \
        long __r = 0;                                                                            \
        if (!(condition))                                                                        \
            __r = ___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule());       \
        __r;                                                                                     \
    })

#define wait_event_killable(wq_head, condition)                                                  \
    ({                                                                                           \
        long __r = 0;                                                                            \
        if (!(condition))                                                                        \
            __r = ___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule());            \
        __r;                                                                                     \
    })
