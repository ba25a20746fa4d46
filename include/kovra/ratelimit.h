// Rate limiting of repeated messages: at most `burst` per `interval` ticks.
#pragma once

#include <kovra/jiffies.h>
#include <kovra/spinlock.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10
// The owner prints the suppression summary itself when it releases the window.
#define RATELIMIT_MSG_ON_RELEASE 1UL

struct ratelimit_window {
    raw_spinlock_t lock;
    int interval;
    int burst;
    int printed;
    int missed;
    unsigned long begin;
    unsigned long flags;
};
typedef ratelimit_window ratelimit_state;

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)                                 \
    {__RAW_SPIN_LOCK_UNLOCKED(name), (interval_init), (burst_init), 0, 0, 0, 0}
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                               \
    ratelimit_window name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(ratelimit_window *rs, int interval, int burst)
{
    *rs = ratelimit_window{};
    raw_spin_lock_init(&rs->lock);
    rs->interval = interval;
    rs->burst = burst;
}

int ___ratelimit(ratelimit_window *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
