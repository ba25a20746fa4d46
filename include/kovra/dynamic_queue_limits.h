// Dynamic queue limits: how many bytes a transmit queue may have outstanding
// in the device, learned from completions. All counters wrap; differences are
// taken in 32 bits.
#pragma once

#include <kovra/compiler.h>
#include <kovra/types.h>

#define DQL_MAX_LIMIT 0x70000000u

struct dql {
    // Written by the enqueue path.
    unsigned int queued_total;
    unsigned int queue_cap;  // limit + completed_total
    unsigned int last_enqueue;

    // Written by the completion path, on its own cache line.
    alignas(64) unsigned int limit;
    unsigned int completed_total;
    unsigned int prev_over_limit;
    unsigned int prev_queued_total;
    unsigned int prev_last_enqueue;
    unsigned int min_slack;
    unsigned long slack_since;  // jiffies

    unsigned int limit_max;
    unsigned int limit_min;
    unsigned int slack_hold;  // jiffies
};
static_assert(__builtin_offsetof(dql, limit) == 64);

// The enqueue side: count bytes handed to the device.
static inline void dql_queued(dql *d, unsigned int count)
{
    d->last_enqueue = count;
    WRITE_ONCE(d->queued_total, d->queued_total + count);
}

// Room left below the limit; negative when over it.
static inline int dql_avail(const dql *d)
{
    return static_cast<int>(READ_ONCE(d->queue_cap) - READ_ONCE(d->queued_total));
}

void dql_completed(dql *d, unsigned int count);
void dql_reset(dql *d);
void dql_init(dql *d, unsigned int hold_time);
