// The tick's one-shot and tickless side as far as the periodic tick needs
// it. Until the scheduler tick runs on its own hrtimer, a CPU stays in
// periodic mode: the one-shot switch is never reported as possible.
#include <kovra/tick.h>

#include "tick-internal.h"

void tick_nohz_init() {}

// Timekeeping or a new one-shot device would let a CPU re-check whether it
// may switch; nothing to record while the switch is not offered.
void tick_clock_notify() {}
void tick_oneshot_notify() {}

int tick_check_oneshot_change(int)
{
    return 0;
}

// The tick never stops, so there is no stale jiffies value to catch up on
// interrupt entry and nothing to re-stop on exit.
void tick_irq_enter() {}
void tick_nohz_irq_exit() {}
