// The locks behind DO_ONCE: one for sections that run in atomic context, one
// for sections that may sleep. Both are taken only until a site's body has
// run; after that its key keeps callers away.

#include <kovra/once.h>
#include <kovra/spinlock.h>

static DEFINE_SPINLOCK(once_lock);
static DEFINE_MUTEX(once_mutex);

bool __do_once_start(bool *done, unsigned long *flags)
{
    *flags = spin_lock_irqsave(&once_lock);
    if (*done) {
        spin_unlock_irqrestore(&once_lock, *flags);
        return false;
    }
    return true;
}

// The key goes off with a release store: a caller that sees it off skips
// the lock, and must still see everything the body wrote.
void __do_once_done(bool *done, bool *once_key, unsigned long *flags)
{
    *done = true;
    smp_store_release(once_key, false);
    spin_unlock_irqrestore(&once_lock, *flags);
}

bool __do_once_sleepable_start(bool *done)
{
    mutex_lock(&once_mutex);
    if (*done) {
        mutex_unlock(&once_mutex);
        return false;
    }
    return true;
}

void __do_once_sleepable_done(bool *done, bool *once_key)
{
    *done = true;
    smp_store_release(once_key, false);
    mutex_unlock(&once_mutex);
}
