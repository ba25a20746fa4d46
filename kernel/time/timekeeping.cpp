// The timekeeper: turns counter readings into the system clocks, advances
// them at every tick and publishes each state to lockless readers.
#include <kovra/bug.h>
#include <kovra/clocksource.h>
#include <kovra/errno.h>
#include <kovra/hrtimer.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/sched_clock.h>
#include <kovra/string.h>
#include <kovra/timekeeping.h>

#include "ntp_internal.h"
#include "timekeeping_internal.h"
#include "tick-internal.h"

#define TK_UPDATE_CLEAR_NTP (1U << 0)
#define TK_UPDATE_MIRROR (1U << 1)
#define TK_UPDATE_CLOCK_SET (1U << 2)
#define TK_UPDATE_ALL (TK_UPDATE_CLEAR_NTP | TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET)

enum timekeeping_adv_mode { TK_ADV_TICK, TK_ADV_FREQ };

DEFINE_RAW_SPINLOCK(timekeeping_lock);

static struct {
    seqcount_t seq;
    timekeeper timekeeper;
} tk_core;

static timekeeper shadow_timekeeper;

struct fast_timekeeper {
    seqcount_latch_t seq;
    clock_read_base base[2];
};

int timekeeping_is_suspended;
static u64 cycles_at_suspend;

// Stands in for a counter before timekeeping starts and while suspended:
// time stands still at the suspend instant, else it is the scheduler clock.
static u64 dummy_clock_read(clocksource *)
{
    if (timekeeping_is_suspended)
        return cycles_at_suspend;
    return sched_clock();
}

static clocksource dummy_clock = {
    .read = dummy_clock_read,
    .mask = ~0ULL,
    .mult = 1,
    .shift = 0,
    .name = "dummy",
};

#define FAST_TK_INIT {.clock = &dummy_clock, .mask = ~0ULL, .mult = 1, .shift = 0}
static fast_timekeeper tk_fast_mono = {.base = {FAST_TK_INIT, FAST_TK_INIT}};
static fast_timekeeper tk_fast_raw = {.base = {FAST_TK_INIT, FAST_TK_INIT}};

static inline u64 tk_clock_read(const clock_read_base *rb)
{
    clocksource *clock = READ_ONCE(rb->clock);
    return clock->read(clock);
}

static inline u64 timekeeping_cycles_to_ns(const clock_read_base *rb, u64 cycles)
{
    const u64 delta = (cycles - rb->last_cycles) & rb->mask;
    return (delta * rb->mult + rb->shifted_ns) >> rb->shift;
}

static inline u64 timekeeping_get_ns(const clock_read_base *rb)
{
    return timekeeping_cycles_to_ns(rb, tk_clock_read(rb));
}

static void tk_normalize_wall(timekeeper *tk)
{
    while (tk->mono.shifted_ns >= (static_cast<u64>(NSEC_PER_SEC) << tk->mono.shift)) {
        tk->mono.shifted_ns -= static_cast<u64>(NSEC_PER_SEC) << tk->mono.shift;
        tk->wall_sec++;
    }
    while (tk->raw.shifted_ns >= (static_cast<u64>(NSEC_PER_SEC) << tk->raw.shift)) {
        tk->raw.shifted_ns -= static_cast<u64>(NSEC_PER_SEC) << tk->raw.shift;
        tk->raw_seconds++;
    }
}

static timespec64 tk_wall_time(const timekeeper *tk)
{
    return {tk->wall_sec, static_cast<long>(tk->mono.shifted_ns >> tk->mono.shift)};
}

static void tk_set_wall_time(timekeeper *tk, const timespec64 *ts)
{
    tk->wall_sec = ts->tv_sec;
    tk->mono.shifted_ns = static_cast<u64>(ts->tv_nsec) << tk->mono.shift;
}

