// Host stand-ins for the scheduler core around the class, wait-queue and
// completion sources: one run queue, a settable current task, a recorded
// wake-up, and a hook that plays the part of time passing while a task
// sleeps.
#pragma once

// Standard headers first: the kernel's "current" is a macro.
#include <functional>
#include <string>
#include <vector>

#include "../../../kernel/sched/sched.h"

namespace sched_env {

extern rq test_rq;
extern std::vector<task_struct *> woken;
extern int sleeps;
// Runs in place of a sleep; gets and returns the timeout.
extern std::function<long(long)> on_sleep;
extern bool fatal_signal;

void reset();
void set_current(task_struct *p);
// A task of the fair (or given) class, queued nowhere, with a nice-0 weight.
void make_task(task_struct *p, int prio = DEFAULT_PRIO, unsigned int policy = SCHED_NORMAL);
bool lazy_resched_requested(task_struct *p);
bool resched_requested(task_struct *p);

} // namespace sched_env
