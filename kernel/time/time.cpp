// Time values at the system-call boundary, tick conversions and the
// time-of-day calls.

#include <kovra/time.h>

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/syscalls.h>
#include <kovra/timekeeping.h>
#include <asm/ptrace.h>

struct timezone sys_tz;

namespace {

constexpr u64 NSEC_PER_JIFFY = NSEC_PER_SEC / HZ;
constexpr u64 USER_HZ = 100;
constexpr u64 NSEC_PER_USER_TICK = NSEC_PER_SEC / USER_HZ;
// Beyond this many seconds a timeout is as good as forever.
constexpr u64 MAX_SEC_IN_JIFFIES = 2199023254ULL;
constexpr s64 SETTOD_MAX_SECONDS = 8277292035LL;


} // namespace

bool timespec64_valid(const timespec64 *ts)
{
    return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < NSEC_PER_SEC;
}

int get_timespec64(timespec64 *ts, const __kernel_timespec __user *uts)
{
    __kernel_timespec kts;
    if (copy_from_user(&kts, uts, sizeof(kts)))
        return -EFAULT;
    ts->tv_sec = kts.tv_sec;
    ts->tv_nsec = static_cast<long>(kts.tv_nsec);
    return 0;
}

int put_timespec64(const timespec64 *ts, __kernel_timespec __user *uts)
{
    const __kernel_timespec kts = {ts->tv_sec, ts->tv_nsec};
    return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

unsigned long timespec64_to_jiffies(const timespec64 *value)
{
    u64 sec = static_cast<u64>(value->tv_sec);
    long nsec = value->tv_nsec + static_cast<long>(NSEC_PER_JIFFY) - 1;
    if (sec >= MAX_SEC_IN_JIFFIES) {
        sec = MAX_SEC_IN_JIFFIES + 1;
        nsec = 0;
    }
    return sec * HZ + static_cast<u64>(nsec) / NSEC_PER_JIFFY;
}

void jiffies_to_timespec64(unsigned long jiffies, timespec64 *value)
{
    const u64 t = jiffies * NSEC_PER_JIFFY;
    value->tv_sec = static_cast<s64>(t / NSEC_PER_SEC);
    value->tv_nsec = static_cast<long>(t % NSEC_PER_SEC);
}

unsigned long jiffies_to_clock_t(unsigned long x)
{
    return x * NSEC_PER_JIFFY / NSEC_PER_USER_TICK;
}

u64 jiffies_64_to_clock_t(u64 x)
{
    return x * NSEC_PER_JIFFY / NSEC_PER_USER_TICK;
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
    if (x > 0x6666666666666637UL)
        return ~0UL;
    // x * 2.5 without the product wrapping over the accepted range.
    return x / USER_HZ * HZ + (x % USER_HZ) * HZ / USER_HZ;
}

u64 nsec_to_clock_t(u64 x)
{
    return x / NSEC_PER_USER_TICK;
}

s64 mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour,
             unsigned int min, unsigned int sec)
{
    int mon = static_cast<int>(mon0) - 2;
    unsigned int year = year0;
    if (mon <= 0) {
        mon += 12;
        year -= 1;
    }
    const unsigned int days = year / 4 - year / 100 + year / 400 + 367 * static_cast<unsigned int>(mon) / 12 +
                              day + year * 365 - 719499;
    return ((static_cast<s64>(days) * 24 + hour) * 60 + min) * 60 + sec;
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs)
{
    timespec64 res;
    set_normalized_timespec64(&res, static_cast<s64>(static_cast<u64>(lhs.tv_sec) + static_cast<u64>(rhs.tv_sec)),
                              lhs.tv_nsec + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
        res.tv_sec = 0x7fffffffffffffffLL;
        res.tv_nsec = 0;
    }
    return res;
}

int do_sys_settimeofday64(const timespec64 *tv, const struct timezone *tz)
{
    if (tv && (!timespec64_valid(tv) || tv->tv_sec > SETTOD_MAX_SECONDS))
        return -EINVAL;
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    if (tz) {
        if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
            return -EINVAL;
        sys_tz = *tz;
        // No clock here is ever read from a local-time hardware clock, so
        // the first zone setting has no offset to undo.
    }
    if (tv)
        return do_settimeofday64(tv);
    return 0;
}

long __arm64_sys_gettimeofday(const pt_regs *regs)
{
    auto *tv = reinterpret_cast<__kernel_old_timeval __user *>(SC_ARG(regs, 0));
    auto *tz = reinterpret_cast<struct timezone __user *>(SC_ARG(regs, 1));
    if (tv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        const __kernel_old_timeval v = {ts.tv_sec, ts.tv_nsec / 1000};
        if (copy_to_user(tv, &v, sizeof(v)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

long __arm64_sys_settimeofday(const pt_regs *regs)
{
    auto *tv = reinterpret_cast<const __kernel_old_timeval __user *>(SC_ARG(regs, 0));
    auto *tz = reinterpret_cast<const struct timezone __user *>(SC_ARG(regs, 1));
    timespec64 new_ts;
    struct timezone new_tz;
    if (tv) {
        __kernel_old_timeval v;
        if (copy_from_user(&v, tv, sizeof(v)))
            return -EFAULT;
        if (static_cast<u64>(v.tv_usec) >= USEC_PER_SEC)
            return -EINVAL;
        new_ts = {v.tv_sec, static_cast<long>(v.tv_usec * NSEC_PER_USEC)};
    }
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}
