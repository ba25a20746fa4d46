// A thread group of host-made tasks for the signal code: one handler table,
// one group record, threads linked as the kernel links them; wake-ups and
// kicks are counted, the current task can be chosen.
#pragma once

#include <memory>
#include <vector>

#include "../tasks/undef_host_names.h"
#include "undef_host_signal.h"

#include <kovra/signal.h>

struct signal_env_group {
    sighand hand = {};
    group_signal_state sig = {};
    std::vector<std::unique_ptr<task_struct>> threads;

    explicit signal_env_group(int nr_threads, int tgid);
    task_struct *leader() { return threads.front().get(); }
    task_struct *thread(size_t i) { return threads.at(i).get(); }
    int queued(const pending_signals &p) const;
};

void signal_env_set_current(task_struct *t);
extern int signal_env_wakeups;
extern int signal_env_kicks;
extern bool signal_env_capable;
