// The architecture's part of time start-up: probe the timers the device tree
// describes and derive the delay-loop value from the counter's rate.

#include <kovra/arm_arch_timer.h>
#include <kovra/clocksource.h>
#include <kovra/panic.h>

extern unsigned long timer_lpj;

void time_init()
{
    timer_probe();
    const u32 rate = arch_timer_get_rate();
    if (!rate)
        panic("Unable to initialise architected timer.\n");
    timer_lpj = rate / 250;
}
