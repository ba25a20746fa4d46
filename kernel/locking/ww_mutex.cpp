// Wound/wait mutexes on the priority-inheriting core: the back-off rules run
// as hooks in the core's slow path, under the lock's wait_lock.

#include "rtmutex_common.h"

namespace {

inline ww_mutex *ww_of(rt_mutex_base *lock)
{
    return container_of(static_cast<rt_mutex *>(lock), &ww_mutex::base);
}

// A younger waiter that holds locks of the class must give them up rather
// than wait for an older operation: wake it so that its kill check says so.
void ww_die(pi_lock_waiter *waiter, ww_ticket *ticket)
{
    ww_ticket *w = waiter->ticket;
    if (w->acquired > 0 && ww_ticket_younger(w, ticket))
        wake_up_process(waiter->task);
}

// An older operation marks the younger holder; the holder backs off at its
// next wait, never while it runs.
bool ww_wound(rt_mutex_base *lock, ww_ticket *hold, ww_ticket *ticket)
{
    task_struct *owner = rt_mutex_owner(lock);
    if (!hold || !owner)
        return false;
    if (ticket->acquired == 0 || !ww_ticket_younger(hold, ticket))
        return false;
    WRITE_ONCE(hold->wounded, 1);
    if (owner != current)
        wake_up_process(owner);
    return true;
}

void ww_mutex_set_context_fastpath(ww_mutex *lock, ww_ticket *ticket) KOVRA_NO_TSA
{
    ticket->acquired++;
    WRITE_ONCE(lock->ctx, ticket);
    // Pairs with the barrier of the admission hook: either a new waiter sees
    // this holder and wounds it, or this holder sees the waiter here.
    smp_mb();
    rt_mutex_base *rtm = &lock->base;
    if (!READ_ONCE(rtm->waiters.rb_leftmost))
        return;
    raw_spin_lock(&rtm->wait_lock);
    ww_mutex_check_waiters(rtm, ticket);
    raw_spin_unlock(&rtm->wait_lock);
}

int __ww_rt_mutex_lock(ww_mutex *lock, ww_ticket *ticket, unsigned int state) KOVRA_NO_TSA
{
    if (ticket) {
        if (unlikely(READ_ONCE(lock->ctx) == ticket))
            return -EALREADY;
        // Holding nothing means any earlier back-off is complete.
        if (ticket->acquired == 0)
            ticket->wounded = 0;
    }
    rt_mutex_base *rtm = &lock->base;
    if (likely(rt_mutex_cmpxchg_acquire(rtm, nullptr, current))) {
        if (ticket)
            ww_mutex_set_context_fastpath(lock, ticket);
        return 0;
    }
    return rt_mutex_slowlock(rtm, ticket, state);
}

} // namespace

bool ww_ticket_younger(const ww_ticket *a, const ww_ticket *b)
{
    const int a_prio = READ_ONCE(a->task->prio);
    const int b_prio = READ_ONCE(b->task->prio);
    if (a_prio < MAX_RT_PRIO || b_prio < MAX_RT_PRIO) {
        if (a_prio != b_prio)
            return a_prio > b_prio;
        if (a_prio < 0) {
            const u64 a_dl = READ_ONCE(a->task->deadline.deadline);
            const u64 b_dl = READ_ONCE(b->task->deadline.deadline);
            if (a_dl != b_dl)
                return static_cast<s64>(b_dl - a_dl) < 0;
        }
    }
    return static_cast<s64>(a->stamp - b->stamp) > 0;
}

void ww_ticket_init(ww_ticket *ticket, ww_class *ww_class)
{
    ticket->task = current;
    ticket->stamp = __atomic_add_fetch(&ww_class->stamp, 1, __ATOMIC_RELAXED);
    ticket->acquired = 0;
    ticket->wounded = 0;
    ticket->is_wait_die = static_cast<u16>(ww_class->is_wait_die);
}

void ww_mutex_init(ww_mutex *lock, ww_class *)
{
    rt_mutex_base_init(&lock->base);
    lock->ctx = nullptr;
}

void ww_mutex_check_waiters(rt_mutex_base *lock, ww_ticket *ticket)
{
    for (rbtree_node *n = rb_first_cached(&lock->waiters); n; n = rb_next(n)) {
        pi_lock_waiter *w = lock_key_waiter(n);
        if (!w->ticket)
            continue;
        if (ticket->is_wait_die) {
            ww_die(w, ticket);
            return;
        }
        if (ww_wound(lock, ticket, w->ticket))
            return;
    }
}

void ww_mutex_lock_acquired(rt_mutex_base *lock, ww_ticket *ticket)
{
    ticket->acquired++;
    WRITE_ONCE(ww_of(lock)->ctx, ticket);
}

int ww_mutex_add_waiter(rt_mutex_base *lock, pi_lock_waiter *waiter, ww_ticket *ticket)
{
    // From the least important waiter up to the first older one: the younger
    // ones passed on the way must not wait behind this ticket's locks.
    for (rbtree_node *n = rb_last(&lock->waiters.rb_root); n; n = rb_prev(n)) {
        pi_lock_waiter *w = lock_key_waiter(n);
        if (w == waiter || !w->ticket)
            continue;
        if (ww_ticket_younger(ticket, w->ticket)) {
            if (ticket->is_wait_die && ticket->acquired > 0)
                return -EDEADLK;
            break;
        }
        if (ticket->is_wait_die)
            ww_die(w, ticket);
    }
    if (!ticket->is_wait_die) {
        // Pairs with the barrier after a fast-path holder published its ticket.
        smp_mb();
        ww_wound(lock, READ_ONCE(ww_of(lock)->ctx), ticket);
    }
    return 0;
}

int ww_mutex_check_kill(rt_mutex_base *lock, pi_lock_waiter *waiter, ww_ticket *ticket)
{
    // Nothing held, nothing to give back: keep waiting.
    if (ticket->acquired == 0)
        return 0;
    if (!ticket->is_wait_die)
        return READ_ONCE(ticket->wounded) ? -EDEADLK : 0;

    ww_ticket *hold = READ_ONCE(ww_of(lock)->ctx);
    if (hold && ww_ticket_younger(ticket, hold))
        return -EDEADLK;
    for (rbtree_node *n = rb_prev(&waiter->lock_key.entry); n; n = rb_prev(n)) {
        if (lock_key_waiter(n)->ticket)
            return -EDEADLK;
    }
    return 0;
}

int ww_mutex_lock(ww_mutex *lock, ww_ticket *ticket)
{
    return __ww_rt_mutex_lock(lock, ticket, TASK_UNINTERRUPTIBLE);
}

int ww_mutex_lock_interruptible(ww_mutex *lock, ww_ticket *ticket)
{
    return __ww_rt_mutex_lock(lock, ticket, TASK_INTERRUPTIBLE);
}

int ww_mutex_trylock(ww_mutex *lock, ww_ticket *ticket) KOVRA_NO_TSA
{
    if (!ticket)
        return rt_mutex_trylock(&lock->base);
    if (ticket->acquired == 0)
        ticket->wounded = 0;
    if (!__rt_mutex_trylock(&lock->base))
        return 0;
    ww_mutex_set_context_fastpath(lock, ticket);
    return 1;
}

void ww_mutex_unlock(ww_mutex *lock) KOVRA_NO_TSA
{
    if (ww_ticket *ctx = lock->ctx) {
        if (ctx->acquired > 0)
            ctx->acquired--;
        WRITE_ONCE(lock->ctx, nullptr);
    }
    __rt_mutex_unlock(&lock->base);
}
