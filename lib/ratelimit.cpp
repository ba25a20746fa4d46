// Message rate limiting. The state is taken with trylock only, so a caller
// in any context (including one that interrupted the holder) never spins:
// it is simply told to stay silent.

#include <kovra/printk.h>
#include <kovra/ratelimit.h>

int ___ratelimit(ratelimit_window *rs, const char *func)
{
    const int interval = READ_ONCE(rs->interval);
    const int burst = READ_ONCE(rs->burst);
    if (!interval)
        return 1;

    if (!raw_spin_trylock(&rs->lock))
        return 0;

    if (!rs->begin)
        rs->begin = jiffies;

    if (time_is_before_jiffies(rs->begin + static_cast<unsigned long>(interval))) {
        if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
            rs->missed = 0;
        }
        rs->begin = jiffies;
        rs->printed = 0;
    }

    int ret;
    if (burst && burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    raw_spin_unlock(&rs->lock);
    return ret;
}
