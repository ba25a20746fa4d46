// The switch that turns lock debugging off after its first report, so one
// broken lock does not bury the log in follow-on reports.

#include <kovra/debug_locks.h>
#include <kovra/printk.h>

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off()
{
    if (!__atomic_load_n(&debug_locks, __ATOMIC_RELAXED))
        return 0;
    if (!__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST))
        return 0;
    if (__atomic_load_n(&debug_locks_silent, __ATOMIC_RELAXED))
        return 0;
    console_verbose();
    return 1;
}
