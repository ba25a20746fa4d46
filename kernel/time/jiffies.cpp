// The tick counter. Kept apart from the rest of the time code so that a
// reader of jiffies pulls in nothing else.
#include <kovra/jiffies.h>
#include <kovra/ktime.h>

#include "tick-internal.h"

// One word serves as both names on a 64-bit kernel.
volatile u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

DEFINE_RAW_SPINLOCK(jiffies_update_lock);
seqcount_t jiffies_update_seq = SEQCNT_ZERO(jiffies_update_seq);

u64 get_jiffies_64()
{
    return jiffies_64;
}

unsigned int jiffies_to_msecs(unsigned long j)
{
    return static_cast<unsigned int>(j * (MSEC_PER_SEC / HZ));
}

unsigned long __msecs_to_jiffies(unsigned int m)
{
    return (static_cast<unsigned long>(m) + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

