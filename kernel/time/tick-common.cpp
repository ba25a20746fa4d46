// The per-CPU tick device: choosing it, running it periodically at HZ or in
// one-shot mode, and delivering the tick to timekeeping and the timers.
#include <kovra/bug.h>
#include <kovra/clockchips.h>
#include <kovra/errno.h>
#include <kovra/hrtimer.h>
#include <kovra/printk.h>
#include <kovra/tick.h>
#include <kovra/timekeeping.h>
#include <kovra/timer.h>

#include <asm/irqflags.h>

#include "tick-internal.h"

static TIME_PER_CPU(tick_device, tick_cpu_device);
int tick_timekeeping_cpu = TICK_TIMEKEEPING_BOOT;
ktime_t next_tick_period;

tick_device *tick_get_device(int cpu)
{
    return &time_cpu(tick_cpu_device, cpu);
}

ktime_t tick_next_period_read()
{
    unsigned int seq;
    ktime_t next;
    do {
        seq = read_seqcount_begin(&jiffies_update_seq);
        next = next_tick_period;
    } while (read_seqcount_retry(&jiffies_update_seq, seq));
    return next;
}

int tick_is_oneshot_available()
{
    clockevent *dev = time_this_cpu(tick_cpu_device).device;
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return 0;
    if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
        return 1;
    // A device that stops in deep idle needs a one-shot broadcast device,
    // which this platform does not provide yet.
    return 0;
}

static void tick_periodic(int cpu) KOVRA_NO_TSA
{
    if (tick_timekeeping_cpu == cpu) {
        raw_spin_lock(&jiffies_update_lock);
        write_seqcount_begin(&jiffies_update_seq);
        next_tick_period += TICK_NSEC;
        do_timer(1);
        write_seqcount_end(&jiffies_update_seq);
        raw_spin_unlock(&jiffies_update_lock);
        update_wall_time();
    }
    // The user-mode flag comes from the interrupted registers once the
    // interrupt entry records them.
    update_process_times(0);
}

void tick_handle_periodic(clockevent *dev)
{
    const int cpu = static_cast<int>(smp_processor_id());
    ktime_t next = dev->next_event;

    tick_periodic(cpu);
    if (dev->event_handler != tick_handle_periodic)
        return;
    if (!clockevent_state_oneshot(dev))
        return;
    // One-shot hardware emulating the periodic tick.
    for (;;) {
        next = ktime_add_ns(next, TICK_NSEC);
        if (!clockevents_program_event(dev, next, false))
            return;
        // A jiffies-based clock would be advanced by the very tick that
        // reads it: only re-program then.
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
    }
}

void tick_setup_periodic(clockevent *dev, int broadcast)
{
    dev->event_handler = tick_handle_periodic;
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return;
    if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
        clockevents_switch_state(dev, CE_STATE_PERIODIC);
        return;
    }
    ktime_t next = tick_next_period_read();
    clockevents_switch_state(dev, CE_STATE_ONESHOT);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        next = ktime_add_ns(next, TICK_NSEC);
    }
}

