// The clock calls: each clock id is served by a table of operations; the
// ordinary clocks read timekeeping and sleep on an hrtimer.

#include <kovra/time.h>

#include <kovra/errno.h>
#include <kovra/hrtimer.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/signal.h>
#include <kovra/syscalls.h>
#include <kovra/timekeeping.h>
#include <asm/ptrace.h>

namespace {

// The window a sleep may end in: late enough to share a wake-up with other
// timers, early enough that nobody notices.
constexpr u64 TIMER_SLACK_NS = 50000;

int posix_get_hrtimer_res(int, timespec64 *tp)
{
    *tp = {0, static_cast<long>(hrtimer_resolution)};
    return 0;
}

int posix_get_coarse_res(int, timespec64 *tp)
{
    *tp = {0, TICK_NSEC};
    return 0;
}

int posix_get_realtime_timespec(int, timespec64 *tp)
{
    ktime_get_real_ts64(tp);
    return 0;
}

ktime_t posix_get_realtime_ktime(int) { return ktime_get_real(); }

int posix_clock_realtime_set(int, const timespec64 *tp)
{
    return do_sys_settimeofday64(tp, nullptr);
}

int posix_get_monotonic_timespec(int, timespec64 *tp)
{
    ktime_get_ts64(tp);
    return 0;
}

ktime_t posix_get_monotonic_ktime(int) { return ktime_get(); }

int posix_get_monotonic_raw(int, timespec64 *tp)
{
    ktime_get_raw_ts64(tp);
    return 0;
}

int posix_get_realtime_coarse(int, timespec64 *tp)
{
    ktime_get_coarse_real_ts64(tp);
    return 0;
}

int posix_get_monotonic_coarse(int, timespec64 *tp)
{
    ktime_get_coarse_ts64(tp);
    return 0;
}

int posix_get_boottime_timespec(int, timespec64 *tp)
{
    *tp = ns_to_timespec64(ktime_get_boottime());
    return 0;
}

ktime_t posix_get_boottime_ktime(int) { return ktime_get_boottime(); }

int posix_get_tai_timespec(int, timespec64 *tp)
{
    *tp = ns_to_timespec64(ktime_get_clocktai());
    return 0;
}

ktime_t posix_get_tai_ktime(int) { return ktime_get_clocktai(); }

int common_nsleep(int which_clock, int flags, const timespec64 *rqtp);

constexpr k_clock clock_realtime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get_timespec = posix_get_realtime_timespec,
    .clock_get_ktime = posix_get_realtime_ktime,
    .nsleep = common_nsleep,
};
constexpr k_clock clock_monotonic = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get_timespec = posix_get_monotonic_timespec,
    .clock_get_ktime = posix_get_monotonic_ktime,
    .nsleep = common_nsleep,
};
constexpr k_clock clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get_timespec = posix_get_monotonic_raw,
    .clock_get_ktime = nullptr,
    .nsleep = nullptr,
};
constexpr k_clock clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_set = nullptr,
    .clock_get_timespec = posix_get_realtime_coarse,
    .clock_get_ktime = nullptr,
    .nsleep = nullptr,
};
constexpr k_clock clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_set = nullptr,
    .clock_get_timespec = posix_get_monotonic_coarse,
    .clock_get_ktime = nullptr,
    .nsleep = nullptr,
};
constexpr k_clock clock_boottime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get_timespec = posix_get_boottime_timespec,
    .clock_get_ktime = posix_get_boottime_ktime,
    .nsleep = common_nsleep,
};
constexpr k_clock clock_tai = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get_timespec = posix_get_tai_timespec,
    .clock_get_ktime = posix_get_tai_ktime,
    .nsleep = common_nsleep,
};

const k_clock *const posix_clocks[12] = {
    &clock_realtime,      &clock_monotonic,        &clock_process,  &clock_thread,
    &clock_monotonic_raw, &clock_realtime_coarse,  &clock_monotonic_coarse,
    &clock_boottime,      nullptr, nullptr, nullptr, &clock_tai,
};

int common_nsleep(int which_clock, int flags, const timespec64 *rqtp)
{
    return static_cast<int>(hrtimer_nanosleep(timespec64_to_ktime(*rqtp), flags & TIMER_ABSTIME, which_clock));
}

} // namespace

const k_clock *clockid_to_kclock(int id)
{
    if (id < 0)
        return (id & 7) == 3 ? nullptr : &clock_posix_cpu;
    if (id >= static_cast<int>(ARRAY_SIZE(posix_clocks)))
        return nullptr;
    return posix_clocks[id];
}

namespace {

// Sleeps on t until it fires or a signal comes. An interrupted sleep
// reports the time left (when the caller asked for it) and asks to be
// restarted through the restart record.
long do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        hrtimer_sleeper_start_expires(t, mode);
        if (READ_ONCE(t->task))
            schedule();
        hrtimer_cancel(&t->timer);
        // Later rounds keep the expiry the first one computed, so a
        // spurious wake-up never stretches the sleep.
        mode = HRTIMER_MODE_ABS_HARD;
        if (!READ_ONCE(t->task) || signal_pending_state(TASK_INTERRUPTIBLE, current))
            break;
    }
    __set_current_state(TASK_RUNNING);
    if (!READ_ONCE(t->task))
        return 0;
    restart_block *restart = &current->restart_block;
    if (restart->nanosleep.type) {
        const ktime_t rem = hrtimer_get_expires(&t->timer) - t->timer.clock->get_time();
        if (rem <= 0)
            return 0;
        const timespec64 ts = ns_to_timespec64(rem);
        if (put_timespec64(&ts, static_cast<__kernel_timespec __user *>(restart->nanosleep.rmtp)))
            return -EFAULT;
    }
    return -ERESTART_RESTARTBLOCK;
}

