// Registered counters: conversion factors, the rating-ordered list, and the
// choice of the counter timekeeping reads.
#include <kovra/bug.h>
#include <kovra/clocksource.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/ktime.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/timekeeping.h>

#include "tick-internal.h"

#define CS_NAME_LEN 32

static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static clocksource *active_clocksource;
static clocksource *suspend_counter;
static u64 suspend_start_cycles;
static char clocksource_override[CS_NAME_LEN];
static int selection_enabled;

#define WATCHDOG_MAX_SKEW (100 * NSEC_PER_USEC)

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    // A longer range leaves fewer bits for the factor so that
    // maxsec * from cycles times the factor still fits in 64 bits.
    u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = static_cast<u64>(to) << sft;
        tmp += from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = static_cast<u32>(tmp);
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
    u64 max_cycles = ~0ULL / (static_cast<u64>(mult) + maxadj);
    max_cycles = min(max_cycles, mask);
    const u64 max_nsecs = ((static_cast<u64>(mult) - maxadj) * max_cycles) >> shift;
    if (max_cyc)
        *max_cyc = max_cycles;
    return max_nsecs >> 1;
}

static u32 clocksource_max_adjustment(const clocksource *cs)
{
    return static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
}

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq)
{
    if (freq) {
        u64 sec = cs->mask;
        sec /= freq;
        sec /= scale;
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffULL)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, static_cast<u32>(NSEC_PER_SEC / scale),
                               static_cast<u32>(sec * scale));
    }

    if (scale && freq && !cs->read_uncertainty_ns) {
        cs->read_uncertainty_ns = static_cast<u32>(NSEC_PER_SEC / (static_cast<u64>(scale) * freq));
        if (cs->read_uncertainty_ns < 2 * WATCHDOG_MAX_SKEW)
            cs->read_uncertainty_ns = 2 * WATCHDOG_MAX_SKEW;
    } else if (!cs->read_uncertainty_ns) {
        cs->read_uncertainty_ns = 31250000;
    }
    WARN_ON_ONCE(cs->read_uncertainty_ns < 2 * WATCHDOG_MAX_SKEW);

    cs->max_adj = clocksource_max_adjustment(cs);
    while (freq && ((cs->mult + cs->max_adj < cs->mult) || (cs->mult - cs->max_adj > cs->mult))) {
        cs->mult >>= 1;
        cs->shift--;
        cs->max_adj = clocksource_max_adjustment(cs);
    }
    WARN_ONCE(cs->mult + cs->max_adj < cs->mult,
              "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->max_adj, cs->mask, &cs->max_cycles);
    pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
            static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
            static_cast<long long>(cs->max_idle_ns));
}

static void clocksource_enqueue(clocksource *cs)
{
    // After every entry of equal or higher rating: registration order
    // decides between equals.
    list_head *entry = &clocksource_list;
    for (clocksource &tmp : list_entries(&clocksource_list, &clocksource::list)) {
        if (tmp.rating < cs->rating)
            break;
        entry = &tmp.list;
    }
    list_add(&cs->list, entry);
}

static void __clocksource_suspend_select(clocksource *cs)
{
    if (!(cs->flags & CS_FLAG_SUSPEND_NONSTOP))
        return;
    if (cs->suspend || cs->resume)
        pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n",
                cs->name);
    if (!suspend_counter || cs->rating > suspend_counter->rating)
        suspend_counter = cs;
}

static void clocksource_suspend_select(bool fallback)
{
    clocksource *old = nullptr;
    if (fallback) {
        old = suspend_counter;
        suspend_counter = nullptr;
    }
    for (clocksource &cs : list_entries(&clocksource_list, &clocksource::list)) {
        if (fallback && &cs == old)
            continue;
        __clocksource_suspend_select(&cs);
    }
}

static bool clocksource_tick_oneshot()
{
    return tick_oneshot_mode_active();
}

static clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
    if (!selection_enabled)
        return nullptr;
    for (clocksource &cs : list_entries(&clocksource_list, &clocksource::list)) {
        if (skipcur && &cs == active_clocksource)
            continue;
        if (oneshot && !(cs.flags & CS_FLAG_VALID_FOR_HRES))
            continue;
        return &cs;
    }
    return nullptr;
}

static void __clocksource_select(bool skipcur)
{
    const bool oneshot = clocksource_tick_oneshot();
    clocksource *best = clocksource_find_best(oneshot, skipcur);
    if (!best)
        return;

    if (clocksource_override[0]) {
        for (clocksource &cs : list_entries(&clocksource_list, &clocksource::list)) {
            if (skipcur && &cs == active_clocksource)
                continue;
            if (strcmp(cs.name, clocksource_override) != 0)
                continue;
            if (oneshot && !(cs.flags & CS_FLAG_VALID_FOR_HRES)) {
                if (cs.flags & CS_FLAG_UNSTABLE) {
                    pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
                            cs.name);
                    clocksource_override[0] = 0;
                } else {
                    pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
                            cs.name);
                }
            } else {
                best = &cs;
            }
            break;
        }
    }

    if (active_clocksource != best && !timekeeping_notify(best)) {
        pr_info("clocksource: Switched to clocksource %s\n", best->name);
        active_clocksource = best;
    }
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
    if (WARN_ON_ONCE(static_cast<unsigned int>(cs->id) >= CSID_MAX))
        cs->id = CSID_GENERIC;
    if (cs->vdso_mode < VDSO_CLOCKMODE_NONE || cs->vdso_mode >= VDSO_CLOCKMODE_MAX) {
        pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
                cs->name, cs->vdso_mode);
        cs->vdso_mode = VDSO_CLOCKMODE_NONE;
    }
    __clocksource_update_freq_scale(cs, scale, freq);

    mutex_guard g(&clocksource_mutex);
    clocksource_enqueue(cs);
    if (cs->flags & CS_FLAG_CONTINUOUS)
        cs->flags |= CS_FLAG_VALID_FOR_HRES;
    __clocksource_select(false);
    __clocksource_suspend_select(cs);
    return 0;
}