static void tick_setup_device(tick_device *td, clockevent *newdev, int cpu, const cpumask *mask)
{
    void (*handler)(clockevent *) = nullptr;
    ktime_t next_event = 0;

    if (!td->device) {
        if (tick_timekeeping_cpu == TICK_TIMEKEEPING_BOOT) {
            tick_timekeeping_cpu = cpu;
            next_tick_period = ktime_get();
        }
        td->mode = TICKDEV_PERIODIC;
    } else {
        handler = td->device->event_handler;
        next_event = td->device->next_event;
        td->device->event_handler = clockevents_handle_noop;
    }
    td->device = newdev;
    // A global device's interrupt is steered here by the interrupt core once
    // per-CPU affinity setting exists.
    if (tick_device_uses_broadcast(newdev, cpu))
        return;
    if (td->mode == TICKDEV_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

static bool tick_check_percpu(clockevent *curdev, clockevent *newdev, int cpu)
{
    if (!cpumask_test_cpu(cpu, newdev->cpumask))
        return false;
    if (cpumask_equal(newdev->cpumask, time_cpumask_of(static_cast<unsigned int>(cpu))))
        return true;
    if (curdev && cpumask_equal(curdev->cpumask, time_cpumask_of(static_cast<unsigned int>(cpu))))
        return false;
    return true;
}

static bool tick_check_preferred(clockevent *curdev, clockevent *newdev)
{
    if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    return !curdev || newdev->rating > curdev->rating ||
           !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(clockevent *curdev, clockevent *newdev)
{
    if (!tick_check_percpu(curdev, newdev, static_cast<int>(smp_processor_id())))
        return false;
    return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(clockevent *newdev)
{
    const int cpu = static_cast<int>(smp_processor_id());
    tick_device *td = &time_cpu(tick_cpu_device, cpu);
    clockevent *curdev = td->device;

    if (!tick_check_replacement(curdev, newdev) || !time_module_get(newdev->owner)) {
        tick_install_broadcast_device(newdev, cpu);
        return;
    }
    if (tick_is_broadcast_device(curdev)) {
        clockevents_shutdown(curdev);
        curdev = nullptr;
    }
    clockevents_exchange_device(curdev, newdev);
    tick_setup_device(td, newdev, cpu, time_cpumask_of(static_cast<unsigned int>(cpu)));
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_install_replacement(clockevent *newdev)
{
    const int cpu = static_cast<int>(smp_processor_id());
    tick_device *td = &time_cpu(tick_cpu_device, cpu);
    clockevents_exchange_device(td->device, newdev);
    tick_setup_device(td, newdev, cpu, time_cpumask_of(static_cast<unsigned int>(cpu)));
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_handover_do_timer()
{
    if (tick_timekeeping_cpu == static_cast<int>(smp_processor_id()))
        tick_timekeeping_cpu = static_cast<int>(cpumask_first(cpu_online_mask));
}

void tick_shutdown(unsigned int cpu)
{
    tick_device *td = &time_cpu(tick_cpu_device, cpu);
    clockevent *dev = td->device;
    td->mode = TICKDEV_PERIODIC;
    if (dev) {
        dev->state = CE_STATE_DETACHED;
        clockevents_exchange_device(dev, nullptr);
        dev->event_handler = clockevents_handle_noop;
        td->device = nullptr;
    }
}

void tick_suspend_local()
{
    clockevents_shutdown(time_this_cpu(tick_cpu_device).device);
}

// One-shot mode.

int tick_switch_to_oneshot(void (*handler)(clockevent *))
{
    tick_device *td = &time_this_cpu(tick_cpu_device);
    clockevent *dev = td->device;
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
            pr_cont(" %s is not functional.\n", dev->name);
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_ONESHOT;
    dev->event_handler = handler;
    clockevents_switch_state(dev, CE_STATE_ONESHOT);
    return 0;
}

int tick_init_highres()
{
    return tick_switch_to_oneshot(hrtimer_interrupt);
}

int tick_program_event(ktime_t expires, int force)
{
    clockevent *dev = time_this_cpu(tick_cpu_device).device;
    if (unlikely(expires == KTIME_MAX)) {
        clockevents_switch_state(dev, CE_STATE_ONESHOT_STOPPED);
        dev->next_event = KTIME_MAX;
        return 0;
    }
    if (unlikely(clockevent_state_oneshot_stopped(dev)))
        clockevents_switch_state(dev, CE_STATE_ONESHOT);
    return clockevents_program_event(dev, expires, force);
}

void tick_setup_oneshot(clockevent *newdev, void (*handler)(clockevent *), ktime_t next_event)
{
    newdev->event_handler = handler;
    clockevents_switch_state(newdev, CE_STATE_ONESHOT);
    clockevents_program_event(newdev, next_event, true);
}

int tick_oneshot_mode_active()
{
    unsigned long flags;
    local_irq_save(flags);
    const int ret = time_this_cpu(tick_cpu_device).mode == TICKDEV_ONESHOT;
    local_irq_restore(flags);
    return ret;
}

void tick_init()
{
    tick_broadcast_init();
    tick_nohz_init();
}
