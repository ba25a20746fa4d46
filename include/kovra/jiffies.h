// The tick counter and wrap-safe comparisons of tick values.
#pragma once

#include <kovra/types.h>

#define HZ 250

extern volatile unsigned long jiffies;
// The 64-bit tick count; on this 64-bit kernel `jiffies` is the same word.
extern volatile u64 jiffies_64;
// Ticks start 300 s before the 32-bit wrap so that wrap bugs show early.
#define INITIAL_JIFFIES 0xFFFEDB08UL
u64 get_jiffies_64();
unsigned int jiffies_to_msecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
