// What timekeeping asks of the NTP clock discipline.
#pragma once

#include <kovra/ktime.h>
#include <kovra/types.h>

// Nanoseconds per tick scaled by 2^32.
#define NTP_SCALE_SHIFT 32

void ntp_init();
void ntp_clear();
u64 ntp_tick_length();
ktime_t ntp_get_next_leap();
int second_overflow(s64 secs);
