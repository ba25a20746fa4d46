// High-resolution timers: per CPU, eight time-ordered queues (four clocks,
// hard and soft expiry), the clock-event device programmed for the earliest
// hard expiry once the CPU runs in high-resolution mode.
#include <kovra/bug.h>
#include <kovra/hrtimer.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/softirq.h>
#include <kovra/tick.h>
#include <kovra/timekeeping.h>

#include "tick-internal.h"

static TIME_PER_CPU(hrtimer_cpu_queues, hrtimer_bases);

unsigned int hrtimer_resolution = static_cast<unsigned int>(TICK_NSEC);
static bool hrtimer_hres_enabled = true;

// The queue a timer points to while it moves between CPUs: it belongs to
// no CPU record then, and lockers wait.
static hrtimer_cpu_queues migration_cpu_base;
static hrtimer_clock_queue migration_base = {.cpu_queues = &migration_cpu_base};

static ktime_t hrtimer_get_mono() { return ktime_get(); }
static ktime_t hrtimer_get_real() { return ktime_get_real(); }
static ktime_t hrtimer_get_boot() { return ktime_get_boottime(); }
static ktime_t hrtimer_get_tai() { return ktime_get_clocktai(); }

static const struct {
    int clockid;
    ktime_t (*get_time)();
} hrtimer_clock_table[4] = {
    {CLOCK_MONOTONIC, hrtimer_get_mono},
    {CLOCK_REALTIME, hrtimer_get_real},
    {CLOCK_BOOTTIME, hrtimer_get_boot},
    {CLOCK_TAI, hrtimer_get_tai},
};

static int hrtimer_clockid_to_base(int clock_id)
{
    switch (clock_id) {
    case CLOCK_REALTIME:
        return HRTIMER_BASE_REALTIME;
    case CLOCK_MONOTONIC:
        return HRTIMER_BASE_MONOTONIC;
    case CLOCK_BOOTTIME:
        return HRTIMER_BASE_BOOTTIME;
    case CLOCK_TAI:
        return HRTIMER_BASE_TAI;
    default:
        WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        return HRTIMER_BASE_MONOTONIC;
    }
}

static inline hrtimer_cpu_queues *this_cpu_queues()
{
    return &time_this_cpu(hrtimer_bases);
}

bool hrtimer_is_hres_active(const hrtimer *timer)
{
    return timer->clock->cpu_queues->hres_active;
}

static void __hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode)
{
    // Timers not explicitly marked hard expire in the ktimers thread.
    const bool softtimer = (mode & HRTIMER_MODE_HARD) ? !!(mode & HRTIMER_MODE_SOFT) : true;
    const int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;

    __builtin_memset(timer, 0, sizeof(*timer));
    // A relative real-time timer measures an interval: wall-clock changes
    // must not move it.
    if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
        clock_id = CLOCK_MONOTONIC;
    timer->soft = softtimer;
    timer->hard = !!(mode & HRTIMER_MODE_HARD);
    timer->clock = &this_cpu_queues()->clocks[base + hrtimer_clockid_to_base(clock_id)];
    timerqueue_init(&timer->node);
}

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode)
{
    __hrtimer_init(timer, clock_id, mode);
}

static hrtimer_clock_queue *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags) KOVRA_NO_TSA
{
    for (;;) {
        hrtimer_clock_queue *base = READ_ONCE(timer->clock);
        if (likely(base != &migration_base)) {
            *flags = raw_spin_lock_irqsave(&base->cpu_queues->lock);
            if (likely(base == timer->clock))
                return base;
            raw_spin_unlock_irqrestore(&base->cpu_queues->lock, *flags);
        }
        seq_cpu_relax();
    }
}

static void unlock_hrtimer_base(const hrtimer *timer, unsigned long *flags) KOVRA_NO_TSA
{
    raw_spin_unlock_irqrestore(&timer->clock->cpu_queues->lock, *flags);
}

static ktime_t hrtimer_mono_expiry(const hrtimer *timer)
{
    const ktime_t expires = timer->node.expires - timer->clock->offset;
    return expires < 0 ? 0 : expires;
}