static void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm)
{
    // offset_real must mirror wall_to_mono at all times.
    const timespec64 tmp = {-tk->wall_to_mono.tv_sec, -tk->wall_to_mono.tv_nsec};
    timespec64 norm;
    set_normalized_timespec64(&norm, tmp.tv_sec, tmp.tv_nsec);
    WARN_ON_ONCE(tk->offset_real != timespec64_to_ktime(norm));
    tk->wall_to_mono = wtm;
    set_normalized_timespec64(&norm, -wtm.tv_sec, -wtm.tv_nsec);
    tk->offset_real = timespec64_to_ktime(norm);
    tk->offset_tai = ktime_add_safe(tk->offset_real, ktime_set(tk->tai_seconds, 0));
}

static void tk_update_leap_state(timekeeper *tk)
{
    tk->next_leap = ntp_get_next_leap();
    if (tk->next_leap != KTIME_MAX)
        tk->next_leap -= tk->offset_real;
}

static void tk_update_ktime_data(timekeeper *tk)
{
    s64 seconds = tk->wall_sec + tk->wall_to_mono.tv_sec;
    const u64 nsec = static_cast<u64>(tk->wall_to_mono.tv_nsec);
    tk->mono.base = seconds * NSEC_PER_SEC + static_cast<s64>(nsec);
    if (nsec + (tk->mono.shifted_ns >> tk->mono.shift) >= static_cast<u64>(NSEC_PER_SEC))
        seconds++;
    tk->mono_sec = seconds;
    tk->raw.base = static_cast<ktime_t>(tk->raw_seconds * NSEC_PER_SEC);
}

// Two copies behind a latch: an NMI that interrupts the update reads the
// copy that is not being written.
static void update_fast_timekeeper(const clock_read_base *rb, fast_timekeeper *tkf)
{
    raw_write_seqcount_latch(&tkf->seq);
    tkf->base[0] = *rb;
    raw_write_seqcount_latch(&tkf->seq);
    tkf->base[1] = tkf->base[0];
}

