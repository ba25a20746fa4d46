// Free-running counters that timekeeping reads, ordered by rating.
#pragma once

#include <kovra/list.h>
#include <kovra/types.h>

struct module;

#define CLOCKSOURCE_MASK(bits) ((bits) >= 64 ? ~0ULL : (1ULL << (bits)) - 1)

#define CS_FLAG_CONTINUOUS 0x01UL
#define CS_FLAG_VALID_FOR_HRES 0x20UL
#define CS_FLAG_UNSTABLE 0x40UL
#define CS_FLAG_SUSPEND_NONSTOP 0x80UL

enum clocksource_ids { CSID_GENERIC = 0, CSID_ARM_ARCH_COUNTER, CSID_MAX };
enum vdso_clock_mode { VDSO_CLOCKMODE_NONE = 0, VDSO_CLOCKMODE_ARCHTIMER, VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT, VDSO_CLOCKMODE_MAX };

struct clocksource {
    u64 (*read)(clocksource *cs);
    u64 mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 max_adj;
    u32 read_uncertainty_ns;
    u64 max_cycles;
    const char *name;
    list_head list;
    int rating;
    clocksource_ids id;
    int vdso_mode;
    unsigned long flags;
    int (*enable)(clocksource *cs);
    void (*disable)(clocksource *cs);
    void (*suspend)(clocksource *cs);
    void (*resume)(clocksource *cs);
    void (*unstable_hook)(clocksource *cs);
    void (*stable_hook)(clocksource *cs);
    module *owner;
};

// Cycles to nanoseconds; the caller keeps cycles within max_cycles.
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
    return static_cast<s64>((cycles * mult) >> shift);
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
static inline int clocksource_register_hz(clocksource *cs, u32 hz)
{
    return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(clocksource *cs, u32 khz)
{
    return __clocksource_register_scale(cs, 1000, khz);
}
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
int clocksource_unregister(clocksource *cs);
void clocksource_change_rating(clocksource *cs, int rating);
void clocksource_suspend();
void clocksource_resume();
void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now);
void clocksource_mark_unstable(clocksource *cs);
void clocksource_touch_watchdog();
int register_refined_jiffies(long cycles_per_second);
long sysfs_get_uname(const char *buf, char *dst, size_t cnt);
clocksource *clocksource_default_clock();
// Initcalls (C linkage: the initcall table names them).
extern "C" int clocksource_done_booting();
extern "C" int init_jiffies_clocksource();
// Boot options "clocksource=" and "clock=".
int boot_override_clocksource(char *str);
int boot_override_clock(char *str);
// Runs the early timer drivers found in the device tree (once, at boot).
void timer_probe();
// The counter timekeeping reads now (sysfs "current_clocksource").
const char *clocksource_current_name();