// Earliest expiry, in monotonic time, of the queues in `active`, leaving out
// `exclude`.
static ktime_t __hrtimer_next_event_base(hrtimer_cpu_queues *cpu_base, const hrtimer *exclude,
                                         unsigned int active, ktime_t expires_next)
{
    while (active) {
        const unsigned int idx = static_cast<unsigned int>(__builtin_ctz(active));
        active &= ~(1U << idx);
        hrtimer_clock_queue *base = &cpu_base->clocks[idx];
        timerqueue_entry *next = timerqueue_getnext(&base->queue);
        hrtimer *timer = container_of(next, &hrtimer::node);
        if (timer == exclude) {
            next = timerqueue_iterate_next(next);
            if (!next)
                continue;
            timer = container_of(next, &hrtimer::node);
        }
        const ktime_t expires = hrtimer_mono_expiry(timer);
        if (expires < expires_next) {
            expires_next = expires;
            if (exclude)
                continue;
            if (timer->soft)
                cpu_base->next_soft_timer = timer;
            else
                cpu_base->next_hard_timer = timer;
        }
    }
    return expires_next;
}

static ktime_t __hrtimer_get_next_event(hrtimer_cpu_queues *cpu_base, unsigned int active_mask)
{
    ktime_t expires_next = KTIME_MAX;
    hrtimer *next_timer = nullptr;
    if (!cpu_base->soft_raised && (active_mask & HRTIMER_ACTIVE_SOFT)) {
        cpu_base->next_soft_timer = nullptr;
        expires_next = __hrtimer_next_event_base(cpu_base, nullptr,
                                                 cpu_base->active_mask & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
        next_timer = cpu_base->next_soft_timer;
    }
    if (active_mask & HRTIMER_ACTIVE_HARD) {
        cpu_base->next_hard_timer = next_timer;
        expires_next = __hrtimer_next_event_base(cpu_base, nullptr,
                                                 cpu_base->active_mask & HRTIMER_ACTIVE_HARD, expires_next);
    }
    return expires_next;
}

static ktime_t hrtimer_update_next_event(hrtimer_cpu_queues *cpu_base)
{
    ktime_t soft = KTIME_MAX;
    if (!cpu_base->soft_raised) {
        soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
        cpu_base->soft_expires_next = soft;
    }
    const ktime_t hard = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
    if (hard > soft) {
        cpu_base->next_hard_timer = cpu_base->next_soft_timer;
        return soft;
    }
    return hard;
}

static void hrtimer_force_reprogram(hrtimer_cpu_queues *cpu_base, bool skip_equal)
{
    const ktime_t expires_next = hrtimer_update_next_event(cpu_base);
    if (skip_equal && expires_next == cpu_base->expires_next)
        return;
    cpu_base->expires_next = expires_next;
    if (!cpu_base->hres_active || cpu_base->hang_seen)
        return;
    tick_program_event(expires_next, 1);
}

static void hrtimer_reprogram(hrtimer *timer, bool reprogram)
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    hrtimer_clock_queue *base = timer->clock;
    WARN_ON_ONCE(timer->node.expires < 0);
    ktime_t expires = timer->node.expires - base->offset;
    if (expires < 0)
        expires = 0;

    if (timer->soft) {
        hrtimer_cpu_queues *timer_cpu_base = base->cpu_queues;
        if (timer_cpu_base->soft_raised || expires >= timer_cpu_base->soft_expires_next)
            return;
        timer_cpu_base->next_soft_timer = timer;
        timer_cpu_base->soft_expires_next = expires;
        if (expires >= timer_cpu_base->expires_next || !reprogram)
            return;
    }
    if (base->cpu_queues != cpu_base)
        return;
    if (expires >= cpu_base->expires_next)
        return;
    if (cpu_base->in_hard_expiry)
        return;
    cpu_base->next_hard_timer = timer;
    cpu_base->expires_next = expires;
    if (!cpu_base->hres_active || cpu_base->hang_seen)
        return;
    tick_program_event(expires, 1);
}

static bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_queue *base)
{
    WARN_ON_ONCE(!base->cpu_queues->online);
    base->cpu_queues->active_mask |= 1U << base->index;
    WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
    return timerqueue_add(&base->queue, &timer->node);
}