static void timekeeping_update(timekeeper *tk, unsigned int action)
{
    if (action & TK_UPDATE_CLEAR_NTP) {
        tk->ntp_error_acc = 0;
        ntp_clear();
    }
    tk_update_leap_state(tk);
    tk_update_ktime_data(tk);
    update_vsyscall(tk);
    tk->mono.base_real = tk->mono.base + tk->offset_real;
    update_fast_timekeeper(&tk->mono, &tk_fast_mono);
    update_fast_timekeeper(&tk->raw, &tk_fast_raw);
    if (action & TK_UPDATE_CLOCK_SET)
        tk->clock_set_seq++;
    if (action & TK_UPDATE_MIRROR)
        memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

static void timekeeping_forward_now(timekeeper *tk)
{
    const u64 cycle_now = tk_clock_read(&tk->mono);
    const u64 delta = (cycle_now - tk->mono.last_cycles) & tk->mono.mask;
    tk->mono.last_cycles = cycle_now;
    tk->raw.last_cycles = cycle_now;
    tk->mono.shifted_ns += delta * tk->mono.mult;
    tk->raw.shifted_ns += delta * tk->raw.mult;
    tk_normalize_wall(tk);
}

static void tk_setup_internals(timekeeper *tk, clocksource *clock)
{
    tk->clocksource_seq++;
    clocksource *old_clock = tk->mono.clock;
    tk->mono.clock = clock;
    tk->mono.mask = clock->mask;
    tk->mono.last_cycles = clock->read(clock);
    tk->raw.clock = clock;
    tk->raw.mask = clock->mask;
    tk->raw.last_cycles = tk->mono.last_cycles;

    u64 ntpinterval = static_cast<u64>(TICK_NSEC) << clock->shift;
    u64 interval = ntpinterval + clock->mult / 2;
    interval /= clock->mult;
    if (interval == 0)
        interval = 1;
    tk->interval_cycles = interval;
    tk->interval_shifted_ns = interval * clock->mult;
    tk->interval_remainder = ntpinterval - tk->interval_shifted_ns;
    tk->raw_interval_shifted_ns = interval * clock->mult;

    if (old_clock) {
        const int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
        if (shift_change < 0) {
            tk->mono.shifted_ns >>= -shift_change;
            tk->raw.shifted_ns >>= -shift_change;
        } else {
            tk->mono.shifted_ns <<= shift_change;
            tk->raw.shifted_ns <<= shift_change;
        }
    }
    tk->mono.shift = clock->shift;
    tk->raw.shift = clock->shift;
    tk->ntp_error_acc = 0;
    tk->ntp_error_scale = NTP_SCALE_SHIFT - clock->shift;
    tk->ntp_interval_used = ntpinterval << tk->ntp_error_scale;
    tk->mono.mult = clock->mult;
    tk->raw.mult = clock->mult;
    tk->ntp_error_mult = 0;
    tk->skip_next_second = 0;
}

// Fold whole seconds of the monotonic read base into wall_sec; returns
// TK_UPDATE_CLOCK_SET when a leap second was applied.
static unsigned int accumulate_nsecs_to_secs(timekeeper *tk)
{
    const u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->mono.shift;
    unsigned int clock_set = 0;
    while (tk->mono.shifted_ns >= nsecps) {
        tk->mono.shifted_ns -= nsecps;
        tk->wall_sec++;
        if (tk->skip_next_second) {
            tk->skip_next_second = 0;
            continue;
        }
        const int leap = second_overflow(tk->wall_sec);
        if (leap) {
            tk->wall_sec += leap;
            timespec64 wtm = tk->wall_to_mono;
            wtm.tv_sec -= leap;
            tk_set_wall_to_mono(tk, wtm);
            tk->tai_seconds -= leap;
            tk->offset_tai = ktime_add_safe(tk->offset_real, ktime_set(tk->tai_seconds, 0));
            clock_set = TK_UPDATE_CLOCK_SET;
        }
    }
    return clock_set;
}

static u64 logarithmic_accumulation(timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
    const u64 interval = tk->interval_cycles << shift;
    if (offset < interval)
        return offset;

    offset -= interval;
    tk->mono.last_cycles += interval;
    tk->raw.last_cycles += interval;

    tk->mono.shifted_ns += tk->interval_shifted_ns << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);

    tk->raw.shifted_ns += tk->raw_interval_shifted_ns << shift;
    const u64 snsec_per_sec = static_cast<u64>(NSEC_PER_SEC) << tk->raw.shift;
    while (tk->raw.shifted_ns >= snsec_per_sec) {
        tk->raw.shifted_ns -= snsec_per_sec;
        tk->raw_seconds++;
    }

    tk->ntp_error_acc += static_cast<s64>(tk->ntp_interval_used << shift);
    tk->ntp_error_acc -= static_cast<s64>((tk->interval_shifted_ns + tk->interval_remainder)
                                          << (tk->ntp_error_scale + shift));
    return offset;
}

static void timekeeping_apply_adjustment(timekeeper *tk, s64 offset, s32 mult_adj)
{
    s64 interval = static_cast<s64>(tk->interval_cycles);
    if (mult_adj == 0)
        return;
    if (mult_adj == -1) {
        interval = -interval;
        offset = -offset;
    } else if (mult_adj != 1) {
        interval *= mult_adj;
        offset *= mult_adj;
    }
    if (mult_adj > 0 && tk->mono.mult + static_cast<u32>(mult_adj) < tk->mono.mult) {
        WARN_ON_ONCE(1);
        return;
    }
    tk->mono.mult += static_cast<u32>(mult_adj);
    tk->interval_shifted_ns += static_cast<u64>(interval);
    tk->mono.shifted_ns -= static_cast<u64>(offset);
}

