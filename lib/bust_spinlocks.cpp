// Crash reports in progress: console locks may be broken to get them out.

#include <kovra/console.h>
#include <kovra/printk.h>

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    console_unblank();
    if (--oops_in_progress == 0)
        wake_up_klogd();
}
