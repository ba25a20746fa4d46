// The clock and time-of-day system calls over the emulated counter, and the
// tick and calendar conversions they rest on.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <kovra/errno.h>
#include <kovra/jiffies.h>
#include <kovra/ktime.h>
#include <kovra/timekeeping.h>
#include <asm/ptrace.h>

#include "time_env.h"

// The code under test, declared here: the kernel's system-call and time
// headers define names the host's C library defines too (its struct
// timezone has the same layout as the kernel's).
struct __kernel_timespec {
    s64 tv_sec;
    s64 tv_nsec;
};
struct __kernel_old_timeval {
    s64 tv_sec;
    s64 tv_usec;
};
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
             unsigned int sec);
unsigned long timespec64_to_jiffies(const timespec64 *value);
unsigned long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);

long __arm64_sys_clock_gettime(const pt_regs *regs);
long __arm64_sys_clock_settime(const pt_regs *regs);
long __arm64_sys_clock_getres(const pt_regs *regs);
long __arm64_sys_clock_nanosleep(const pt_regs *regs);
long __arm64_sys_gettimeofday(const pt_regs *regs);
long __arm64_sys_settimeofday(const pt_regs *regs);

namespace {

template <typename... A>
long call(long (*fn)(const pt_regs *), A... args)
{
    pt_regs regs{};
    const unsigned long v[] = {static_cast<unsigned long>(args)...};
    for (size_t i = 0; i < sizeof...(A); i++)
        regs.regs[i] = v[i];
    return fn(&regs);
}

long gettime(int clock, __kernel_timespec *ts)
{
    return call(__arm64_sys_clock_gettime, clock, reinterpret_cast<unsigned long>(ts));
}

s64 ns_of(const __kernel_timespec &ts)
{
    return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

TEST(ClockCalls, MonotonicClocksNeverGoBack)
{
    time_env_boot();
    for (int clock : {CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME, CLOCK_MONOTONIC_COARSE}) {
        __kernel_timespec prev{};
        ASSERT_EQ(gettime(clock, &prev), 0) << clock;
        for (u64 step : {16ULL, 4000000ULL, 999999984ULL, 16ULL}) {
            time_env_advance_ns(step);
            time_env_tick();
            __kernel_timespec now{};
            ASSERT_EQ(gettime(clock, &now), 0);
            EXPECT_GE(ns_of(now), ns_of(prev)) << clock;
            EXPECT_LT(now.tv_nsec, NSEC_PER_SEC);
            prev = now;
        }
    }
    // Setting the wall clock moves real time only.
    __kernel_timespec mono_before{}, mono_after{};
    ASSERT_EQ(gettime(CLOCK_MONOTONIC, &mono_before), 0);
    const __kernel_timespec wall = {1700000000, 5};
    EXPECT_EQ(call(__arm64_sys_clock_settime, CLOCK_REALTIME, reinterpret_cast<unsigned long>(&wall)), 0);
    __kernel_timespec real{};
    ASSERT_EQ(gettime(CLOCK_REALTIME, &real), 0);
    EXPECT_EQ(real.tv_sec, 1700000000);
    ASSERT_EQ(gettime(CLOCK_MONOTONIC, &mono_after), 0);
    EXPECT_LT(ns_of(mono_after) - ns_of(mono_before), NSEC_PER_SEC);
}

TEST(ClockCalls, UnknownAndReadOnlyClocks)
{
    time_env_boot();
    __kernel_timespec ts{};
    const unsigned long p = reinterpret_cast<unsigned long>(&ts);
    for (int clock : {10, 12, 16, -5})
        EXPECT_EQ(gettime(clock, &ts), -EINVAL) << clock;
    EXPECT_EQ(call(__arm64_sys_clock_settime, CLOCK_MONOTONIC, p), -EINVAL);
    EXPECT_EQ(call(__arm64_sys_clock_getres, CLOCK_REALTIME_COARSE, p), 0);
    EXPECT_EQ(ts.tv_nsec, TICK_NSEC);
    EXPECT_EQ(call(__arm64_sys_clock_getres, CLOCK_MONOTONIC, 0), 0);
    // Sleeping needs a clock with a sleep operation.
    EXPECT_EQ(call(__arm64_sys_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, p, 0), -EOPNOTSUPP);
    EXPECT_EQ(call(__arm64_sys_clock_nanosleep, 12, 0, p, 0), -EINVAL);
}

TEST(TimeOfDay, SetRejectsOutOfRangeValues)
{
    time_env_boot();
    struct Case {
        s64 sec, usec;
        bool with_tv;
        int minuteswest;
        bool with_tz;
        long err;
    };
    for (const Case &c : std::initializer_list<Case>{
             {0, 1000000, true, 0, false, -EINVAL},
             {-1, 0, true, 0, false, -EINVAL},
             {8277292036, 0, true, 0, false, -EINVAL},
             {0, 0, false, 901, true, -EINVAL},
             {0, 0, false, -900, true, 0},
             {1600000000, 999999, true, 60, true, 0},
         }) {
        __kernel_old_timeval tv = {c.sec, c.usec};
        struct timezone tz = {c.minuteswest, 0};
        EXPECT_EQ(call(__arm64_sys_settimeofday, c.with_tv ? reinterpret_cast<unsigned long>(&tv) : 0,
                       c.with_tz ? reinterpret_cast<unsigned long>(&tz) : 0),
                  c.err)
            << c.sec << " " << c.usec << " " << c.minuteswest;
    }
    struct timezone got{};
    EXPECT_EQ(call(__arm64_sys_gettimeofday, 0, reinterpret_cast<unsigned long>(&got)), 0);
    EXPECT_EQ(got.tz_minuteswest, 60);
}

TEST(TimeConversions, TicksAndCalendar)
{
    EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
    EXPECT_EQ(mktime64(2000, 2, 29, 23, 59, 59), 951868799);
    struct Case {
        timespec64 ts;
        unsigned long jiffies;
    };
    for (const Case &c : std::initializer_list<Case>{
             {{0, 1}, 1}, {{1, 0}, 250}, {{0, 4000000}, 1}, {{0, 4000001}, 2}, {{2199023255, 7}, 549755813750}}) {
        timespec64 ts = c.ts;
        EXPECT_EQ(timespec64_to_jiffies(&ts), c.jiffies) << c.ts.tv_sec << "." << c.ts.tv_nsec;
    }
    EXPECT_EQ(clock_t_to_jiffies(3), 7ul);
    EXPECT_EQ(clock_t_to_jiffies(0x6666666666666637UL), 18446744073709551497UL);
    EXPECT_EQ(clock_t_to_jiffies(0x6666666666666638UL), ~0UL);
    EXPECT_EQ(jiffies_to_clock_t(250), 100ul);
    const timespec64 sum = timespec64_add_safe({0x7fffffffffffffffLL, 0}, {1, 0});
    EXPECT_EQ(sum.tv_sec, 0x7fffffffffffffffLL);
    EXPECT_EQ(sum.tv_nsec, 0);
}

} // namespace