static void timekeeping_adjust(timekeeper *tk, s64 offset)
{
    u32 mult;
    if (likely(tk->ntp_interval_used == ntp_tick_length())) {
        mult = tk->mono.mult - tk->ntp_error_mult;
    } else {
        tk->ntp_interval_used = ntp_tick_length();
        mult = static_cast<u32>(((tk->ntp_interval_used >> tk->ntp_error_scale) - tk->interval_remainder) /
                                tk->interval_cycles);
    }
    tk->ntp_error_mult = tk->ntp_error_acc > 0 ? 1 : 0;
    mult += tk->ntp_error_mult;
    timekeeping_apply_adjustment(tk, offset, static_cast<s32>(mult - tk->mono.mult));

    clocksource *cs = tk->mono.clock;
    if (cs->max_adj) {
        const s64 diff = static_cast<s64>(tk->mono.mult) - static_cast<s64>(cs->mult);
        if ((diff < 0 ? -diff : diff) > static_cast<s64>(cs->max_adj)) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name,
                        static_cast<long>(tk->mono.mult), static_cast<long>(cs->mult + cs->max_adj));
            }
        }
    }

    if (unlikely(static_cast<s64>(tk->mono.shifted_ns) < 0)) {
        tk->mono.shifted_ns += static_cast<u64>(NSEC_PER_SEC) << tk->mono.shift;
        tk->wall_sec--;
        tk->skip_next_second = 1;
    }
}

static int ilog2_u64(u64 v)
{
    return v ? 63 - __builtin_clzll(v) : -1;
}

static bool timekeeping_advance(timekeeping_adv_mode mode) KOVRA_NO_TSA
{
    timekeeper *real_tk = &tk_core.timekeeper;
    timekeeper *tk = &shadow_timekeeper;
    unsigned int clock_set = 0;

    const unsigned long flags = raw_spin_lock_irqsave(&timekeeping_lock);
    if (unlikely(timekeeping_is_suspended)) {
        raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
        return false;
    }

    u64 offset = (tk_clock_read(&tk->mono) - tk->mono.last_cycles) & tk->mono.mask;
    if (offset < real_tk->interval_cycles && mode == TK_ADV_TICK) {
        raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
        return false;
    }

    // Whole power-of-two chunks of intervals: a long idle stretch costs
    // a logarithmic number of steps.
    int shift = ilog2_u64(offset) - ilog2_u64(tk->interval_cycles);
    shift = max(0, shift);
    const int maxshift = (64 - (ilog2_u64(ntp_tick_length()) + 1)) - 1;
    shift = min(shift, maxshift);
    while (offset >= tk->interval_cycles) {
        offset = logarithmic_accumulation(tk, offset, static_cast<u32>(shift), &clock_set);
        if (offset < tk->interval_cycles << shift)
            shift--;
    }

    timekeeping_adjust(tk, static_cast<s64>(offset));
    clock_set |= accumulate_nsecs_to_secs(tk);

    write_seqcount_begin(&tk_core.seq);
    timekeeping_update(tk, clock_set);
    memcpy(real_tk, tk, sizeof(*tk));
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
    return clock_set;
}

void update_wall_time()
{
    if (timekeeping_advance(TK_ADV_TICK))
        clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
    WRITE_ONCE(jiffies_64, jiffies_64 + ticks);
    // The global load average is computed here once the scheduler keeps it.
}

// Readers.

// One consistent read of the timekeeper against concurrent updates.
template <typename Read> static __always_inline auto tk_read(Read read)
{
    return seqcount_read(&tk_core.seq, read);
}

// A clock's time now, plus an offset, in one consistent read.
static ktime_t tk_clock_now(const clock_read_base *clock, ktime_t offset)
{
    return tk_read([&] { return ktime_add_ns(clock->base + offset, timekeeping_get_ns(clock)); });
}

ktime_t ktime_get()
{
    WARN_ON(timekeeping_is_suspended);
    return tk_clock_now(&tk_core.timekeeper.mono, 0);
}

static ktime_t tk_offset(const timekeeper *tk, tk_offsets offs)
{
    switch (offs) {
    case TK_OFFS_REAL:
        return tk->offset_real;
    case TK_OFFS_BOOT:
        return tk->offset_boot;
    default:
        return tk->offset_tai;
    }
}

