// Decaying event proportions. A period change rescales only the global
// total; each local counter catches up on its own next use, so starting a
// period costs the same however many event types exist.

#include <kovra/atomic.h>
#include <kovra/flex_proportions.h>
#include <kovra/log2.h>

namespace {

inline void seq_relax()
{
#if defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

unsigned int read_seq_begin(const fprop_global *p)
{
    unsigned int seq;
    while ((seq = READ_ONCE(p->sequence)) & 1)
        seq_relax();
    smp_rmb();
    return seq;
}

bool read_seq_retry(const fprop_global *p, unsigned int seq)
{
    smp_rmb();
    return READ_ONCE(p->sequence) != seq;
}

void write_seq_begin(fprop_global *p)
{
    WRITE_ONCE(p->sequence, p->sequence + 1);
    smp_wmb();
}

void write_seq_end(fprop_global *p)
{
    smp_wmb();
    WRITE_ONCE(p->sequence, p->sequence + 1);
}

// Local per-CPU counters fold into their total in batches that grow with
// the machine, keeping the shared line cold on large systems.
s32 prop_batch()
{
    return 8 * (1 + ilog2(nr_cpu_ids));
}

s64 read_positive(percpu_counter *c)
{
    const s64 v = percpu_counter_read(c);
    return v > 0 ? v : 0;
}

// Never more than one: a local count can run ahead of the approximate
// global total it was read with.
void clamp_fraction(unsigned long num, unsigned long *numerator, unsigned long *denominator,
                    unsigned long den)
{
    if (den <= num)
        den = num ? num : 1;
    *numerator = num;
    *denominator = den;
}

} // namespace

int fprop_global_init(fprop_global *p, gfp_t gfp)
{
    p->period = 0;
    p->sequence = 0;
    return percpu_counter_init(&p->events, 1, gfp);
}

void fprop_global_destroy(fprop_global *p)
{
    percpu_counter_destroy(&p->events);
}

// The caller serialises period changes. Events counted between the sum and
// the update are kept: the decay is applied as a subtraction, not a store.
bool fprop_new_period(fprop_global *p, unsigned int periods)
{
    s64 events = percpu_counter_sum(&p->events);
    if (events <= 1)
        return false;
    write_seq_begin(p);
    if (periods < 64)
        events -= events >> periods;
    percpu_counter_add(&p->events, -events);
    WRITE_ONCE(p->period, p->period + periods);
    write_seq_end(p);
    return true;
}

// ---- plain local counters ------------------------------------------------

int fprop_local_init_single(fprop_local_single *pl)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_single(fprop_local_single *) {}

static void fprop_reflect_period_single(fprop_global *p, fprop_local_single *pl)
{
    const unsigned int period = READ_ONCE(p->period);
    if (READ_ONCE(pl->period) == period)
        return;
    const unsigned long flags = raw_spin_lock_irqsave(&pl->lock);
    // Another CPU may have aged it while we waited for the lock.
    if (pl->period < period) {
        const unsigned int behind = period - pl->period;
        WRITE_ONCE(pl->events, behind < 64 ? pl->events >> behind : 0);
        WRITE_ONCE(pl->period, period);
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_inc_single(fprop_global *p, fprop_local_single *pl)
{
    fprop_reflect_period_single(p, pl);
    __atomic_fetch_add(&pl->events, 1, __ATOMIC_RELAXED);
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    unsigned long num, den;
    unsigned int seq;
    do {
        seq = read_seq_begin(p);
        fprop_reflect_period_single(p, pl);
        num = READ_ONCE(pl->events);
        den = static_cast<unsigned long>(read_positive(&p->events));
    } while (read_seq_retry(p, seq));
    clamp_fraction(num, numerator, denominator, den);
}

// ---- per-CPU local counters ----------------------------------------------

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp)
{
    const int err = percpu_counter_init(&pl->events, 0, gfp);
    if (err)
        return err;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu *pl)
{
    percpu_counter_destroy(&pl->events);
}

static void fprop_reflect_period_percpu(fprop_global *p, fprop_local_percpu *pl)
{
    const unsigned int period = READ_ONCE(p->period);
    if (READ_ONCE(pl->period) == period)
        return;
    const unsigned long flags = raw_spin_lock_irqsave(&pl->lock);
    if (pl->period < period) {
        const unsigned int behind = period - pl->period;
        if (behind < 64) {
            // A small approximate value may be mostly per-CPU deltas; only
            // then is the exact sum worth its cost.
            s64 val = percpu_counter_read(&pl->events);
            if (val < static_cast<s64>(nr_cpu_ids) * prop_batch())
                val = percpu_counter_sum(&pl->events);
            percpu_counter_add_batch(&pl->events, (val >> behind) - val, prop_batch());
        } else {
            percpu_counter_set(&pl->events, 0);
        }
        WRITE_ONCE(pl->period, period);
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_add_percpu(fprop_global *p, fprop_local_percpu *pl, long nr)
{
    fprop_reflect_period_percpu(p, pl);
    percpu_counter_add_batch(&pl->events, nr, prop_batch());
    percpu_counter_add(&p->events, nr);
}

void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    unsigned long num, den;
    unsigned int seq;
    do {
        seq = read_seq_begin(p);
        fprop_reflect_period_percpu(p, pl);
        num = static_cast<unsigned long>(read_positive(&pl->events));
        den = static_cast<unsigned long>(read_positive(&p->events));
    } while (read_seq_retry(p, seq));
    clamp_fraction(num, numerator, denominator, den);
}

// Counts at most enough events to bring the type's share up to
// max_frac / FPROP_FRAC_BASE.
void __fprop_add_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac, long nr)
{
    if (unlikely(max_frac < static_cast<int>(FPROP_FRAC_BASE))) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        const s64 room = static_cast<s64>(FPROP_FRAC_BASE - max_frac);
        const s64 tmp = static_cast<s64>(static_cast<u64>(denominator) * max_frac -
                                         (static_cast<u64>(numerator) << FPROP_FRAC_SHIFT));
        if (tmp < 0)
            return;
        if (tmp < nr * room)
            nr = static_cast<long>((tmp + room - 1) / room);
    }
    __fprop_add_percpu(p, pl, nr);
}
