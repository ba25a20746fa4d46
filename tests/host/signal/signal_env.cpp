// Stand-ins for what the signal code takes from the scheduler, pids, the
// task list and user memory.

#include <cstring>

#include "signal_env.h"

#include <kovra/cred.h>
#include <kovra/ratelimit.h>
#include <kovra/uaccess.h>
#include <kovra/wait.h>
#include <asm/ptrace.h>

task_struct init_task;
rwlock_t tasklist_lock;
int signal_env_wakeups;
int signal_env_kicks;

namespace {
task_struct *host_current = &init_task;
pt_regs host_regs;
} // namespace

void signal_env_set_current(task_struct *t)
{
    host_current = t;
}

task_struct *get_current()
{
    return host_current;
}

signal_env_group::signal_env_group(int nr_threads, int tgid)
{
    spin_lock_init(&hand.lock);
    INIT_LIST_HEAD(&hand.signalfd_waiters.head);
    INIT_LIST_HEAD(&sig.thread_head);
    INIT_LIST_HEAD(&sig.shared_pending.list);
    sig.nr_threads = nr_threads;
    sig.rlim[RLIMIT_SIGPENDING] = {1024, 1024};
    for (int i = 0; i < nr_threads; i++) {
        auto t = std::make_unique<task_struct>();
        t->signal = &sig;
        t->sighand = &hand;
        t->pid_nr = tgid + i;
        t->tgid_nr = tgid;
        INIT_LIST_HEAD(&t->pending.list);
        INIT_LIST_HEAD(&t->thread_group);
        list_add_tail(&t->thread_node, &sig.thread_head);
        threads.push_back(std::move(t));
    }
    for (auto &t : threads) {
        t->group_leader = leader();
        if (t.get() != leader())
            list_add_tail(&t->thread_group, &leader()->thread_group);
    }
    sig.curr_target = leader();
}

int signal_env_group::queued(const pending_signals &p) const
{
    int n = 0;
    for (const list_head *e = p.list.next; e != &p.list; e = e->next)
        n++;
    return n;
}

int wake_up_state(task_struct *, unsigned int)
{
    signal_env_wakeups++;
    return 0;
}
void kick_process(task_struct *)
{
    signal_env_kicks++;
}
int __wake_up(waitqueue_head *, unsigned int, int, void *)
{
    return 0;
}
void __wake_up_sync_key(waitqueue_head *, unsigned int, void *) {}
extern "C" void schedule() {}
long schedule_timeout(long timeout)
{
    return timeout;
}
[[noreturn]] void do_group_exit(int)
{
    __builtin_trap();
}
void rt_read_lock(rwlock_t *) KOVRA_NO_TSA {}
void rt_read_unlock(rwlock_t *) KOVRA_NO_TSA {}
int ___ratelimit(ratelimit_window *, const char *)
{
    return 0;
}
int __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *)
{
    return type == PIDTYPE_PID ? task->pid_nr : task->tgid_nr;
}
pid *find_vpid(int)
{
    return nullptr;
}
task_struct *pid_task(pid *, enum pid_type)
{
    return nullptr;
}
task_struct *find_task_by_vpid(int)
{
    return nullptr;
}
cred init_cred;
bool signal_env_capable;
const cred *current_cred()
{
    const cred *c = host_current->cred;
    return c ? c : &init_cred;
}
bool capable(int)
{
    return signal_env_capable;
}
pt_regs *current_pt_regs()
{
    return &host_regs;
}

// User memory is host memory here.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    std::memcpy(to, from, n);
    return 0;
}
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    std::memcpy(to, from, n);
    return 0;
}
unsigned long clear_user(void __user *to, unsigned long n)
{
    std::memset(to, 0, n);
    return 0;
}
