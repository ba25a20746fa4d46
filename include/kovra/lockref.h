// A count and the lock that guards it, changed together. The lock sleeps in
// this kernel, so there is no lock-free fast path: every operation locks.
#pragma once

#include <kovra/spinlock.h>

struct lockref {
    spinlock_t lock;
    int count;
};

// A count that marks the object dead.
#define LOCKREF_DEAD (-128)

void lockref_get(lockref *lockref);
bool lockref_get_not_zero(lockref *lockref);
bool lockref_put_not_zero(lockref *lockref);
bool lockref_get_not_dead(lockref *lockref);
// False with the lock held when the count would drop to zero.
bool lockref_put_or_lock(lockref *lockref) KOVRA_NO_TSA;
void lockref_mark_dead(lockref *lockref);
int lockref_put_return(lockref *lockref);

static inline bool __lockref_is_dead(const lockref *l)
{
    return l->count < 0;
}
