// sched_clock: nanoseconds since boot from the fastest registered counter,
// read lock-free through a two-copy latch; an hrtimer refreshes the epoch
// before a narrow counter can wrap.
#include <kovra/bitops.h>
#include <kovra/clocksource.h>
#include <kovra/hrtimer.h>
#include <kovra/jiffies.h>
#include <kovra/printk.h>
#include <kovra/sched_clock.h>
#include <kovra/seqlock.h>

#include <asm/irqflags.h>

static u64 jiffy_sched_clock_read()
{
    return static_cast<u64>(jiffies - INITIAL_JIFFIES);
}

struct sched_clock_data {
    seqcount_latch_t seq;
    clock_read_data read_data[2];
    ktime_t wrap_kt;
    unsigned long rate;
    u64 (*actual_read_sched_clock)();
};

static sched_clock_data cd = {
    .read_data = {{.read_counter = jiffy_sched_clock_read, .mult = static_cast<u32>(NSEC_PER_SEC / HZ)},
                  {}},
    .actual_read_sched_clock = jiffy_sched_clock_read,
};

static hrtimer sched_clock_timer;
static bool sched_clock_timer_ready;

static inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift)
{
    return (cyc * mult) >> shift;
}

clock_read_data *sched_clock_read_begin(unsigned int *seq)
{
    *seq = raw_read_seqcount_latch(&cd.seq);
    return cd.read_data + (*seq & 1);
}

bool sched_clock_read_retry(unsigned int seq)
{
    return raw_read_seqcount_latch_retry(&cd.seq, seq);
}

u64 sched_clock()
{
    u64 res;
    unsigned int seq;
    do {
        const clock_read_data *rd = sched_clock_read_begin(&seq);
        const u64 cyc = (rd->read_counter() - rd->epoch_cyc) & rd->counter_mask;
        res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
    } while (sched_clock_read_retry(seq));
    return res;
}

// Copy 1 first while readers use copy 0, then copy 0 while they use copy 1.
static void update_clock_read_data(const clock_read_data *rd)
{
    cd.read_data[1] = *rd;
    raw_write_seqcount_latch(&cd.seq);
    cd.read_data[0] = *rd;
    raw_write_seqcount_latch(&cd.seq);
}

static void update_sched_clock()
{
    clock_read_data rd = cd.read_data[0];
    const u64 cyc = cd.actual_read_sched_clock();
    const u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.counter_mask, rd.mult, rd.shift);
    rd.epoch_ns = ns;
    rd.epoch_cyc = cyc;
    update_clock_read_data(&rd);
}

static hrtimer_restart sched_clock_poll(hrtimer *timer)
{
    update_sched_clock();
    hrtimer_forward_now(timer, cd.wrap_kt);
    return HRTIMER_AGAIN;
}

void sched_clock_register(u64 (*read)(), int bits, unsigned long rate)
{
    if (cd.rate > rate)
        return;

    unsigned long flags;
    local_irq_save(flags);
    u32 new_mult, new_shift;
    clocks_calc_mult_shift(&new_mult, &new_shift, static_cast<u32>(rate), static_cast<u32>(NSEC_PER_SEC), 3600);
    const u64 new_mask = CLOCKSOURCE_MASK(bits);
    cd.rate = rate;
    const u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
    cd.wrap_kt = ns_to_ktime(wrap);

    // The new epoch continues from the old reader's current time.
    clock_read_data rd = cd.read_data[0];
    const u64 new_epoch = read();
    const u64 cyc = cd.actual_read_sched_clock();
    const u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.counter_mask, rd.mult, rd.shift);
    cd.actual_read_sched_clock = read;
    rd.read_counter = read;
    rd.mult = new_mult;
    rd.shift = new_shift;
    rd.counter_mask = new_mask;
    rd.epoch_cyc = new_epoch;
    rd.epoch_ns = ns;
    update_clock_read_data(&rd);

    if (sched_clock_timer_ready) {
        hrtimer_cancel(&sched_clock_timer);
        hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
    }

    unsigned long r = rate;
    char r_unit;
    if (r >= 4000000) {
        r = (r + 500000) / 1000000;
        r_unit = 'M';
    } else if (r >= 4000) {
        r = (r + 500) / 1000;
        r_unit = 'k';
    } else {
        r_unit = ' ';
    }
    const u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
    pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", bits, r, r_unit,
            static_cast<unsigned long long>(res), static_cast<unsigned long long>(wrap));
    local_irq_restore(flags);
    pr_debug("Registered %pS as sched_clock source\n", reinterpret_cast<void *>(read));
}

void generic_sched_clock_init()
{
    if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
        sched_clock_register(jiffy_sched_clock_read, BITS_PER_LONG, HZ);
    update_sched_clock();
    hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    sched_clock_timer.function = sched_clock_poll;
    sched_clock_timer_ready = true;
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
}

static u64 suspended_sched_clock_read()
{
    unsigned int seq = raw_read_seqcount_latch(&cd.seq);
    return cd.read_data[seq & 1].epoch_cyc;
}

int sched_clock_suspend()
{
    update_sched_clock();
    hrtimer_cancel(&sched_clock_timer);
    cd.read_data[0].read_counter = suspended_sched_clock_read;
    return 0;
}

void sched_clock_resume()
{
    clock_read_data *rd = &cd.read_data[0];
    rd->epoch_cyc = cd.actual_read_sched_clock();
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
    rd->read_counter = cd.actual_read_sched_clock;
}
