// A model scheduler for host tests of the lock core: every task is a host
// thread with its own task_struct, schedule() blocks the thread until a
// wake-up matches its state, and priorities are plain fields.
#pragma once

// The standard headers come first: the kernel's `current` is a macro.
#include <functional>
#include <memory>
#include <string>

#include <kovra/sched.h>

struct host_task;
struct host_task_deleter {
    void operator()(host_task *t) const;
};
using host_task_ptr = std::unique_ptr<host_task, host_task_deleter>;

// Starts fn on a new thread that runs as a task of the given priority (and
// absolute deadline, for a negative priority).
// The task is joined (if still running) when the pointer goes.
host_task_ptr host_task_start(const char *name, int prio, std::function<void()> fn, u64 deadline = 0);
void host_task_join(host_task *t);
task_struct *host_task_struct(host_task *t);
// The thread of the calling test, as a task (created on first use).
task_struct *host_current_task();
// Makes the calling thread's task take the given priority (and deadline).
void host_set_current_prio(int prio, u64 deadline = 0);

// The scheduler's side of a priority change: new base priority, then the
// lock core re-sorts the task if it is blocked.
void host_set_prio(task_struct *p, int prio);

// Delivers a signal: pending flag set and the interruptible (or, for a fatal
// one, also the killable) sleeper woken.
void host_send_signal(task_struct *p, bool fatal);

// True once p sleeps in schedule(); a task sleeping in schedule() counts as
// off its CPU, so spinning waiters stop spinning on it.
bool host_task_sleeping(task_struct *p);
// Polls cond (sleeping between polls, off the CPU) up to a few seconds.
bool host_wait_until(const std::function<bool()> &cond);

// RCU read-side nesting of the calling task.
int host_rcu_depth();
// Messages printed since the last call; the log is emptied.
std::string host_take_log();
// Warnings raised since the last call.
int host_take_warnings();
