// The scheduler clock: the architected counter behind sched_clock is one
// global, monotonic clock, so the only state is whether it has started.

#include "sched.h"

static bool sched_clock_started;

u64 sched_clock_cpu(int)
{
    if (unlikely(!READ_ONCE(sched_clock_started)))
        return 0;
    return sched_clock();
}

u64 running_clock()
{
    return sched_clock();
}

void sched_clock_init()
{
    WRITE_ONCE(sched_clock_started, true);
    local_irq_disable();
    generic_sched_clock_init();
    local_irq_enable();
}