static void __remove_hrtimer(hrtimer *timer, hrtimer_clock_queue *base, u8 newstate, bool reprogram)
{
    hrtimer_cpu_queues *cpu_base = base->cpu_queues;
    const u8 state = timer->state;
    WRITE_ONCE(timer->state, newstate);
    if (!(state & HRTIMER_STATE_ENQUEUED))
        return;
    if (!timerqueue_del(&base->queue, &timer->node))
        cpu_base->active_mask &= ~(1U << base->index);
    if (reprogram && timer == cpu_base->next_hard_timer)
        hrtimer_force_reprogram(cpu_base, true);
}

static bool remove_hrtimer(hrtimer *timer, hrtimer_clock_queue *base, bool restart, bool keep_local)
{
    if (!(timer->state & HRTIMER_STATE_ENQUEUED))
        return false;
    const bool reprogram = base->cpu_queues == this_cpu_queues() && !keep_local;
    const u8 state = restart ? timer->state : HRTIMER_STATE_INACTIVE;
    __remove_hrtimer(timer, base, state, reprogram);
    return true;
}

// Where the timer goes: timer migration waits for dynticks, so the current
// CPU's queue of the same index.
static hrtimer_clock_queue *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_queue *base, bool pinned) KOVRA_NO_TSA
{
    hrtimer_cpu_queues *new_cpu_base = this_cpu_queues();
    hrtimer_clock_queue *new_base = &new_cpu_base->clocks[base->index];
    (void)pinned;
    if (base != new_base) {
        if (unlikely(base->running == timer))
            return base;
        WRITE_ONCE(timer->clock, &migration_base);
        raw_spin_unlock(&base->cpu_queues->lock);
        raw_spin_lock(&new_base->cpu_queues->lock);
        WRITE_ONCE(timer->clock, new_base);
    }
    return new_base;
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode) KOVRA_NO_TSA
{
    unsigned long flags;
    if (WARN_ON_ONCE(!timer->function))
        return;
    WARN_ON_ONCE(!(mode & HRTIMER_MODE_HARD) != !timer->hard);

    hrtimer_clock_queue *base = lock_hrtimer_base(timer, &flags);
    hrtimer_cpu_queues *this_base = this_cpu_queues();
    const bool force_local = base->cpu_queues == this_base && base->cpu_queues->next_hard_timer == timer &&
                             this_base->online;

    remove_hrtimer(timer, base, true, force_local);
    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, base->get_time());
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);

    hrtimer_clock_queue *new_base = force_local ? base
                                                : switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
    const bool first = enqueue_hrtimer(timer, new_base);
    hrtimer_cpu_queues *cpu_base = new_base->cpu_queues;
    if (!cpu_base->in_hard_expiry) {
        if (force_local)
            hrtimer_force_reprogram(cpu_base, true);
        else if (first)
            hrtimer_reprogram(timer, true);
    }
    unlock_hrtimer_base(timer, &flags);
}

bool hrtimer_active(const hrtimer *timer)
{
    hrtimer_clock_queue *base;
    unsigned int seq;
    do {
        base = READ_ONCE(timer->clock);
        seq = raw_read_seqcount(&base->seq);
        if (timer->state != HRTIMER_STATE_INACTIVE || base->running == timer)
            return true;
    } while (read_seqcount_retry(&base->seq, seq) || base != READ_ONCE(timer->clock));
    return false;
}

int hrtimer_try_to_cancel(hrtimer *timer)
{
    unsigned long flags;
    int ret = -1;
    if (!hrtimer_active(timer))
        return 0;
    hrtimer_clock_queue *base = lock_hrtimer_base(timer, &flags);
    if (base->running != timer)
        ret = remove_hrtimer(timer, base, false, false);
    unlock_hrtimer_base(timer, &flags);
    return ret;
}

