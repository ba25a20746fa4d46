// The broadcast side of the tick: which device may wake CPUs whose own
// timer stops in deep idle. The platform's per-CPU timer keeps running, so
// only device selection is needed for now.
#include <kovra/clockchips.h>
#include <kovra/errno.h>
#include <kovra/tick.h>

#include "tick-internal.h"

static DEFINE_RAW_SPINLOCK(broadcast_lock);
static tick_device tick_broadcast_device;
static cpumask tick_broadcast_mask;
static cpumask tick_broadcast_on_mask;

static bool tick_check_broadcast_device(clockevent *curdev, clockevent *newdev)
{
    if ((newdev->features & CLOCK_EVT_FEAT_DUMMY) || (newdev->features & CLOCK_EVT_FEAT_PERCPU) ||
        (newdev->features & CLOCK_EVT_FEAT_C3STOP))
        return false;
    if (tick_broadcast_device.mode == TICKDEV_ONESHOT && !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
        return false;
    return !curdev || newdev->rating > curdev->rating;
}

void tick_install_broadcast_device(clockevent *dev, int cpu) KOVRA_NO_TSA
{
    const unsigned long flags = raw_spin_lock_irqsave(&broadcast_lock);
    clockevent *cur = tick_broadcast_device.device;
    if (!tick_check_broadcast_device(cur, dev) || !time_module_get(dev->owner)) {
        raw_spin_unlock_irqrestore(&broadcast_lock, flags);
        return;
    }
    clockevents_exchange_device(cur, dev);
    if (cur)
        cur->event_handler = clockevents_handle_noop;
    tick_broadcast_device.device = dev;
    if (!cpumask_empty(&tick_broadcast_mask))
        tick_setup_periodic(dev, 1);
    raw_spin_unlock_irqrestore(&broadcast_lock, flags);
}

int tick_is_broadcast_device(clockevent *dev)
{
    return dev && tick_broadcast_device.device == dev;
}

// A CPU whose device is a placeholder, or that asked for broadcast, keeps
// its own device off.
int tick_device_uses_broadcast(clockevent *dev, int cpu) KOVRA_NO_TSA
{
    const unsigned long flags = raw_spin_lock_irqsave(&broadcast_lock);
    int ret = 0;
    if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
        dev->event_handler = tick_handle_periodic;
        cpumask_set_cpu(static_cast<unsigned int>(cpu), &tick_broadcast_mask);
        if (tick_broadcast_device.device)
            tick_setup_periodic(tick_broadcast_device.device, 1);
        ret = 1;
    } else {
        if (!(dev->features & CLOCK_EVT_FEAT_C3STOP) ||
            !cpumask_test_cpu(cpu, &tick_broadcast_on_mask))
            cpumask_clear_cpu(static_cast<unsigned int>(cpu), &tick_broadcast_mask);
        if (tick_broadcast_device.device && cpumask_empty(&tick_broadcast_mask))
            clockevents_shutdown(tick_broadcast_device.device);
        ret = tick_broadcast_device.device &&
              !(tick_broadcast_device.device->features & CLOCK_EVT_FEAT_HRTIMER) &&
              cpumask_test_cpu(cpu, &tick_broadcast_mask);
    }
    raw_spin_unlock_irqrestore(&broadcast_lock, flags);
    return ret;
}

int tick_broadcast_update_freq(clockevent *dev, u32 freq) KOVRA_NO_TSA
{
    if (!tick_is_broadcast_device(dev))
        return -ENODEV;
    const unsigned long flags = raw_spin_lock_irqsave(&broadcast_lock);
    const int ret = __clockevents_update_freq(dev, freq);
    raw_spin_unlock_irqrestore(&broadcast_lock, flags);
    return ret;
}

void tick_broadcast_init()
{
    cpumask_clear(&tick_broadcast_mask);
    cpumask_clear(&tick_broadcast_on_mask);
}