void clocksource_change_rating(clocksource *cs, int rating)
{
    mutex_guard g(&clocksource_mutex);
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    __clocksource_select(false);
    clocksource_suspend_select(false);
}

static bool clocksource_registered(clocksource *cs)
{
    for (clocksource &tmp : list_entries(&clocksource_list, &clocksource::list))
        if (&tmp == cs)
            return true;
    return false;
}

static int clocksource_unbind(clocksource *cs)
{
    if (cs == active_clocksource) {
        __clocksource_select(true);
        if (cs == active_clocksource)
            return -EBUSY;
    }
    if (cs == suspend_counter)
        clocksource_suspend_select(true);
    list_del_init(&cs->list);
    return 0;
}

int clocksource_unregister(clocksource *cs)
{
    mutex_guard g(&clocksource_mutex);
    if (!clocksource_registered(cs))
        return 0;
    return clocksource_unbind(cs);
}

void clocksource_suspend()
{
    for (list_head *p = clocksource_list.prev; p != &clocksource_list; p = p->prev) {
        clocksource *cs = container_of(p, &clocksource::list);
        if (cs->suspend)
            cs->suspend(cs);
    }
}

void clocksource_resume()
{
    for (clocksource &cs : list_entries(&clocksource_list, &clocksource::list))
        if (cs.resume)
            cs.resume(&cs);
}

// Full-range conversion: the 128-bit product covers deltas beyond
// max_cycles after a long suspend.
static u64 cycles_to_nsec_safe(clocksource *cs, u64 start, u64 end)
{
    const u64 delta = (end - start) & cs->mask;
    if (delta < cs->max_cycles)
        return (delta * cs->mult) >> cs->shift;
    const unsigned __int128 prod = static_cast<unsigned __int128>(delta) * cs->mult;
    return static_cast<u64>(prod >> cs->shift);
}

void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles)
{
    if (!suspend_counter)
        return;
    if (suspend_counter == cs) {
        suspend_start_cycles = start_cycles;
        return;
    }
    if (suspend_counter->enable && suspend_counter->enable(suspend_counter)) {
        pr_warn("clocksource: Failed to enable the non-suspend-able clocksource.\n");
        return;
    }
    suspend_start_cycles = suspend_counter->read(suspend_counter);
}

u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now)
{
    if (!suspend_counter)
        return 0;
    u64 now = suspend_counter == cs ? cycle_now : suspend_counter->read(suspend_counter);
    u64 nsec = 0;
    if (now > suspend_start_cycles)
        nsec = cycles_to_nsec_safe(suspend_counter, suspend_start_cycles, now);
    if (suspend_counter != cs && suspend_counter->disable)
        suspend_counter->disable(suspend_counter);
    return nsec;
}

// No watchdog in this build: nothing ever demotes a counter.
void clocksource_mark_unstable(clocksource *) {}
void clocksource_touch_watchdog() {}

long sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
    if (!cnt || cnt >= CS_NAME_LEN)
        return -EINVAL;
    size_t len = cnt;
    if (buf[len - 1] == '\n')
        len--;
    if (len > 0)
        memcpy(dst, buf, len);
    dst[len] = 0;
    return static_cast<long>(cnt);
}

const char *clocksource_current_name()
{
    mutex_guard g(&clocksource_mutex);
    return active_clocksource ? active_clocksource->name : "";
}

int clocksource_done_booting()
{
    mutex_guard g(&clocksource_mutex);
    active_clocksource = clocksource_default_clock();
    selection_enabled = 1;
    __clocksource_select(false);
    return 0;
}
fs_initcall(clocksource_done_booting);

int boot_override_clocksource(char *str)
{
    mutex_guard g(&clocksource_mutex);
    if (str)
        strscpy(clocksource_override, str, sizeof(clocksource_override));
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

int boot_override_clock(char *str)
{
    if (str && !strcmp(str, "pmtmr")) {
        pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return boot_override_clocksource(const_cast<char *>("acpi_pm"));
    }
    pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// The jiffies clocksource: always present, timekeeping starts on it.

static u64 jiffies_read(clocksource *)
{
    return static_cast<u32>(jiffies_64);
}

// Nanoseconds per jiffy with 8 bits of fraction.
#define JIFFIES_SHIFT 8

static clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = static_cast<u32>(TICK_NSEC) << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .read_uncertainty_ns = 32 * static_cast<u32>(NSEC_PER_MSEC),
    .max_cycles = 10,
    .name = "jiffies",
    .rating = 1,
};

clocksource *clocksource_jiffies_ptr()
{
    return &clocksource_jiffies;
}

clocksource *clocksource_default_clock()
{
    return &clocksource_jiffies;
}

int init_jiffies_clocksource()
{
    return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);

static clocksource refined_jiffies;

int register_refined_jiffies(long cycles_per_second)
{
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;
    refined_jiffies.list = {};

    const u64 cycles_per_tick = (static_cast<u64>(cycles_per_second) + HZ / 2) / HZ;
    const u64 shift_hz = ((static_cast<u64>(cycles_per_second) << 8) + cycles_per_tick / 2) /
                         cycles_per_tick;
    const u64 nsec_per_tick = ((static_cast<u64>(NSEC_PER_SEC) << 8) + shift_hz / 2) /
                              static_cast<u32>(shift_hz);
    refined_jiffies.mult = static_cast<u32>(nsec_per_tick << JIFFIES_SHIFT);
    __clocksource_register_scale(&refined_jiffies, 1, 0);
    return 0;
}