// Blocks on the soft expiry hand-off lock until a running soft callback has
// returned.
static void hrtimer_cancel_wait_running(const hrtimer *timer) KOVRA_NO_TSA
{
    hrtimer_clock_queue *base = READ_ONCE(timer->clock);
    if (!timer->soft || base == &migration_base) {
        seq_cpu_relax();
        return;
    }
    atomic_inc(&base->cpu_queues->soft_run_waiters);
    local_bh_disable();
    spin_lock(&base->cpu_queues->soft_run_lock);
    atomic_dec(&base->cpu_queues->soft_run_waiters);
    spin_unlock(&base->cpu_queues->soft_run_lock);
    local_bh_enable();
}

int hrtimer_cancel(hrtimer *timer)
{
    int ret;
    do {
        ret = hrtimer_try_to_cancel(timer);
        if (ret < 0)
            hrtimer_cancel_wait_running(timer);
    } while (ret < 0);
    return ret;
}

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval)
{
    u64 orun = 1;
    const ktime_t delta = now - timer->node.expires;
    if (delta < 0)
        return 0;
    if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    if (interval < static_cast<ktime_t>(hrtimer_resolution))
        interval = hrtimer_resolution;
    if (unlikely(delta >= interval)) {
        orun = static_cast<u64>(delta / interval);
        const s64 incr = interval * static_cast<s64>(orun);
        timer->node.expires += incr;
        timer->softexpires += incr;
        if (timer->node.expires > now)
            return orun;
        orun++;
    }
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    timer->softexpires = ktime_add_safe(timer->softexpires, interval);
    return orun;
}

u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval)
{
    return hrtimer_forward(timer, timer->clock->get_time(), interval);
}

ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool)
{
    unsigned long flags;
    lock_hrtimer_base(timer, &flags);
    const ktime_t rem = timer->node.expires - timer->clock->get_time();
    unlock_hrtimer_base(timer, &flags);
    return rem;
}

u64 hrtimer_get_next_event() KOVRA_NO_TSA
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    u64 expires = KTIME_MAX;
    const unsigned long flags = raw_spin_lock_irqsave(&cpu_base->lock);
    if (!cpu_base->hres_active)
        expires = static_cast<u64>(__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL));
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return expires;
}

u64 hrtimer_next_event_without(const hrtimer *exclude) KOVRA_NO_TSA
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    u64 expires = KTIME_MAX;
    const unsigned long flags = raw_spin_lock_irqsave(&cpu_base->lock);
    if (cpu_base->hres_active) {
        unsigned int active;
        if (!cpu_base->soft_raised) {
            active = cpu_base->active_mask & HRTIMER_ACTIVE_SOFT;
            expires = static_cast<u64>(__hrtimer_next_event_base(cpu_base, exclude, active, KTIME_MAX));
        }
        active = cpu_base->active_mask & HRTIMER_ACTIVE_HARD;
        expires = static_cast<u64>(__hrtimer_next_event_base(cpu_base, exclude, active,
                                                             static_cast<ktime_t>(expires)));
    }
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return expires;
}

