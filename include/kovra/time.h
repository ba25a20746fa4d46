// Time values crossing the system-call boundary, the time zone, and the
// conversions between ticks, clock ticks and nanoseconds.
#pragma once

#include <abi/time.h>
#include <kovra/ktime.h>
#include <kovra/uaccess.h>

extern struct timezone sys_tz;

int get_timespec64(timespec64 *ts, const __kernel_timespec __user *uts);
int put_timespec64(const timespec64 *ts, __kernel_timespec __user *uts);
bool timespec64_valid(const timespec64 *ts);
int do_sys_settimeofday64(const timespec64 *tv, const struct timezone *tz);

unsigned long timespec64_to_jiffies(const timespec64 *value);
void jiffies_to_timespec64(unsigned long jiffies, timespec64 *value);
unsigned long jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                  unsigned int min, unsigned int sec);
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);

// The clocks the clock calls serve: reading, resolution, sleeping.
struct k_clock {
    int (*clock_getres)(int which_clock, timespec64 *tp);
    int (*clock_set)(int which_clock, const timespec64 *tp);
    int (*clock_get_timespec)(int which_clock, timespec64 *tp);
    ktime_t (*clock_get_ktime)(int which_clock);
    int (*nsleep)(int which_clock, int flags, const timespec64 *rqtp);
};
const k_clock *clockid_to_kclock(int id);
// The CPU-time clocks: the caller's process and thread, and any task's
// clock named by a negative id.
extern const k_clock clock_process;
extern const k_clock clock_thread;
extern const k_clock clock_posix_cpu;

// The sleep of nanosleep and clock_nanosleep, after the caller has set up
// the task's restart record: 0, or a restart code when a signal ended it
// (the time left is stored where the record says).
long hrtimer_nanosleep(ktime_t rqtp, bool absolute, int clockid);

// CPU time consumed by a whole process, in nanoseconds.
u64 thread_group_sched_runtime(struct task_struct *p);
