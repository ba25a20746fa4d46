// Clock-event devices: conversion between nanoseconds and device ticks, the
// device state machine, and programming within the device's limits.
#include <kovra/bug.h>
#include <kovra/clockchips.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/timekeeping.h>

#include <asm/irqflags.h>

#include "tick-internal.h"

static cpumask single_cpu_masks[NR_CPUS];

const cpumask *time_cpumask_of(unsigned int cpu)
{
    cpumask *m = &single_cpu_masks[cpu];
    if (!cpumask_test_cpu(static_cast<int>(cpu), m))
        cpumask_set_cpu(cpu, m);
    return m;
}

static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevent_list_lock);

static u64 cev_delta2ns(unsigned long latch, clockevent *evt, bool ismax)
{
    u64 clc = static_cast<u64>(latch) << evt->shift;
    if (WARN_ON(!evt->mult))
        evt->mult = 1;
    const u64 rnd = static_cast<u64>(evt->mult) - 1;
    if ((clc >> evt->shift) != static_cast<u64>(latch))
        clc = ~0ULL;
    // Rounding up must not push a faster-than-1-GHz device past its limit.
    if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
        clc += rnd;
    clc /= evt->mult;
    return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, clockevent *evt)
{
    return cev_delta2ns(latch, evt, false);
}

void clockevents_config(clockevent *dev, u32 freq)
{
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;
    u64 sec = dev->max_ticks / freq;
    if (!sec)
        sec = 1;
    else if (sec > 600 && dev->max_ticks > 0xffffffffUL)
        sec = 600;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, static_cast<u32>(NSEC_PER_SEC), freq,
                           static_cast<u32>(sec));
    dev->min_delta_ns = cev_delta2ns(dev->min_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_ticks, dev, true);
}

static int __clockevents_switch_state(clockevent *dev, clock_event_state state)
{
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return 0;
    switch (state) {
    case CE_STATE_DETACHED:
    case CE_STATE_SHUTDOWN:
        return dev->state_shutdown ? dev->state_shutdown(dev) : 0;
    case CE_STATE_PERIODIC:
        if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->state_periodic ? dev->state_periodic(dev) : 0;
    case CE_STATE_ONESHOT:
        if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
            return -ENOSYS;
        return dev->state_oneshot ? dev->state_oneshot(dev) : 0;
    case CE_STATE_ONESHOT_STOPPED:
        if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", dev->state))
            return -EINVAL;
        return dev->state_oneshot_stopped ? dev->state_oneshot_stopped(dev) : -ENOSYS;
    }
    return -ENOSYS;
}

int clockevents_switch_state(clockevent *dev, clock_event_state state)
{
    if (dev->state == state)
        return 0;
    const int ret = __clockevents_switch_state(dev, state);
    if (ret)
        return ret;
    dev->state = state;
    if (clockevent_state_oneshot(dev) && WARN_ONCE(!dev->mult, "%s: Zero mult\n", dev->name))
        dev->mult = 1;
    return 0;
}

void clockevents_shutdown(clockevent *dev)
{
    clockevents_switch_state(dev, CE_STATE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(clockevent *dev)
{
    return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

#define MIN_DELTA_LIMIT (NSEC_PER_SEC / HZ)

// A deadline that already passed: step out by the minimum distance until
// the device accepts it.
static int clockevents_program_min_delta(clockevent *dev)
{
    u64 delta = 0;
    for (int i = 0; i < 10; i++) {
        delta += dev->min_delta_ns;
        dev->next_event = ktime_add_ns(ktime_get(), delta);
        if (clockevent_state_shutdown(dev))
            return 0;
        dev->retries++;
        const unsigned long clc = static_cast<unsigned long>((delta * dev->mult) >> dev->shift);
        if (dev->set_next_event(clc, dev) == 0)
            return 0;
    }
    return -ETIME;
}

int clockevents_program_event(clockevent *dev, ktime_t expires, bool force)
{
    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;
    dev->next_event = expires;
    if (clockevent_state_shutdown(dev))
        return 0;
    WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", dev->state);

    if (dev->features & CLOCK_EVT_FEAT_KTIME)
        return dev->set_next_time(expires, dev);

    s64 delta = expires - ktime_get();
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;

    delta = min(delta, static_cast<s64>(dev->max_delta_ns));
    delta = max(delta, static_cast<s64>(dev->min_delta_ns));
    const unsigned long clc = static_cast<unsigned long>((static_cast<u64>(delta) * dev->mult) >> dev->shift);
    const int rc = dev->set_next_event(clc, dev);
    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

static void clockevents_notify_released() KOVRA_NO_TSA
{
    while (!list_empty(&clockevents_released)) {
        clockevent *dev = container_of(clockevents_released.next, &clockevent::list);
        list_move(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

void clockevents_register_device(clockevent *dev) KOVRA_NO_TSA
{
    clockevents_switch_state(dev, CE_STATE_DETACHED);
    dev->state = CE_STATE_DETACHED;
    if (!dev->cpumask) {
        WARN_ON(cpumask_weight(cpu_possible_mask) > 1);
        dev->cpumask = time_cpumask_of(smp_processor_id());
    }

    const unsigned long flags = raw_spin_lock_irqsave(&clockevent_list_lock);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    clockevents_notify_released();
    raw_spin_unlock_irqrestore(&clockevent_list_lock, flags);
}

void clockevents_config_and_register(clockevent *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_ticks = min_delta;
    dev->max_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

int __clockevents_update_freq(clockevent *dev, u32 freq)
{
    clockevents_config(dev, freq);
    if (clockevent_state_oneshot(dev))
        return clockevents_program_event(dev, dev->next_event, false);
    if (clockevent_state_periodic(dev)) {
        if (dev->features & CLOCK_EVT_FEAT_DUMMY)
            return 0;
        if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->state_periodic ? dev->state_periodic(dev) : 0;
    }
    return 0;
}

int clockevents_update_freq(clockevent *dev, u32 freq)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = tick_broadcast_update_freq(dev, freq);
    if (ret == -ENODEV)
        ret = __clockevents_update_freq(dev, freq);
    local_irq_restore(flags);
    return ret;
}

void clockevents_handle_noop(clockevent *) {}

void clockevents_exchange_device(clockevent *old, clockevent *dev)
{
    if (old) {
        time_module_put(old->owner);
        clockevents_switch_state(old, CE_STATE_DETACHED);
        list_move(&old->list, &clockevents_released);
    }
    if (dev) {
        WARN_ON(!clockevent_state_detached(dev));
        clockevents_shutdown(dev);
    }
}

void clockevents_suspend()
{
    for (list_head *p = clockevent_devices.prev; p != &clockevent_devices; p = p->prev) {
        clockevent *dev = container_of(p, &clockevent::list);
        if (dev->suspend && !clockevent_state_detached(dev))
            dev->suspend(dev);
    }
}

void clockevents_resume()
{
    for (clockevent &dev : list_entries(&clockevent_devices, &clockevent::list))
        if (dev.resume && !clockevent_state_detached(&dev))
            dev.resume(&dev);
}