static ktime_t hrtimer_update_base(hrtimer_cpu_queues *base)
{
    ktime_t *offs_real = &base->clocks[HRTIMER_BASE_REALTIME].offset;
    ktime_t *offs_boot = &base->clocks[HRTIMER_BASE_BOOTTIME].offset;
    ktime_t *offs_tai = &base->clocks[HRTIMER_BASE_TAI].offset;
    const ktime_t now = ktime_get_update_offsets_now(&base->clock_set_seq, offs_real, offs_boot, offs_tai);
    base->clocks[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
    base->clocks[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
    base->clocks[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
    return now;
}

static void __run_hrtimer(hrtimer_cpu_queues *cpu_base, hrtimer_clock_queue *base, hrtimer *timer,
                          unsigned long *flags) KOVRA_NO_TSA
{
    base->running = timer;
    raw_write_seqcount_barrier(&base->seq);
    __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
    hrtimer_restart (*fn)(hrtimer *) = timer->function;

    raw_spin_unlock_irqrestore(&cpu_base->lock, *flags);
    const hrtimer_restart restart = fn(timer);
    *flags = raw_spin_lock_irqsave(&cpu_base->lock);

    if (restart == HRTIMER_AGAIN && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base);
    raw_write_seqcount_barrier(&base->seq);
    WARN_ON_ONCE(base->running != timer);
    base->running = nullptr;
}

static void __hrtimer_run_queues(hrtimer_cpu_queues *cpu_base, ktime_t now, unsigned long *flags,
                                 unsigned int active_mask) KOVRA_NO_TSA
{
    unsigned int active = cpu_base->active_mask & active_mask;
    while (active) {
        const unsigned int idx = static_cast<unsigned int>(__builtin_ctz(active));
        active &= ~(1U << idx);
        hrtimer_clock_queue *base = &cpu_base->clocks[idx];
        const ktime_t basenow = now + base->offset;
        timerqueue_entry *node;
        while ((node = timerqueue_getnext(&base->queue))) {
            hrtimer *timer = container_of(node, &hrtimer::node);
            if (basenow < timer->softexpires)
                break;
            __run_hrtimer(cpu_base, base, timer, flags);
            if (active_mask == HRTIMER_ACTIVE_SOFT && atomic_read(&cpu_base->soft_run_waiters)) {
                raw_spin_unlock_irqrestore(&cpu_base->lock, *flags);
                spin_unlock(&cpu_base->soft_run_lock);
                spin_lock(&cpu_base->soft_run_lock);
                *flags = raw_spin_lock_irqsave(&cpu_base->lock);
            }
        }
    }
}

static void hrtimer_run_softirq(softirq_action *) KOVRA_NO_TSA
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    spin_lock(&cpu_base->soft_run_lock);
    unsigned long flags = raw_spin_lock_irqsave(&cpu_base->lock);
    const ktime_t now = hrtimer_update_base(cpu_base);
    __hrtimer_run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_SOFT);
    cpu_base->soft_raised = 0;
    if (__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT) != KTIME_MAX) {
        cpu_base->soft_expires_next = KTIME_MAX;
        hrtimer *next = cpu_base->next_soft_timer;
        if (next)
            hrtimer_reprogram(next, true);
    }
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    spin_unlock(&cpu_base->soft_run_lock);
}

static void hrtimer_raise_soft(hrtimer_cpu_queues *cpu_base, ktime_t now)
{
    if (now >= cpu_base->soft_expires_next) {
        cpu_base->soft_expires_next = KTIME_MAX;
        cpu_base->soft_raised = 1;
        raise_hrtimer_softirq();
    }
}

void hrtimer_interrupt(clockevent *dev) KOVRA_NO_TSA
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    int retries = 0;

    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = KTIME_MAX;

    unsigned long flags = raw_spin_lock_irqsave(&cpu_base->lock);
    const ktime_t entry_time = hrtimer_update_base(cpu_base);
    ktime_t now = entry_time;
    for (;;) {
        cpu_base->in_hard_expiry = 1;
        cpu_base->expires_next = KTIME_MAX;
        hrtimer_raise_soft(cpu_base, now);
        __hrtimer_run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
        const ktime_t expires_next = hrtimer_update_next_event(cpu_base);
        cpu_base->expires_next = expires_next;
        cpu_base->in_hard_expiry = 0;
        raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

        if (!tick_program_event(expires_next, 0)) {
            cpu_base->hang_seen = 0;
            return;
        }
        // The next event already passed while we expired timers.
        flags = raw_spin_lock_irqsave(&cpu_base->lock);
        now = hrtimer_update_base(cpu_base);
        cpu_base->nr_retries++;
        if (++retries < 3)
            continue;
        break;
    }

    cpu_base->nr_hangs++;
    cpu_base->hang_seen = 1;
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    const ktime_t delta = now - entry_time;
    if (static_cast<unsigned int>(delta) > cpu_base->max_hang_time)
        cpu_base->max_hang_time = static_cast<unsigned int>(delta);
    tick_program_event(delta > 100 * NSEC_PER_MSEC ? now + 100 * NSEC_PER_MSEC : now + delta, 1);
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
    }
}

static void retrigger_next_event(void *) KOVRA_NO_TSA
{
    hrtimer_cpu_queues *base = this_cpu_queues();
    raw_spin_lock(&base->lock);
    hrtimer_update_base(base);
    if (base->hres_active)
        hrtimer_force_reprogram(base, false);
    else
        hrtimer_update_next_event(base);
    raw_spin_unlock(&base->lock);
}

