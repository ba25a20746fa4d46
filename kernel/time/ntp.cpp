// Clock discipline state as timekeeping consumes it. Until adjtimex can
// steer it, the tick length is the nominal one and no leap second is ever
// scheduled.
#include <kovra/jiffies.h>

#include "ntp_internal.h"

static u64 tick_length;
static const u64 tick_length_base = static_cast<u64>(TICK_NSEC) << NTP_SCALE_SHIFT;

void ntp_clear()
{
    tick_length = tick_length_base;
}

void ntp_init()
{
    ntp_clear();
}

u64 ntp_tick_length()
{
    return tick_length ? tick_length : tick_length_base;
}

ktime_t ntp_get_next_leap()
{
    return KTIME_MAX;
}

int second_overflow(s64)
{
    return 0;
}
