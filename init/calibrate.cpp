// Delay-loop calibration: loops of the architecture's delay per timer tick.

#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kstrtox.h>
#include <kovra/percpu-defs.h>
#include <kovra/printk.h>

unsigned long loops_per_jiffy = 1UL << 12;
unsigned long preset_lpj;
unsigned long timer_lpj;

namespace {

DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
bool lpj_printed;

int __init lpj_setup(char *str)
{
    preset_lpj = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("lpj=", lpj_setup);

// No platform knows the value in advance.
unsigned long calibrate_delay_is_known()
{
    return 0;
}

void calibration_delay_done() {}

void delay_loops(unsigned long loops)
{
    __asm__ volatile("1: subs %0, %0, #1\n\tb.hi 1b" : "+r"(loops)::"cc");
}

unsigned long wait_for_tick()
{
    const unsigned long start = jiffies;
    unsigned long now;
    while ((now = jiffies) == start)
        __asm__ volatile("yield");
    return now;
}

unsigned long calibrate_delay_converge()
{
    constexpr unsigned long start_loops = 1UL << 12;
    unsigned long ticks = wait_for_tick();
    unsigned long band = 0, trials = 0, counter = 0;
    for (;;) {
        if (++counter == (1UL << band)) {
            band++;
            counter = 0;
        }
        delay_loops(start_loops * band);
        if (jiffies != ticks)
            break;
        trials += band;
    }
    unsigned long base = start_loops * trials;
    unsigned long step0 = start_loops * band;
    for (;;) {
        unsigned long value = base, step = step0;
        const unsigned long limit = base >> 8;
        while (step > limit) {
            ticks = wait_for_tick();
            delay_loops(value + step);
            if (jiffies == ticks)
                value += step;
            step >>= 1;
        }
        if (value + 2 * step != base + 2 * step0)
            return value;
        // Every attempt fitted: the start was far too low.
        base = value;
        step0 *= 4;
    }
}

} // namespace

void calibrate_delay()
{
    unsigned long lpj;
    unsigned long &mine = this_cpu_var(cpu_loops_per_jiffy);
    if (mine) {
        lpj = mine;
        if (!lpj_printed)
            pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!lpj_printed)
            pr_info("Calibrating delay loop (skipped) preset value.. ");
    } else if (!lpj_printed && timer_lpj) {
        lpj = timer_lpj;
        pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
    } else {
        if (!lpj_printed)
            pr_info("Calibrating delay loop... ");
        lpj = calibrate_delay_converge();
    }
    mine = lpj;
    if (!lpj_printed)
        pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / 2000, (lpj / 20) % 100, lpj);
    loops_per_jiffy = lpj;
    lpj_printed = true;
    calibration_delay_done();
}
