// The rules of an offloaded CPU's bypass list, apart from the locking that
// applies them: where a new callback goes, and when the group thread
// flushes a bypass into the list.
#pragma once

#include <kovra/jiffies.h>

enum nocb_bypass_action {
    NOCB_ENQUEUE_PLAIN,  // switching, or too early: lock and enqueue
    NOCB_FLUSH_ENQUEUE,  // light load: flush the bypass, then enqueue
    NOCB_FLUSH_WITH_CB,  // old or full bypass: flush it with this callback
    NOCB_USE_BYPASS,     // flood: append to the bypass
};

// The per-jiffy count of direct enqueues, updated for one more call at
// jiffy j: within the same jiffy it grows; a new jiffy decays it by a
// jiffy's allowance, to no more than one allowance.
static inline int nocb_direct_count(unsigned long *last, int count, unsigned long j, int lim)
{
    if (j == *last)
        return count + 1;
    *last = j;
    if (count < lim)
        return 0;
    return count - lim > lim ? lim : count - lim;
}

// Where a callback goes on an offloaded list. `bypass_ncbs` and
// `bypass_first` describe the bypass; the direct-enqueue counter is
// updated unless the list is switching or the scheduler is not running.
static inline nocb_bypass_action nocb_bypass_decide(bool completely_offloaded, bool scheduler_running,
                                                   unsigned long *direct_time, int *direct_count,
                                                   long bypass_ncbs, unsigned long bypass_first,
                                                   unsigned long j, long qhimark, int lim)
{
    if (!completely_offloaded || !scheduler_running)
        return NOCB_ENQUEUE_PLAIN;
    *direct_count = nocb_direct_count(direct_time, *direct_count, j, lim);
    if (*direct_count < lim)
        return NOCB_FLUSH_ENQUEUE;
    if ((bypass_ncbs && j != bypass_first) || bypass_ncbs >= qhimark)
        return NOCB_FLUSH_WITH_CB;
    return NOCB_USE_BYPASS;
}

// The group thread flushes a bypass older than a jiffy or over twice the
// high-water mark.
static inline bool nocb_gp_should_flush(long bypass_ncbs, unsigned long bypass_first, unsigned long j,
                                        long qhimark)
{
    return bypass_ncbs && (time_after(j, bypass_first + 1) || bypass_ncbs > 2 * qhimark);
}
