// Clock-event devices: programmable timer interrupts that drive the tick.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/ktime.h>
#include <kovra/list.h>
#include <kovra/types.h>

struct module;

enum clock_event_state {
    CE_STATE_DETACHED,
    CE_STATE_SHUTDOWN,
    CE_STATE_PERIODIC,
    CE_STATE_ONESHOT,
    CE_STATE_ONESHOT_STOPPED,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001U
#define CLOCK_EVT_FEAT_ONESHOT 0x000002U
#define CLOCK_EVT_FEAT_KTIME 0x000004U
#define CLOCK_EVT_FEAT_C3STOP 0x000008U
#define CLOCK_EVT_FEAT_DUMMY 0x000010U
#define CLOCK_EVT_FEAT_DYNIRQ 0x000020U
#define CLOCK_EVT_FEAT_PERCPU 0x000040U
#define CLOCK_EVT_FEAT_HRTIMER 0x000080U

struct clockevent {
    void (*event_handler)(clockevent *dev);
    int (*set_next_event)(unsigned long evt, clockevent *dev);
    int (*set_next_time)(ktime_t expires, clockevent *dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    clock_event_state state;
    unsigned int features;
    unsigned long retries;
    int (*state_periodic)(clockevent *dev);
    int (*state_oneshot)(clockevent *dev);
    int (*state_oneshot_stopped)(clockevent *dev);
    int (*state_shutdown)(clockevent *dev);
    int (*tick_resume)(clockevent *dev);
    void (*broadcast)(const cpumask *mask);
    void (*suspend)(clockevent *dev);
    void (*resume)(clockevent *dev);
    unsigned long min_ticks;
    unsigned long max_ticks;
    const char *name;
    int rating;
    int irq;
    int bound_cpu;
    const cpumask *cpumask;
    list_head list;
    module *owner;
};

static inline bool clockevent_state_detached(const clockevent *dev) { return dev->state == CE_STATE_DETACHED; }
static inline bool clockevent_state_shutdown(const clockevent *dev) { return dev->state == CE_STATE_SHUTDOWN; }
static inline bool clockevent_state_periodic(const clockevent *dev) { return dev->state == CE_STATE_PERIODIC; }
static inline bool clockevent_state_oneshot(const clockevent *dev) { return dev->state == CE_STATE_ONESHOT; }
static inline bool clockevent_state_oneshot_stopped(const clockevent *dev)
{
    return dev->state == CE_STATE_ONESHOT_STOPPED;
}

void clockevents_register_device(clockevent *dev);
void clockevents_config(clockevent *dev, u32 freq);
void clockevents_config_and_register(clockevent *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, clockevent *evt);
int clockevents_switch_state(clockevent *dev, clock_event_state state);
void clockevents_shutdown(clockevent *dev);
int clockevents_tick_resume(clockevent *dev);
int clockevents_program_event(clockevent *dev, ktime_t expires, bool force);
int clockevents_update_freq(clockevent *dev, u32 freq);
int __clockevents_update_freq(clockevent *dev, u32 freq);
void clockevents_exchange_device(clockevent *old, clockevent *dev);
void clockevents_handle_noop(clockevent *dev);
void clockevents_suspend();
void clockevents_resume();
