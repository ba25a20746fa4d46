// Kernel time values: signed 64-bit nanoseconds, and seconds plus
// nanoseconds for what user space and the wall clock see.
#pragma once

#include <kovra/types.h>

typedef s64 ktime_t;

#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L
#define NSEC_PER_SEC 1000000000L
#define TICK_NSEC 4000000L

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}

static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline ktime_t ns_to_ktime(u64 ns) { return static_cast<ktime_t>(ns); }
static inline ktime_t ms_to_ktime(u64 ms) { return static_cast<ktime_t>(ms * NSEC_PER_MSEC); }
static inline ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + static_cast<s64>(ns); }
static inline bool ktime_before(ktime_t a, ktime_t b) { return a < b; }
static inline bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
static inline s64 ktime_to_us(ktime_t kt) { return kt / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(ktime_t kt) { return kt / NSEC_PER_MSEC; }

// a + b, or KTIME_MAX when the sum overflows.
static inline ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
    ktime_t res = static_cast<ktime_t>(static_cast<u64>(lhs) + static_cast<u64>(rhs));
    if (res < 0 || res < lhs || res < rhs)
        res = KTIME_MAX;
    return res;
}

static inline ktime_t timespec64_to_ktime(timespec64 ts)
{
    return ktime_set(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec));
}

// Floor division, so negative times keep a non-negative nanosecond part.
static inline timespec64 ns_to_timespec64(s64 nsec)
{
    timespec64 ts = {nsec / NSEC_PER_SEC, static_cast<long>(nsec % NSEC_PER_SEC)};
    if (ts.tv_nsec < 0) {
        ts.tv_sec--;
        ts.tv_nsec += NSEC_PER_SEC;
    }
    return ts;
}
#define ktime_to_timespec64(kt) ns_to_timespec64(kt)

static inline void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec)
{
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = static_cast<long>(nsec);
}

static inline timespec64 timespec64_add(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
    return r;
}

static inline timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
    return r;
}

static inline int timespec64_compare(const timespec64 *a, const timespec64 *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    return a->tv_nsec < b->tv_nsec ? -1 : (a->tv_nsec > b->tv_nsec);
}

ktime_t ktime_get();
