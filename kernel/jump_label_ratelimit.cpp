// Rate-limited keys: the last holder's decrement runs from delayed work, so
// a key that is dropped and taken again within the delay never has its
// sites rewritten twice.

#include <kovra/jump_label.h>
#include <kovra/jump_label_ratelimit.h>
#include <kovra/kernel.h>

void jump_label_rate_limit_timer(wheel_timer *t)
{
    rate_limited_key *rl = container_of(t, &rate_limited_key::timer);
    queue_work(system_wq, &rl->work);
}

void jump_label_update_timeout(work_item *work)
{
    rate_limited_key *rl = container_of(work, &rate_limited_key::work);
    static_key_slow_dec(&rl->key);
}

void jump_label_rate_limit(rate_limited_key *key, unsigned long rl)
{
    static_key_check_initialized(__func__, &key->key);
    key->timeout = rl;
    INIT_WORK(&key->work, jump_label_update_timeout);
    timer_setup(&key->timer, jump_label_rate_limit_timer, TIMER_F_IRQSAFE);
}

// Only the last holder is deferred; while the delay runs the key stays on,
// so holders that come and go meanwhile patch nothing.
void __static_key_slow_dec_deferred(static_key *key, rate_limited_key *rl, unsigned long timeout)
{
    static_key_check_initialized(__func__, key);
    if (static_key_dec_not_one(key))
        return;
    // A pending delayed decrement is not armed again: one per holder.
    if (!timer_pending(&rl->timer) && !work_pending(&rl->work))
        mod_timer(&rl->timer, jiffies + timeout);
}

void __static_key_deferred_flush(static_key *key, rate_limited_key *rl)
{
    static_key_check_initialized(__func__, key);
    if (timer_delete(&rl->timer))
        queue_work(system_wq, &rl->work);
    flush_work(&rl->work);
}
