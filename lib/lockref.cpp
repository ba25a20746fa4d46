// Lock-plus-count operations, all under the lock.

#include <kovra/bug.h>
#include <kovra/lockref.h>

void lockref_get(lockref *lockref)
{
    spin_guard g(&lockref->lock);
    lockref->count++;
}

bool lockref_get_not_zero(lockref *lockref)
{
    spin_guard g(&lockref->lock);
    if (lockref->count <= 0)
        return false;
    lockref->count++;
    return true;
}

bool lockref_put_not_zero(lockref *lockref)
{
    spin_guard g(&lockref->lock);
    if (lockref->count <= 1)
        return false;
    lockref->count--;
    return true;
}

bool lockref_get_not_dead(lockref *lockref)
{
    spin_guard g(&lockref->lock);
    if (lockref->count < 0)
        return false;
    lockref->count++;
    return true;
}

bool lockref_put_or_lock(lockref *lockref)
{
    spin_lock(&lockref->lock);
    if (lockref->count <= 1)
        return false;
    lockref->count--;
    spin_unlock(&lockref->lock);
    return true;
}

void lockref_mark_dead(lockref *lockref)
{
    // The caller holds the lock; a free lock word means it does not.
    BUG_ON(!__atomic_load_n(&lockref->lock.wait_lock.val, __ATOMIC_RELAXED));
    lockref->count = LOCKREF_DEAD;
}

int lockref_put_return(lockref *)
{
    // No lock-free path: tell the caller to use the locked operations.
    return -1;
}
