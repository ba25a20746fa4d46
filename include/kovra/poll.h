// Readiness polling: the table a file's poll method registers its wait
// queues with, and the per-call set behind select and poll.
#pragma once

#include <kovra/fs.h>
#include <kovra/wait.h>
#include <abi/poll.h>

// Events a file without a poll method reports: always ready.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct poll_wait_table;
typedef void (*poll_queue_proc)(file *, waitqueue_head *, poll_wait_table *);

struct poll_wait_table {
    poll_queue_proc queue_proc;
    u32 key;
};

// Called by poll methods for every queue that can signal a readiness change.
static inline void poll_wait(file *filp, waitqueue_head *wait_address, poll_wait_table *p)
{
    if (p && p->queue_proc && wait_address)
        p->queue_proc(filp, wait_address, p);
}

static inline bool poll_does_not_wait(const poll_wait_table *p) { return p == nullptr || p->queue_proc == nullptr; }
static inline u32 poll_requested_events(const poll_wait_table *p) { return p ? p->key : ~0U; }

static inline void init_poll_funcptr(poll_wait_table *pt, poll_queue_proc qproc)
{
    pt->queue_proc = qproc;
    pt->key = ~0U;
}

static inline unsigned vfs_poll(file *f, poll_wait_table *pt)
{
    if (!f->f_op->poll)
        return DEFAULT_POLLMASK;
    return f->f_op->poll(f, pt);
}

struct poll_wait_entry {
    file *filp;
    u32 key;
    wait_entry wait;
    waitqueue_head *queue;
};

#define POLL_INLINE_ENTRIES 9

struct poll_entry_page;

struct poll_wait_set {
    poll_wait_table table;
    poll_entry_page *pages;
    task_struct *polling_task;
    int triggered;
    int error;
    int inline_used;
    poll_wait_entry inline_entries[POLL_INLINE_ENTRIES];
};

void poll_initwait(poll_wait_set *pwq);
void poll_freewait(poll_wait_set *pwq);

// The engines behind the system calls (fs/select.cpp). Deadlines are
// absolute monotonic times; a zero deadline polls once without waiting and
// a null one waits without limit.
struct pollfd;
int poll_select_set_timeout(timespec64 *to, s64 sec, s64 nsec);
s64 select_estimate_accuracy(const timespec64 *deadline);
int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, timespec64 *end_time);
int do_sys_poll(pollfd __user *ufds, unsigned int nfds, timespec64 *end_time);