// Woken from the timer interrupt itself, as real-time sleepers are: soft
// expiry waits for the ktimers thread, which start-up does not create yet.
void init_sleeper(hrtimer_sleeper *t, int clockid, hrtimer_mode mode)
{
    hrtimer_init_sleeper(t, clockid, static_cast<hrtimer_mode>(mode | HRTIMER_MODE_HARD));
}

long hrtimer_nanosleep_restart(restart_block *restart)
{
    hrtimer_sleeper t;
    init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, restart->nanosleep.expires);
    return do_nanosleep(&t, HRTIMER_MODE_ABS_HARD);
}

// The restart record as nanosleep and clock_nanosleep leave it before
// sleeping: no restart unless the sleep itself asks for one.
void nanosleep_prepare(__kernel_timespec __user *rmtp)
{
    restart_block *restart = &current->restart_block;
    restart->fn = do_no_restart_syscall;
    restart->nanosleep.type = rmtp ? 1 : 0;
    restart->nanosleep.rmtp = rmtp;
}

} // namespace

long hrtimer_nanosleep(ktime_t rqtp, bool absolute, int clockid)
{
    const hrtimer_mode mode = absolute ? HRTIMER_MODE_ABS_HARD : HRTIMER_MODE_REL_HARD;
    hrtimer_sleeper t;
    init_sleeper(&t, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, rqtp, TIMER_SLACK_NS);
    const long ret = do_nanosleep(&t, mode);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    // An absolute sleep is simply made again with the same arguments.
    if (absolute)
        return -ERESTARTNOHAND;
    // A relative one resumes towards the expiry computed now, so repeated
    // signals do not stretch it.
    restart_block *restart = &current->restart_block;
    restart->nanosleep.clockid = t.timer.clock->clockid;
    restart->nanosleep.expires = hrtimer_get_expires(&t.timer);
    restart->fn = hrtimer_nanosleep_restart;
    return ret;
}

namespace {

long do_clock_nanosleep(int which_clock, int flags, const __kernel_timespec __user *rqtp,
                        __kernel_timespec __user *rmtp)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_timespec64(&t, rqtp))
        return -EFAULT;
    if (!timespec64_valid(&t))
        return -EINVAL;
    // An absolute sleep has no time left to report.
    nanosleep_prepare((flags & TIMER_ABSTIME) ? nullptr : rmtp);
    return kc->nsleep(which_clock, flags, &t);
}

} // namespace

long __arm64_sys_nanosleep(const pt_regs *regs)
{
    timespec64 t;
    if (get_timespec64(&t, reinterpret_cast<const __kernel_timespec __user *>(SC_ARG(regs, 0))))
        return -EFAULT;
    if (!timespec64_valid(&t))
        return -EINVAL;
    nanosleep_prepare(reinterpret_cast<__kernel_timespec __user *>(SC_ARG(regs, 1)));
    return hrtimer_nanosleep(timespec64_to_ktime(t), false, CLOCK_MONOTONIC);
}

long __arm64_sys_clock_nanosleep(const pt_regs *regs)
{
    return do_clock_nanosleep(static_cast<int>(SC_ARG(regs, 0)), static_cast<int>(SC_ARG(regs, 1)),
                              reinterpret_cast<const __kernel_timespec __user *>(SC_ARG(regs, 2)),
                              reinterpret_cast<__kernel_timespec __user *>(SC_ARG(regs, 3)));
}

long __arm64_sys_clock_gettime(const pt_regs *regs)
{
    const int which_clock = static_cast<int>(SC_ARG(regs, 0));
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_get_timespec)
        return -EINVAL;
    timespec64 ts;
    const int err = kc->clock_get_timespec(which_clock, &ts);
    if (err)
        return err;
    return put_timespec64(&ts, reinterpret_cast<__kernel_timespec __user *>(SC_ARG(regs, 1)));
}

long __arm64_sys_clock_settime(const pt_regs *regs)
{
    const int which_clock = static_cast<int>(SC_ARG(regs, 0));
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    timespec64 ts;
    if (get_timespec64(&ts, reinterpret_cast<const __kernel_timespec __user *>(SC_ARG(regs, 1))))
        return -EFAULT;
    return kc->clock_set(which_clock, &ts);
}

long __arm64_sys_clock_getres(const pt_regs *regs)
{
    const int which_clock = static_cast<int>(SC_ARG(regs, 0));
    auto *tp = reinterpret_cast<__kernel_timespec __user *>(SC_ARG(regs, 1));
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    timespec64 ts;
    const int err = kc->clock_getres(which_clock, &ts);
    if (err)
        return err;
    return tp ? put_timespec64(&ts, tp) : 0;
}