ktime_t ktime_get_with_offset(tk_offsets offs)
{
    const timekeeper *tk = &tk_core.timekeeper;
    WARN_ON(timekeeping_is_suspended);
    return tk_read([&] {
        return ktime_add_ns(tk->mono.base + tk_offset(tk, offs), timekeeping_get_ns(&tk->mono));
    });
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
    const timekeeper *tk = &tk_core.timekeeper;
    WARN_ON(timekeeping_is_suspended);
    return tk_read([&] {
        return ktime_add_ns(tk->mono.base + tk_offset(tk, offs),
                            tk->mono.shifted_ns >> tk->mono.shift);
    });
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs)
{
    return tk_read([&] { return tmono + tk_offset(&tk_core.timekeeper, offs); });
}

ktime_t ktime_get_raw()
{
    return tk_clock_now(&tk_core.timekeeper.raw, 0);
}

static void timespec64_add_ns(timespec64 *ts, u64 ns)
{
    set_normalized_timespec64(ts, ts->tv_sec + static_cast<s64>(ns / NSEC_PER_SEC),
                              ts->tv_nsec + static_cast<s64>(ns % NSEC_PER_SEC));
}

void ktime_get_real_ts64(timespec64 *ts)
{
    const timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u64 nsecs;
    WARN_ON(timekeeping_is_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ts->tv_sec = tk->wall_sec;
        nsecs = timekeeping_get_ns(&tk->mono);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    ts->tv_nsec = 0;
    timespec64_add_ns(ts, nsecs);
}

void ktime_get_ts64(timespec64 *ts)
{
    const timekeeper *tk = &tk_core.timekeeper;
    timespec64 tomono;
    unsigned int seq;
    u64 nsec;
    WARN_ON(timekeeping_is_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ts->tv_sec = tk->wall_sec;
        nsec = timekeeping_get_ns(&tk->mono);
        tomono = tk->wall_to_mono;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    ts->tv_sec += tomono.tv_sec;
    ts->tv_nsec = 0;
    timespec64_add_ns(ts, nsec + static_cast<u64>(tomono.tv_nsec));
}

void ktime_get_raw_ts64(timespec64 *ts)
{
    const timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ts->tv_sec = static_cast<s64>(tk->raw_seconds);
        nsecs = timekeeping_get_ns(&tk->raw);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    ts->tv_nsec = 0;
    timespec64_add_ns(ts, nsecs);
}

void ktime_get_coarse_real_ts64(timespec64 *ts)
{
    *ts = tk_read([] { return tk_wall_time(&tk_core.timekeeper); });
}

void ktime_get_coarse_ts64(timespec64 *ts)
{
    timespec64 now, mono;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        now = tk_wall_time(&tk_core.timekeeper);
        mono = tk_core.timekeeper.wall_to_mono;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
}

s64 ktime_get_seconds()
{
    WARN_ON(timekeeping_is_suspended);
    return READ_ONCE(tk_core.timekeeper.mono_sec);
}

s64 ktime_get_real_seconds()
{
    return READ_ONCE(tk_core.timekeeper.wall_sec);
}

s64 __ktime_get_real_seconds()
{
    return READ_ONCE(tk_core.timekeeper.wall_sec);
}

u32 ktime_get_resolution_ns()
{
    const timekeeper *tk = &tk_core.timekeeper;
    WARN_ON(timekeeping_is_suspended);
    return tk_read([&] { return static_cast<u32>(tk->mono.mult >> tk->mono.shift); });
}

void getboottime64(timespec64 *ts)
{
    const timekeeper *tk = &tk_core.timekeeper;
    *ts = ns_to_timespec64(tk->offset_real - tk->offset_boot);
}

void ktime_get_snapshot(system_time_snapshot *snap)
{
    const timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base_raw, base_real;
    u64 nsec_raw, nsec_real, now;
    WARN_ON(timekeeping_is_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        now = tk_clock_read(&tk->mono);
        snap->cs_id = tk->mono.clock->id;
        snap->cs_was_changed_seq = tk->clocksource_seq;
        snap->clock_set_seq = tk->clock_set_seq;
        base_real = tk->mono.base + tk->offset_real;
        base_raw = tk->raw.base;
        nsec_real = timekeeping_cycles_to_ns(&tk->mono, now);
        nsec_raw = timekeeping_cycles_to_ns(&tk->raw, now);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    snap->cycles = now;
    snap->real = ktime_add_ns(base_real, nsec_real);
    snap->raw = ktime_add_ns(base_raw, nsec_raw);
}

bool timekeeping_valid_for_hres()
{
    const timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    bool ret;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = tk->mono.clock->flags & CS_FLAG_VALID_FOR_HRES;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

u64 timekeeping_max_deferment()
{
    const timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u64 ret;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = tk->mono.clock->max_idle_ns;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

u64 random_get_entropy_fallback()
{
    const clock_read_base *rb = &tk_core.timekeeper.mono;
    clocksource *clock = READ_ONCE(rb->clock);
    if (unlikely(timekeeping_is_suspended || !clock))
        return 0;
    return clock->read(clock);
}

// NMI-safe readers: never a torn value, possibly one update old.

static u64 fast_ktime_get(fast_timekeeper *tkf)
{
    unsigned int seq;
    u64 now;
    do {
        seq = raw_read_seqcount_latch(&tkf->seq);
        const clock_read_base *rb = &tkf->base[seq & 1];
        now = static_cast<u64>(rb->base) + timekeeping_cycles_to_ns(rb, tk_clock_read(rb));
    } while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
    return now;
}

u64 ktime_get_mono_fast_ns() { return fast_ktime_get(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns() { return fast_ktime_get(&tk_fast_raw); }
u64 ktime_get_boot_fast_ns()
{
    return ktime_get_mono_fast_ns() + static_cast<u64>(READ_ONCE(tk_core.timekeeper.offset_boot));
}
u64 ktime_get_tai_fast_ns()
{
    return ktime_get_mono_fast_ns() + static_cast<u64>(READ_ONCE(tk_core.timekeeper.offset_tai));
}

static u64 fast_ktime_get_real(fast_timekeeper *tkf, u64 *mono)
{
    unsigned int seq;
    u64 basem, baser, delta;
    do {
        seq = raw_read_seqcount_latch(&tkf->seq);
        const clock_read_base *rb = &tkf->base[seq & 1];
        basem = static_cast<u64>(rb->base);
        baser = static_cast<u64>(rb->base_real);
        delta = timekeeping_cycles_to_ns(rb, tk_clock_read(rb));
    } while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
    if (mono)
        *mono = basem + delta;
    return baser + delta;
}

u64 ktime_get_real_fast_ns() { return fast_ktime_get_real(&tk_fast_mono, nullptr); }

void ktime_get_fast_timestamps(ktime_timestamps *snap)
{
    snap->real = fast_ktime_get_real(&tk_fast_mono, &snap->mono);
    snap->boot = snap->mono + static_cast<u64>(READ_ONCE(tk_core.timekeeper.offset_boot));
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai)
{
    const timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = ktime_add_ns(tk->mono.base, timekeeping_get_ns(&tk->mono));
        if (*cwsseq != tk->clock_set_seq) {
            *cwsseq = tk->clock_set_seq;
            *offs_real = tk->offset_real;
            *offs_boot = tk->offset_boot;
            *offs_tai = tk->offset_tai;
        }
        // Timers see a pending leap second from its instant on.
        if (unlikely(base >= tk->next_leap))
            *offs_real = tk->offset_real - NSEC_PER_SEC;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return base;
}

// Setting the time.

#define TIME_SETTOD_SEC_MAX 8277292035LL

static bool timespec64_valid_settod(const timespec64 *ts)
{
    return ts->tv_sec >= 0 && ts->tv_sec <= TIME_SETTOD_SEC_MAX && ts->tv_nsec >= 0 &&
           ts->tv_nsec < NSEC_PER_SEC;
}

int do_settimeofday64(const timespec64 *ts) KOVRA_NO_TSA
{
    timekeeper *tk = &tk_core.timekeeper;
    int ret = 0;
    if (!timespec64_valid_settod(ts))
        return -EINVAL;

    const unsigned long flags = raw_spin_lock_irqsave(&timekeeping_lock);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    const timespec64 xt = tk_wall_time(tk);
    const timespec64 ts_delta = timespec64_sub(*ts, xt);
    if (timespec64_compare(&tk->wall_to_mono, &ts_delta) > 0) {
        ret = -EINVAL;
    } else {
        tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts_delta));
        tk_set_wall_time(tk, ts);
    }
    timekeeping_update(tk, TK_UPDATE_ALL);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

    clock_was_set(CLOCK_SET_WALL);
    return ret;
}

int timekeeping_inject_offset(const timespec64 *ts) KOVRA_NO_TSA
{
    timekeeper *tk = &tk_core.timekeeper;
    int ret = 0;
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;

    const unsigned long flags = raw_spin_lock_irqsave(&timekeeping_lock);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    const timespec64 tmp = timespec64_add(tk_wall_time(tk), *ts);
    if (timespec64_compare(&tk->wall_to_mono, ts) > 0 || !timespec64_valid_settod(&tmp)) {
        ret = -EINVAL;
    } else {
        tk_set_wall_time(tk, &tmp);
        tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *ts));
    }
    timekeeping_update(tk, TK_UPDATE_ALL);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

    clock_was_set(CLOCK_SET_WALL);
    return ret;
}

// Switching counters.

static void change_clocksource(clocksource *new_cs) KOVRA_NO_TSA
{
    timekeeper *tk = &tk_core.timekeeper;
    if (!time_module_get(new_cs->owner))
        return;
    if (new_cs->enable && new_cs->enable(new_cs)) {
        time_module_put(new_cs->owner);
        return;
    }

    const unsigned long flags = raw_spin_lock_irqsave(&timekeeping_lock);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    clocksource *old = tk->mono.clock;
    tk_setup_internals(tk, new_cs);
    timekeeping_update(tk, TK_UPDATE_ALL);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeping_lock, flags);

    if (old) {
        if (old->disable)
            old->disable(old);
        time_module_put(old->owner);
    }
}

int timekeeping_notify(clocksource *clock)
{
    timekeeper *tk = &tk_core.timekeeper;
    if (tk->mono.clock == clock)
        return 0;
    // The switch runs with every other CPU held once the stop-machine
    // service exists; until then the boot CPU is the only reader.
    change_clocksource(clock);
    tick_clock_notify();
    return tk->mono.clock == clock ? 0 : -1;
}

void read_persistent_clock64(timespec64 *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

bool timekeeping_rtc_skipsuspend()
{
    return false;
}

void timekeeping_init() KOVRA_NO_TSA
{
    timekeeper *tk = &tk_core.timekeeper;
    timespec64 wall_time, boot_offset;

    read_persistent_clock64(&wall_time);
    if (timespec64_valid_settod(&wall_time) && timespec64_to_ktime(wall_time) > 0) {
        // A persistent clock would be recorded here; this platform has none.
    } else if (timespec64_to_ktime(wall_time) > 0) {
        pr_warn("Persistent clock returned invalid value");
        wall_time = {0, 0};
    }
    boot_offset = ns_to_timespec64(static_cast<s64>(local_clock()));
    if (timespec64_compare(&wall_time, &boot_offset) < 0)
        boot_offset = {0, 0};
    const timespec64 wall_to_mono = timespec64_sub(boot_offset, wall_time);

    const unsigned long flags = raw_spin_lock_irqsave(&timekeeping_lock);
    write_seqcount_begin(&tk_core.seq);
    ntp_init();
    clocksource *clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);
    tk_set_wall_time(tk, &wall_time);
    tk->raw_seconds = 0;
    tk_set_wall_to_mono(tk, wall_to_mono);
    timekeeping_update(tk, TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET);
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeping_lock, flags);
}
