// Deferred-execution calls of code that arms timers, queues work or flips
// static keys, for host tests that do not build the real ones: a timer is
// only marked pending (a test fires it by hand), no work is ever queued and
// a key is a plain count. Weak, so tests that build the real workqueue,
// timers or keys keep those.

#include <kovra/static_key.h>
#include <kovra/timer.h>
#include <kovra/workqueue.h>

[[gnu::weak]] workqueue *system_wq;

[[gnu::weak]] workqueue *alloc_workqueue(const char *, unsigned int, int, ...)
{
    return nullptr;
}

[[gnu::weak]] bool queue_work_on(int, workqueue *, work_item *)
{
    return false;
}

[[gnu::weak]] bool flush_work(work_item *)
{
    return false;
}

[[gnu::weak]] void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), unsigned int flags,
                                  const char *, void *)
{
    timer->link.next = nullptr;
    timer->link.pprev = nullptr;
    timer->function = func;
    timer->flags = flags;
}

[[gnu::weak]] int mod_timer(wheel_timer *timer, unsigned long expires)
{
    const bool was_pending = timer_pending(timer);
    timer->expires = expires;
    timer->link.pprev = &timer->link.next;
    return was_pending;
}

[[gnu::weak]] int timer_delete_sync(wheel_timer *timer)
{
    const bool was_pending = timer_pending(timer);
    timer->link.pprev = nullptr;
    return was_pending;
}

[[gnu::weak]] int static_key_count(static_key *key)
{
    return atomic_read(&key->enabled);
}

[[gnu::weak]] void static_key_enable(static_key *key)
{
    atomic_set(&key->enabled, 1);
}
