// Time records of the system-call interface.
#pragma once

#include <abi/types.h>

struct __kernel_timespec {
    __s64 tv_sec;
    __s64 tv_nsec;
};
KOVRA_ABI_ASSERT(sizeof(struct __kernel_timespec) == 16);

struct __kernel_old_timeval {
    __s64 tv_sec;
    __s64 tv_usec;
};
KOVRA_ABI_ASSERT(sizeof(struct __kernel_old_timeval) == 16);

struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
KOVRA_ABI_ASSERT(sizeof(struct timezone) == 8);

// Clock ids.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11
#define MAX_CLOCKS 16

#define TIMER_ABSTIME 0x01
