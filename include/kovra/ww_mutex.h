// Wound/wait mutexes: several locks of one class taken in any order. When two
// multi-lock operations contend, the class's rule makes one of them back off
// with -EDEADLK, drop all its locks of the class and retry with the same
// ticket, keeping its age.
#pragma once

#include <kovra/rtmutex.h>
#include <kovra/types.h>

struct task_struct;

// One per lock family: where tickets get their age, and which rule applies.
struct ww_class {
    u64 stamp;                // atomic; the last stamp handed out
    unsigned int is_wait_die; // 1: the younger dies; 0: the older wounds
};

#define DEFINE_WD_CLASS(name) struct ww_class name = {0, 1}
#define DEFINE_WW_CLASS(name) struct ww_class name = {0, 0}

// One per multi-lock operation, owned by the caller.
struct ww_ticket {
    task_struct *task;
    u64 stamp; // smaller is older
    unsigned int acquired;
    u16 wounded;
    u16 is_wait_die;
};

struct KOVRA_CAPABILITY("ww_mutex") ww_mutex {
    struct rt_mutex base;
    ww_ticket *ctx; // the holder's ticket; null when free or held without one
};

void ww_ticket_init(ww_ticket *ticket, ww_class *ww_class);
void ww_mutex_init(ww_mutex *lock, ww_class *ww_class);

// With a null ticket these are a plain priority-inheriting mutex.
int ww_mutex_lock(ww_mutex *lock, ww_ticket *ticket);
int ww_mutex_lock_interruptible(ww_mutex *lock, ww_ticket *ticket);
int ww_mutex_trylock(ww_mutex *lock, ww_ticket *ticket);
void ww_mutex_unlock(ww_mutex *lock);

// After a back-off the ticket holds nothing, so neither rule can make it give
// up: this wait ends with the lock.
static inline void ww_mutex_lock_slow(ww_mutex *lock, ww_ticket *ticket)
{
    ww_mutex_lock(lock, ticket);
}

// True when ticket a counts as younger than b: real-time and deadline
// priorities first, then the stamps.
bool ww_ticket_younger(const ww_ticket *a, const ww_ticket *b);