static void hrtimer_switch_to_hres()
{
    hrtimer_cpu_queues *base = this_cpu_queues();
    if (tick_init_highres()) {
        pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
        return;
    }
    base->hres_active = 1;
    hrtimer_resolution = 1;
    retrigger_next_event(nullptr);
}

void hrtimer_run_queues() KOVRA_NO_TSA
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    if (cpu_base->hres_active)
        return;
    if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
        hrtimer_switch_to_hres();
        return;
    }
    unsigned long flags = raw_spin_lock_irqsave(&cpu_base->lock);
    const ktime_t now = hrtimer_update_base(cpu_base);
    hrtimer_raise_soft(cpu_base, now);
    __hrtimer_run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Wall time or the boot offset changed. The other CPUs learn of it at their
// next interrupt or tick, which refresh the offsets; this CPU is brought up
// to date now.
void clock_was_set(unsigned int bases)
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    if (!cpu_base->hres_active)
        return;
    unsigned long flags;
    local_irq_save(flags);
    retrigger_next_event(nullptr);
    local_irq_restore(flags);
    (void)bases;
}

void clock_was_set_delayed()
{
    // Called from the tick with interrupts off: the offsets are picked up
    // by the next expiry pass.
}

void hrtimers_resume_local()
{
    retrigger_next_event(nullptr);
}

// Sleepers.

hrtimer_restart hrtimer_wakeup(hrtimer *timer)
{
    hrtimer_sleeper *t = container_of(timer, &hrtimer_sleeper::timer);
    task_struct *task = t->task;
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_DONE;
}

void hrtimer_init_sleeper(hrtimer_sleeper *sl, int clock_id, hrtimer_mode mode)
{
    // Real-time tasks are woken from the interrupt itself, others from the
    // ktimers thread.
    const unsigned int policy = current->policy;
    if ((policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE) &&
        !(mode & HRTIMER_MODE_SOFT))
        mode = static_cast<hrtimer_mode>(mode | HRTIMER_MODE_HARD);
    __hrtimer_init(&sl->timer, clock_id, mode);
    sl->timer.function = hrtimer_wakeup;
    sl->task = current;
}

void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, hrtimer_mode mode)
{
    if (sl->timer.hard)
        mode = static_cast<hrtimer_mode>(mode | HRTIMER_MODE_HARD);
    hrtimer_start_expires(&sl->timer, mode);
}

// CPU life.

int hrtimers_prepare_cpu(unsigned int cpu)
{
    hrtimer_cpu_queues *cpu_base = &time_cpu(hrtimer_bases, cpu);
    for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_queue *clock_b = &cpu_base->clocks[i];
        clock_b->cpu_queues = cpu_base;
        clock_b->index = i;
        clock_b->clockid = hrtimer_clock_table[i % 4].clockid;
        clock_b->get_time = hrtimer_clock_table[i % 4].get_time;
        seqcount_init(&clock_b->seq);
        timerqueue_init_head(&clock_b->queue);
    }
    cpu_base->cpu = cpu;
    raw_spin_lock_init(&cpu_base->lock);
    spin_lock_init(&cpu_base->soft_run_lock);
    return 0;
}

int hrtimers_cpu_starting(unsigned int cpu)
{
    hrtimer_cpu_queues *cpu_base = this_cpu_queues();
    cpu_base->active_mask = 0;
    cpu_base->hres_active = 0;
    cpu_base->hang_seen = 0;
    cpu_base->next_hard_timer = nullptr;
    cpu_base->next_soft_timer = nullptr;
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->soft_expires_next = KTIME_MAX;
    cpu_base->online = 1;
    (void)cpu;
    return 0;
}

void hrtimers_init()
{
    hrtimers_prepare_cpu(smp_processor_id());
    hrtimers_cpu_starting(smp_processor_id());
    open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

int hrtimer_highres_setup(char *str)
{
    hrtimer_hres_enabled = !(str && (str[0] == '0' || !__builtin_strcmp(str, "off") || str[0] == 'n'));
    return 1;
}
