// Keys whose last holder lets go late: the final decrement waits for a
// delay, so a key toggled often stays on instead of rewriting its sites
// on every change.
#pragma once

#include <kovra/static_key.h>
#include <kovra/timer.h>
#include <kovra/workqueue.h>

struct rate_limited_key {
    static_key key;
    unsigned long timeout;   // jiffies before a disable takes effect
    // The delayed work that drops the deferred holder: its timer queues
    // `work` on the system workqueue.
    work_item work;
    wheel_timer timer;
};

struct static_key_deferred {
    rate_limited_key rl;
};

void jump_label_update_timeout(work_item *work);
void jump_label_rate_limit_timer(wheel_timer *timer);

// A key usable at once, as jump_label_rate_limit would set it up.
#define DEFINE_STATIC_KEY_DEFERRED_FALSE(name, rl_timeout)                                       \
    static_key_deferred name = {                                                                 \
        .rl = {.key = STATIC_KEY_INIT_FALSE,                                                     \
               .timeout = (rl_timeout),                                                          \
               .work = {.data = {static_cast<long>(WORK_DATA_NO_POOL)},                          \
                        .entry = {&name.rl.work.entry, &name.rl.work.entry},                     \
                        .func = jump_label_update_timeout},                                      \
               .timer = {.link = {nullptr, nullptr},                                             \
                         .expires = 0,                                                           \
                         .function = jump_label_rate_limit_timer,                                \
                         .flags = TIMER_F_IRQSAFE}}}

void jump_label_rate_limit(rate_limited_key *key, unsigned long rl);
void __static_key_slow_dec_deferred(static_key *key, rate_limited_key *rl, unsigned long timeout);
void __static_key_deferred_flush(static_key *key, rate_limited_key *rl);

// Shared with the key code: the warning for a key used before the table is
// linked, and the lock-free part of a decrement (true when done).
void static_key_check_initialized(const char *func, static_key *key);
bool static_key_dec_not_one(static_key *key);

static inline void static_key_slow_dec_deferred(static_key_deferred *key)
{
    __static_key_slow_dec_deferred(&key->rl.key, &key->rl, key->rl.timeout);
}
static inline void static_key_deferred_flush(static_key_deferred *key)
{
    __static_key_deferred_flush(&key->rl.key, &key->rl);
}
static inline void static_key_slow_inc_deferred(static_key_deferred *key)
{
    static_key_slow_inc(&key->rl.key);
}
