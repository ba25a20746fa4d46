// High-resolution timers: nanosecond expiries on four clocks, kept per CPU
// in eight time-ordered queues (hard and soft expiry context).
#pragma once

#include <kovra/atomic.h>
#include <kovra/ktime.h>
#include <kovra/seqlock.h>
#include <kovra/spinlock.h>
#include <kovra/timerqueue.h>
#include <kovra/types.h>

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11

enum hrtimer_mode : unsigned int {
    HRTIMER_MODE_ABS = 0x00,
    HRTIMER_MODE_REL = 0x01,
    HRTIMER_MODE_PINNED = 0x02,
    HRTIMER_MODE_SOFT = 0x04,
    HRTIMER_MODE_HARD = 0x08,
    HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_ABS_PINNED_SOFT = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_PINNED_SOFT = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
    HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

enum hrtimer_restart { HRTIMER_DONE = 0, HRTIMER_AGAIN = 1 };

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer_cpu_queues;
struct hrtimer_clock_queue;

struct hrtimer {
    timerqueue_entry node;
    ktime_t softexpires;
    hrtimer_restart (*function)(hrtimer *);
    hrtimer_clock_queue *clock;
    u8 state;
    u8 rel;
    u8 soft;
    u8 hard;
};

struct hrtimer_sleeper {
    hrtimer timer;
    struct task_struct *task;
};

enum hrtimer_clock_index {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_BASE_MONOTONIC_SOFT,
    HRTIMER_BASE_REALTIME_SOFT,
    HRTIMER_BASE_BOOTTIME_SOFT,
    HRTIMER_BASE_TAI_SOFT,
    HRTIMER_MAX_CLOCK_BASES,
};

#define HRTIMER_ACTIVE_HARD 0x0fU
#define HRTIMER_ACTIVE_SOFT 0xf0U
#define HRTIMER_ACTIVE_ALL 0xffU

struct hrtimer_clock_queue {
    hrtimer_cpu_queues *cpu_queues;
    unsigned int index;
    int clockid;
    seqcount_t seq;
    hrtimer *running;
    timerqueue_root queue;
    ktime_t (*get_time)();
    ktime_t offset;
};

struct hrtimer_cpu_queues {
    raw_spinlock_t lock;
    unsigned int cpu;
    unsigned int active_mask;
    unsigned int clock_set_seq;
    u8 hres_active : 1;
    u8 in_hard_expiry : 1;
    u8 hang_seen : 1;
    u8 soft_raised : 1;
    u8 online : 1;
    unsigned int nr_events;
    u16 nr_retries;
    u16 nr_hangs;
    unsigned int max_hang_time;
    spinlock_t soft_run_lock;
    atomic_t soft_run_waiters;
    ktime_t expires_next;
    hrtimer *next_hard_timer;
    ktime_t soft_expires_next;
    hrtimer *next_soft_timer;
    hrtimer_clock_queue clocks[HRTIMER_MAX_CLOCK_BASES];
};

static inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer *timer) { return timer->softexpires; }
static inline void hrtimer_set_expires(hrtimer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->softexpires = time;
}
static inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t time, u64 delta)
{
    timer->softexpires = time;
    timer->node.expires = ktime_add_safe(time, static_cast<ktime_t>(delta));
}
static inline bool hrtimer_is_queued(const hrtimer *timer)
{
    return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode);
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode);
static inline void hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode)
{
    hrtimer_start_range_ns(timer, tim, 0, mode);
}
static inline void hrtimer_start_expires(hrtimer *timer, hrtimer_mode mode)
{
    hrtimer_start_range_ns(timer, timer->softexpires,
                           static_cast<u64>(timer->node.expires - timer->softexpires), mode);
}
int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval);
bool hrtimer_active(const hrtimer *timer);
ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust);
u64 hrtimer_get_next_event();
u64 hrtimer_next_event_without(const hrtimer *exclude);
struct clockevent;
void hrtimer_interrupt(clockevent *dev);
void hrtimer_run_queues();
void clock_was_set(unsigned int bases);
void clock_was_set_delayed();
void hrtimers_resume_local();
#define CLOCK_SET_WALL ((1U << HRTIMER_BASE_REALTIME) | (1U << HRTIMER_BASE_REALTIME_SOFT) | \
                        (1U << HRTIMER_BASE_TAI) | (1U << HRTIMER_BASE_TAI_SOFT))
#define CLOCK_SET_BOOT ((1U << HRTIMER_BASE_BOOTTIME) | (1U << HRTIMER_BASE_BOOTTIME_SOFT))

void hrtimer_init_sleeper(hrtimer_sleeper *sl, int clock_id, hrtimer_mode mode);
void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, hrtimer_mode mode);
hrtimer_restart hrtimer_wakeup(hrtimer *timer);

int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
void hrtimers_init();
// Current resolution: one jiffy until high resolution is on, then 1 ns.
extern unsigned int hrtimer_resolution;
bool hrtimer_is_hres_active(const hrtimer *timer);
