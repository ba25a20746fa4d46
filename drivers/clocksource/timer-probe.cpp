// Early timer drivers: the clock-event devices and counters that the tick
// and timekeeping need are probed from the device tree before the driver
// model exists.
#include <kovra/errno.h>
#include <kovra/printk.h>

#include "timer-of.h"

#define TIMER_OF_DECLARE(compat, fn)                                                            \
    {"", "", compat, reinterpret_cast<const void *>(static_cast<timer_of_init_fn>(fn))}

// Only the drivers built into this kernel are listed; the table ends with
// an empty entry.
static const dt_match_entry timer_of_match_table[] = {
    TIMER_OF_DECLARE("arm,armv8-timer", arch_timer_of_init),
    TIMER_OF_DECLARE("arm,armv7-timer", arch_timer_of_init),
    {},
};

void timer_probe()
{
    const dt_match_entry *match;
    unsigned int timers = 0;

    for (device_node *np = of_find_matching_node_and_match(nullptr, timer_of_match_table, &match); np;
         np = of_find_matching_node_and_match(np, timer_of_match_table, &match)) {
        if (!of_device_is_available(np))
            continue;
        const timer_of_init_fn init_func = reinterpret_cast<timer_of_init_fn>(const_cast<void *>(match->data));
        const int ret = init_func(np);
        if (ret) {
            if (ret != -EPROBE_DEFER)
                pr_err("Failed to initialize '%pOF': %d\n", static_cast<void *>(np), ret);
            continue;
        }
        timers++;
    }
    // The ACPI timer table (GTDT) is probed here once ACPI tables are read.
    if (!timers)
        pr_crit("%s: no matching timers found\n", "timer_probe");
}
