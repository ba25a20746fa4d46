// The first task: the boot CPU runs start-up on it, and it becomes that
// CPU's idle task. Its group state and handler table are static too.

#include <kovra/fdtable.h>
#include <kovra/fs_struct.h>
#include <kovra/mm_types.h>
#include <kovra/sched_task.h>

group_signal_state init_signals = {
    .sigcnt = REFCOUNT_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .quick_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = {.lock = __SPIN_LOCK_UNLOCKED(init_signals.wait_chldexit.lock),
                      .head = LIST_HEAD_INIT(init_signals.wait_chldexit.head)},
    .curr_target = &init_task,
    .shared_pending = {.list = LIST_HEAD_INIT(init_signals.shared_pending.list), .signal = 0},
    .multiprocess = {nullptr},
    .group_exit_code = 0,
    .notify_count = 0,
    .group_exec_task = nullptr,
    .group_stop_count = 0,
    .flags = 0,
    .is_child_subreaper = 0,
    .has_child_subreaper = 0,
    .pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
    .rlim = {{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
             {RLIM_INFINITY, RLIM_INFINITY}, {8 * 1024 * 1024, RLIM_INFINITY},
             {0, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
             {0, 0}, {1024, 4096},
             {8 * 1024 * 1024, 8 * 1024 * 1024}, {RLIM_INFINITY, RLIM_INFINITY},
             {RLIM_INFINITY, RLIM_INFINITY}, {0, 0},
             {819200, 819200}, {0, 0},
             {0, 0}, {RLIM_INFINITY, RLIM_INFINITY}},
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

sighand init_sighand = {
    .lock = __SPIN_LOCK_UNLOCKED(init_sighand.lock),
    .count = REFCOUNT_INIT(1),
    .signalfd_waiters = {.lock = __SPIN_LOCK_UNLOCKED(init_sighand.signalfd_waiters.lock),
                         .head = LIST_HEAD_INIT(init_sighand.signalfd_waiters.head)},
    .action = {},
};

task_struct init_task = {
    .thread_info = {.flags = 0, .preempt_count = 0, .cpu = 0},
    .__state = 0,
    .stack = init_stack,
    .comm = "swapper",
    .flags = PF_KTHREAD,
    .mm = nullptr,
    .active_mm = &init_mm,
    .usage = REFCOUNT_INIT(2),
    .stack_refs = REFCOUNT_INIT(1),
    .exit_signal = SIGCHLD,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_link = LIST_HEAD_INIT(init_task.ptrace_link),
    .thread_pid = &init_struct_pid,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .fs = &init_fs,
    .files = &init_files,
    // The sleep slack every task inherits unless it asks for another.
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
};
