// The timekeeper's state, shared by the timekeeping core and the code that
// publishes it to the vDSO.
#pragma once

#include <kovra/clocksource.h>
#include <kovra/ktime.h>
#include <kovra/spinlock.h>
#include <kovra/time.h>

struct clock_read_base {
    clocksource *clock;
    u64 mask;
    u64 last_cycles;
    u32 mult;
    u32 shift;
    u64 shifted_ns;
    ktime_t base;
    ktime_t base_real;
};

struct timekeeper {
    clock_read_base mono;
    clock_read_base raw;
    s64 wall_sec;
    s64 mono_sec;
    timespec64 wall_to_mono;
    ktime_t offset_real;
    ktime_t offset_boot;
    ktime_t offset_tai;
    s32 tai_seconds;
    unsigned int clock_set_seq;
    u8 clocksource_seq;
    ktime_t next_leap;
    u64 raw_seconds;
    timespec64 mono_to_boot;
    u64 interval_cycles;
    u64 interval_shifted_ns;
    u64 interval_remainder;
    u64 raw_interval_shifted_ns;
    u64 ntp_interval_used;
    s64 ntp_error_acc;
    u32 ntp_error_scale;
    u32 ntp_error_mult;
    u32 skip_next_second;
};

// Serialises timekeeper updates (and direct changes of the vDSO page).
extern raw_spinlock_t timekeeping_lock;

// Copies the clock bases into the vDSO data page; called inside every
// timekeeper update.
void update_vsyscall(const timekeeper *tk);
