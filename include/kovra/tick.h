// The per-CPU tick: which clock-event device drives it, and start-up.
#pragma once

#include <kovra/clockchips.h>
#include <kovra/ktime.h>

enum tick_device_mode { TICKDEV_PERIODIC, TICKDEV_ONESHOT };

struct tick_device {
    clockevent *device;
    tick_device_mode mode;
};

#define TICK_TIMEKEEPING_NONE (-1)
#define TICK_TIMEKEEPING_BOOT (-2)

void tick_init();
tick_device *tick_get_device(int cpu);
void tick_handle_periodic(clockevent *dev);
void tick_setup_periodic(clockevent *dev, int broadcast);
int tick_is_oneshot_available();
int tick_switch_to_oneshot(void (*handler)(clockevent *));
int tick_init_highres();
int tick_program_event(ktime_t expires, int force);
void tick_setup_oneshot(clockevent *newdev, void (*handler)(clockevent *), ktime_t next_event);
int tick_oneshot_mode_active();
void tick_check_new_device(clockevent *newdev);
bool tick_check_replacement(clockevent *curdev, clockevent *newdev);
void tick_install_replacement(clockevent *dev);
void tick_handover_do_timer();
void tick_shutdown(unsigned int cpu);
void tick_suspend_local();
void tick_clock_notify();
int tick_check_oneshot_change(int allow_nohz);
void tick_irq_enter();
void tick_nohz_irq_exit();

extern int tick_timekeeping_cpu;
extern ktime_t next_tick_period;
