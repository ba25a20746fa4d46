#include "time_env.h"

#include <kovra/clocksource.h>
#include <kovra/hrtimer.h>
#include <kovra/jiffies.h>
#include <kovra/timekeeping.h>
#include <kovra/timer.h>

#include "percpu_host.h"

u64 time_env_cycles;

static u64 test_counter_read(clocksource *) { return time_env_cycles; }

static clocksource test_counter = {
    .read = test_counter_read,
    .mask = CLOCKSOURCE_MASK(56),
    .name = "test_counter",
    .rating = 400,
    .flags = CS_FLAG_CONTINUOUS,
};

void time_env_boot()
{
    static bool booted;
    if (booted)
        return;
    booted = true;
    kovra_set_current_cpu(0);
    init_jiffies_clocksource();
    timekeeping_init();
    init_timers();
    hrtimers_init();
    clocksource_done_booting();
    __clocksource_register_scale(&test_counter, 1, 62500000);
}

void time_env_advance_ns(u64 ns)
{
    time_env_cycles += ns / 16;
}

void time_env_tick()
{
    time_env_advance_ns(4000000);
    do_timer(1);
    update_wall_time();
    update_process_times(0);
    time_env_run_softirqs();
}
