// The CPU-time clocks: run time of a thread or of a whole process, read
// through clock ids 2 and 3 or through a negative id naming any task.

#include <kovra/time.h>

#include <kovra/errno.h>
#include <kovra/pid.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/sched_task.h>

namespace {

enum sample_kind { SAMPLE_PROF = 0, SAMPLE_VIRT = 1, SAMPLE_SCHED = 2, CLOCKFD = 3 };
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CPUCLOCK_CLOCK_MASK = 3;

pid_t cpuclock_pid(int clock)
{
    return ~(clock >> 3);
}

bool cpuclock_perthread(int clock)
{
    return clock & CPUCLOCK_PERTHREAD_MASK;
}

int cpuclock_which(int clock)
{
    return clock & CPUCLOCK_CLOCK_MASK;
}

u64 thread_sample(int kind, task_struct *p)
{
    switch (kind) {
    case SAMPLE_PROF:
        return p->utime + p->stime;
    case SAMPLE_VIRT:
        return p->utime;
    default:
        // Includes the share not yet accounted if p is running right now.
        return task_sched_runtime(p);
    }
}

// Dead threads' share plus every live thread's.
u64 group_sample(int kind, task_struct *p)
{
    group_signal_state *sig = p->signal;
    u64 sum = kind == SAMPLE_PROF   ? sig->utime + sig->stime
              : kind == SAMPLE_VIRT ? sig->utime
                                    : sig->sum_sched_runtime;
    for (task_struct &t : list_entries(&sig->thread_head, &task_struct::thread_node))
        sum += thread_sample(kind, &t);
    return sum;
}

// The task an id names: the caller's thread or group for id 0; another
// thread must exist, and a process id must name a group leader.
task_struct *lookup_task(pid_t upid, bool thread)
{
    if (!upid)
        return thread ? current : current->group_leader;
    task_struct *p = find_task_by_vpid(upid);
    if (!p)
        return nullptr;
    if (thread)
        return same_thread_group(p, current) ? p : nullptr;
    return thread_group_leader(p) ? p : nullptr;
}

int validate_clock(int clock)
{
    if (cpuclock_which(clock) >= CLOCKFD)
        return -EINVAL;
    rcu_read_guard rcu;
    return lookup_task(cpuclock_pid(clock), cpuclock_perthread(clock)) ? 0 : -EINVAL;
}

int posix_cpu_clock_getres(int clock, timespec64 *tp)
{
    const int err = validate_clock(clock);
    if (err)
        return err;
    *tp = {0, cpuclock_which(clock) == SAMPLE_SCHED ? 1 : TICK_NSEC};
    return 0;
}

int posix_cpu_clock_set(int clock, const timespec64 *)
{
    // Consumed CPU time cannot be set.
    const int err = validate_clock(clock);
    return err ? err : -EPERM;
}

int posix_cpu_clock_get(int clock, timespec64 *tp)
{
    const int kind = cpuclock_which(clock);
    if (kind >= CLOCKFD)
        return -EINVAL;
    rcu_read_guard rcu;
    task_struct *p = lookup_task(cpuclock_pid(clock), cpuclock_perthread(clock));
    if (!p)
        return -EINVAL;
    const u64 t = cpuclock_perthread(clock) ? thread_sample(kind, p) : group_sample(kind, p);
    *tp = ns_to_timespec64(static_cast<s64>(t));
    return 0;
}

constexpr int PROCESS_CLOCK = -6;
constexpr int THREAD_CLOCK = -2;

int process_cpu_clock_getres(int, timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(int, timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int thread_cpu_clock_getres(int, timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(int, timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }

} // namespace

u64 thread_group_sched_runtime(task_struct *p)
{
    rcu_read_guard rcu;
    return group_sample(SAMPLE_SCHED, p);
}

// Sleeping on a CPU-time clock needs CPU timers, which do not exist yet.
const k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get_timespec = posix_cpu_clock_get,
    .clock_get_ktime = nullptr,
    .nsleep = nullptr,
};
const k_clock clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get_timespec = process_cpu_clock_get,
    .clock_get_ktime = nullptr,
    .nsleep = nullptr,
};
const k_clock clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get_timespec = thread_cpu_clock_get,
    .clock_get_ktime = nullptr,
    .nsleep = nullptr,
};
