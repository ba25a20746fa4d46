// The timer wheel: per CPU two hashed wheels (standard and deferrable) of 9
// levels x 64 buckets; a timer's bucket granularity grows with its distance
// into the future, so far timers fire late, never early.
#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/hrtimer.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/softirq.h>
#include <kovra/timer.h>

#include <asm/irqflags.h>

#include "tick-internal.h"

#define BASE_STD 0
#define BASE_DEF 1
#define NR_BASES 2

struct timer_wheel_base {
    raw_spinlock_t lock;
    wheel_timer *running;
    spinlock_t run_lock;
    atomic_t run_waiters;
    unsigned long base_clk;
    unsigned long next_due;
    unsigned int cpu;
    bool next_due_stale;
    bool idle;
    bool has_timers;
    unsigned long pending_buckets[BITS_TO_LONGS(WHEEL_SIZE)];
    hlist_head buckets[WHEEL_SIZE];
};

struct timer_wheel_pair {
    timer_wheel_base base[NR_BASES];
};

static TIME_PER_CPU(timer_wheel_pair, timer_bases);

// Switched on together with dynticks; until then timers stay where armed.
static bool timers_migration_enabled;

static inline unsigned int timer_get_idx(const wheel_timer *timer)
{
    return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

static inline void timer_set_idx(wheel_timer *timer, unsigned int idx)
{
    timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

static inline unsigned calc_index(unsigned long expires, unsigned lvl, unsigned long *bucket_expiry)
{
    // The +1 rounds up: a timer never fires before its expiry.
    expires = (expires >> LVL_SHIFT(lvl)) + 1;
    *bucket_expiry = expires << LVL_SHIFT(lvl);
    return static_cast<unsigned>(lvl * LVL_SIZE + (expires & LVL_MASK));
}

unsigned calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
    const long delta = static_cast<long>(expires - clk);
    unsigned idx;

    if (delta < 0) {
        idx = static_cast<unsigned>(clk & LVL_MASK);
        *bucket_expiry = clk;
        return idx;
    }
    const unsigned long d = static_cast<unsigned long>(delta);
    if (d >= WHEEL_TIMEOUT_CUTOFF) {
        expires = clk + WHEEL_TIMEOUT_MAX;
        return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
    }
    unsigned lvl = 0;
    while (lvl < LVL_DEPTH - 1 && d >= LVL_START(lvl + 1))
        lvl++;
    return calc_index(expires, lvl, bucket_expiry);
}

static timer_wheel_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
    return &time_cpu(timer_bases, cpu).base[(tflags & TIMER_F_DEFERRABLE) ? BASE_DEF : BASE_STD];
}

static timer_wheel_base *get_timer_this_cpu_base(u32 tflags)
{
    return get_timer_cpu_base(tflags, smp_processor_id());
}

static timer_wheel_base *get_timer_base(u32 tflags)
{
    return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK);
}

static void trigger_dyntick_cpu(timer_wheel_base *, wheel_timer *)
{
    // Waking an idle CPU matters only once the tick can stop.
}

static void enqueue_timer(timer_wheel_base *base, wheel_timer *timer, unsigned int idx,
                          unsigned long bucket_expiry)
{
    hlist_add_head(&timer->link, base->buckets + idx);
    __set_bit(idx, base->pending_buckets);
    timer_set_idx(timer, idx);
    if (time_before(bucket_expiry, base->next_due)) {
        base->next_due = bucket_expiry;
        base->has_timers = true;
        base->next_due_stale = false;
        trigger_dyntick_cpu(base, timer);
    }
}

static void internal_add_timer(timer_wheel_base *base, wheel_timer *timer)
{
    unsigned long bucket_expiry;
    const unsigned idx = calc_wheel_index(timer->expires, base->base_clk, &bucket_expiry);
    enqueue_timer(base, timer, idx, bucket_expiry);
}

static bool hlist_is_singular_node(const hlist_node *n, const hlist_head *h)
{
    return !n->next && n->pprev == &h->first;
}

static void detach_timer(wheel_timer *timer, bool clear_pending)
{
    hlist_node *entry = &timer->link;
    __hlist_del(entry);
    if (clear_pending)
        entry->pprev = nullptr;
    entry->next = reinterpret_cast<hlist_node *>(LIST_POISON2);
}

static int detach_if_pending(wheel_timer *timer, timer_wheel_base *base, bool clear_pending)
{
    const unsigned idx = timer_get_idx(timer);
    if (!timer_pending(timer))
        return 0;
    if (hlist_is_singular_node(&timer->link, base->buckets + idx)) {
        __clear_bit(idx, base->pending_buckets);
        base->next_due_stale = true;
    }
    detach_timer(timer, clear_pending);
    return 1;
}

static void forward_timer_base(timer_wheel_base *base)
{
    const unsigned long jnow = jiffies;
    if (static_cast<long>(jnow - base->base_clk) < 1)
        return;
    if (time_after(base->next_due, jnow)) {
        base->base_clk = jnow;
    } else {
        if (WARN_ON_ONCE(time_before(base->next_due, base->base_clk)))
            return;
        base->base_clk = base->next_due;
    }
}

static timer_wheel_base *lock_timer_base(wheel_timer *timer, unsigned long *flags) KOVRA_NO_TSA
{
    for (;;) {
        const u32 tf = READ_ONCE(timer->flags);
        if (!(tf & TIMER_F_MIGRATING)) {
            timer_wheel_base *base = get_timer_base(tf);
            *flags = raw_spin_lock_irqsave(&base->lock);
            if (timer->flags == tf)
                return base;
            raw_spin_unlock_irqrestore(&base->lock, *flags);
        }
        seq_cpu_relax();
    }
}

#define MOD_TIMER_PENDING_ONLY 0x01
#define MOD_TIMER_REDUCE 0x02
#define MOD_TIMER_NOTPENDING 0x04

static int __mod_timer(wheel_timer *timer, unsigned long expires, unsigned int options) KOVRA_NO_TSA
{
    unsigned long clk = 0, flags, bucket_expiry = 0;
    timer_wheel_base *base;
    unsigned int idx = UINT_MAX;
    int ret = 0;

    if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
        if (timer->expires == expires)
            return 1;
        if ((options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires))
            return 1;

        base = lock_timer_base(timer, &flags);
        if (!timer->function)
            goto out_unlock;
        forward_timer_base(base);
        if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) &&
            time_before_eq(timer->expires, expires)) {
            ret = 1;
            goto out_unlock;
        }
        clk = base->base_clk;
        idx = calc_wheel_index(expires, clk, &bucket_expiry);
        // Same bucket: only the expiry moves.
        if (idx == timer_get_idx(timer)) {
            if (!(options & MOD_TIMER_REDUCE))
                timer->expires = expires;
            else if (time_after(timer->expires, expires))
                timer->expires = expires;
            ret = 1;
            goto out_unlock;
        }
    } else {
        base = lock_timer_base(timer, &flags);
        if (!timer->function)
            goto out_unlock;
        forward_timer_base(base);
    }

    ret = detach_if_pending(timer, base, false);
    if (!ret && (options & MOD_TIMER_PENDING_ONLY))
        goto out_unlock;

    {
        timer_wheel_base *new_base = get_timer_this_cpu_base(timer->flags);
        if (base != new_base && !(timers_migration_enabled && !(timer->flags & TIMER_F_PINNED)) &&
            base->running != timer) {
            // The timer belongs to no base while it moves.
            timer->flags |= TIMER_F_MIGRATING;
            raw_spin_unlock(&base->lock);
            base = new_base;
            raw_spin_lock(&base->lock);
            WRITE_ONCE(timer->flags, (timer->flags & ~(TIMER_CPUMASK | TIMER_F_MIGRATING)) | base->cpu);
            forward_timer_base(base);
        }
    }

    timer->expires = expires;
    if (idx != UINT_MAX && clk == base->base_clk)
        enqueue_timer(base, timer, idx, bucket_expiry);
    else
        internal_add_timer(base, timer);

out_unlock:
    raw_spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int mod_timer_pending(wheel_timer *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int mod_timer(wheel_timer *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, 0);
}

int timer_reduce(wheel_timer *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(wheel_timer *timer)
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    __mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(wheel_timer *timer, int cpu) KOVRA_NO_TSA
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    timer_wheel_base *new_base = get_timer_cpu_base(timer->flags, static_cast<unsigned int>(cpu));
    unsigned long flags;
    timer_wheel_base *base = lock_timer_base(timer, &flags);
    if (!timer->function) {
        raw_spin_unlock_irqrestore(&base->lock, flags);
        return;
    }
    if (base != new_base) {
        timer->flags |= TIMER_F_MIGRATING;
        raw_spin_unlock(&base->lock);
        base = new_base;
        raw_spin_lock(&base->lock);
        WRITE_ONCE(timer->flags, (timer->flags & ~(TIMER_CPUMASK | TIMER_F_MIGRATING)) | static_cast<u32>(cpu));
    }
    forward_timer_base(base);
    internal_add_timer(base, timer);
    raw_spin_unlock_irqrestore(&base->lock, flags);
}

static int __timer_delete(wheel_timer *timer, bool shutdown) KOVRA_NO_TSA
{
    int ret = 0;
    if (timer_pending(timer) || shutdown) {
        unsigned long flags;
        timer_wheel_base *base = lock_timer_base(timer, &flags);
        ret = detach_if_pending(timer, base, true);
        if (shutdown)
            timer->function = nullptr;
        raw_spin_unlock_irqrestore(&base->lock, flags);
    }
    return ret;
}

int timer_delete(wheel_timer *timer)
{
    return __timer_delete(timer, false);
}

int timer_shutdown(wheel_timer *timer)
{
    return __timer_delete(timer, true);
}

static int __try_to_del_timer_sync(wheel_timer *timer, bool shutdown) KOVRA_NO_TSA
{
    unsigned long flags;
    int ret = -1;
    timer_wheel_base *base = lock_timer_base(timer, &flags);
    if (base->running != timer)
        ret = detach_if_pending(timer, base, true);
    if (shutdown)
        timer->function = nullptr;
    raw_spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int try_to_del_timer_sync(wheel_timer *timer)
{
    return __try_to_del_timer_sync(timer, false);
}

// Block on the expiring thread's hand-off lock instead of spinning: that
// also boosts it.
static void del_timer_wait_running(wheel_timer *timer) KOVRA_NO_TSA
{
    const u32 tf = READ_ONCE(timer->flags);
    if (!(tf & (TIMER_F_MIGRATING | TIMER_F_IRQSAFE))) {
        timer_wheel_base *base = get_timer_base(tf);
        atomic_inc(&base->run_waiters);
        local_bh_disable();
        spin_lock(&base->run_lock);
        atomic_dec(&base->run_waiters);
        spin_unlock(&base->run_lock);
        local_bh_enable();
    }
}

static int __timer_delete_sync(wheel_timer *timer, bool shutdown)
{
    WARN_ON(in_hardirq() && !(timer->flags & TIMER_F_IRQSAFE));
    int ret;
    do {
        ret = __try_to_del_timer_sync(timer, shutdown);
        if (unlikely(ret < 0)) {
            del_timer_wait_running(timer);
            seq_cpu_relax();
        }
    } while (ret < 0);
    return ret;
}

int timer_delete_sync(wheel_timer *timer)
{
    return __timer_delete_sync(timer, false);
}

int timer_shutdown_sync(wheel_timer *timer)
{
    return __timer_delete_sync(timer, true);
}

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), unsigned int flags,
                    const char *, void *)
{
    if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
        flags &= TIMER_INIT_FLAGS;
    timer->link.pprev = nullptr;
    timer->function = func;
    timer->flags = flags | raw_smp_processor_id();
}

// Expiry.

static void call_timer_fn(wheel_timer *timer, void (*fn)(wheel_timer *), unsigned long)
{
    const int count = preempt_count();
    fn(timer);
    if (WARN_ONCE(preempt_count() != count, "timer: %pS preempt leak: %08x -> %08x\n",
                  reinterpret_cast<void *>(fn), count, preempt_count()))
        preempt_count_set(static_cast<u32>(count));
}

static void expire_timers(timer_wheel_base *base, hlist_head *head) KOVRA_NO_TSA
{
    const unsigned long baseclk = base->base_clk - 1;
    while (!hlist_empty(head)) {
        wheel_timer *timer = container_of(head->first, &wheel_timer::link);
        base->running = timer;
        detach_timer(timer, true);
        void (*fn)(wheel_timer *) = timer->function;
        if (WARN_ON_ONCE(!fn)) {
            base->running = nullptr;
            continue;
        }
        if (timer->flags & TIMER_F_IRQSAFE) {
            raw_spin_unlock(&base->lock);
            call_timer_fn(timer, fn, baseclk);
            raw_spin_lock(&base->lock);
            base->running = nullptr;
        } else {
            raw_spin_unlock(&base->lock);
            local_irq_enable();
            call_timer_fn(timer, fn, baseclk);
            local_irq_disable();
            raw_spin_lock(&base->lock);
            base->running = nullptr;
            // Let a waiting deleter in between two callbacks.
            if (atomic_read(&base->run_waiters)) {
                raw_spin_unlock(&base->lock);
                spin_unlock(&base->run_lock);
                spin_lock(&base->run_lock);
                raw_spin_lock(&base->lock);
            }
        }
    }
}

static int collect_expired_timers(timer_wheel_base *base, hlist_head *heads)
{
    unsigned long clk = base->base_clk = base->next_due;
    int levels = 0;
    for (unsigned i = 0; i < LVL_DEPTH; i++) {
        const unsigned idx = static_cast<unsigned>((clk & LVL_MASK) + i * LVL_SIZE);
        if (__test_and_clear_bit(idx, base->pending_buckets)) {
            heads[levels] = base->buckets[idx];
            if (heads[levels].first)
                heads[levels].first->pprev = &heads[levels].first;
            base->buckets[idx].first = nullptr;
            levels++;
        }
        if (clk & LVL_CLK_MASK)
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

static int next_pending_bucket(timer_wheel_base *base, unsigned offset, unsigned clk)
{
    const unsigned start = offset + clk;
    const unsigned end = offset + static_cast<unsigned>(LVL_SIZE);
    unsigned long pos = find_next_bit(base->pending_buckets, end, start);
    if (pos < end)
        return static_cast<int>(pos - start);
    pos = find_next_bit(base->pending_buckets, start, offset);
    return pos < start ? static_cast<int>(pos + LVL_SIZE - start) : -1;
}

static unsigned long __next_timer_interrupt(timer_wheel_base *base)
{
    unsigned long clk = base->base_clk;
    unsigned long next = clk + NEXT_TIMER_MAX_DELTA;
    unsigned offset = 0;
    for (unsigned lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
        const int pos = next_pending_bucket(base, offset, static_cast<unsigned>(clk & LVL_MASK));
        const unsigned long lvl_clk = clk & LVL_CLK_MASK;
        if (pos >= 0) {
            const unsigned long tmp = (clk + static_cast<unsigned long>(pos)) << LVL_SHIFT(lvl);
            if (time_before(tmp, next))
                next = tmp;
            // Nothing in a higher level can expire before this one.
            if (static_cast<unsigned long>(pos) <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
                break;
        }
        const unsigned long adj = lvl_clk ? 1 : 0;
        clk >>= LVL_CLK_SHIFT;
        clk += adj;
    }
    base->next_due_stale = false;
    base->has_timers = next != base->base_clk + NEXT_TIMER_MAX_DELTA;
    return next;
}

static void __run_timers(timer_wheel_base *base) KOVRA_NO_TSA
{
    hlist_head heads[LVL_DEPTH];
    if (time_before(jiffies, base->next_due))
        return;
    spin_lock(&base->run_lock);
    local_irq_disable();
    raw_spin_lock(&base->lock);
    while (time_after_eq(jiffies, base->base_clk) && time_after_eq(jiffies, base->next_due)) {
        int levels = collect_expired_timers(base, heads);
        bool collected = false;
        for (int i = 0; i < levels; i++)
            collected |= heads[i].first != nullptr;
        WARN_ON_ONCE(!collected && !base->next_due_stale && base->has_timers);
        base->base_clk++;
        base->next_due = __next_timer_interrupt(base);
        while (levels--)
            expire_timers(base, heads + levels);
    }
    raw_spin_unlock(&base->lock);
    local_irq_enable();
    spin_unlock(&base->run_lock);
}

static void run_timer_softirq(softirq_action *)
{
    timer_wheel_pair *pair = &time_this_cpu(timer_bases);
    __run_timers(&pair->base[BASE_STD]);
    __run_timers(&pair->base[BASE_DEF]);
}

void timer_wheel_run_now()
{
    run_timer_softirq(nullptr);
}

void update_process_times(int user_tick)
{
    // Task time accounting and irq work are called from here as those
    // subsystems arrive.
    hrtimer_run_queues();
    timer_wheel_pair *pair = &time_this_cpu(timer_bases);
    if (time_after_eq(jiffies, READ_ONCE(pair->base[BASE_STD].next_due)) ||
        time_after_eq(jiffies, READ_ONCE(pair->base[BASE_DEF].next_due)))
        raise_timer_softirq();
    rcu_sched_clock_irq(user_tick);
    // The running task's slice is charged here; without it a task that
    // never sleeps is never preempted by the others on its CPU.
    scheduler_tick();
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem) KOVRA_NO_TSA
{
    timer_wheel_base *base = &time_this_cpu(timer_bases).base[BASE_STD];
    u64 expires = KTIME_MAX;
    raw_spin_lock(&base->lock);
    if (base->next_due_stale)
        base->next_due = __next_timer_interrupt(base);
    const unsigned long nextevt = base->next_due;
    if (time_after(basej, base->base_clk)) {
        if (time_after(nextevt, basej))
            base->base_clk = basej;
        else if (time_after(nextevt, base->base_clk))
            base->base_clk = nextevt;
    }
    if (time_before_eq(nextevt, basej)) {
        expires = basem;
        base->idle = false;
    } else {
        if (base->has_timers)
            expires = basem + static_cast<u64>(nextevt - basej) * TICK_NSEC;
        if (expires - basem > static_cast<u64>(TICK_NSEC))
            base->idle = true;
    }
    raw_spin_unlock(&base->lock);

    const u64 nexthr = hrtimer_get_next_event();
    if (expires <= nexthr)
        return expires;
    if (nexthr <= basem)
        return basem;
    return (nexthr + TICK_NSEC - 1) / TICK_NSEC * TICK_NSEC;
}

void timer_clear_idle()
{
    time_this_cpu(timer_bases).base[BASE_STD].idle = false;
}

// Rounding to whole seconds, skewed per CPU so that CPUs do not all wake
// on the same jiffy.
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    const unsigned long original = j;
    j += static_cast<unsigned long>(cpu) * 3;
    const unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= static_cast<unsigned long>(cpu) * 3;
    return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    const unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, static_cast<int>(raw_smp_processor_id()), false); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, static_cast<int>(raw_smp_processor_id())); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    const unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, static_cast<int>(raw_smp_processor_id()), true); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, static_cast<int>(raw_smp_processor_id())); }

int timers_prepare_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        timer_wheel_base *base = &time_cpu(timer_bases, cpu).base[b];
        base->base_clk = jiffies;
        base->next_due = base->base_clk + NEXT_TIMER_MAX_DELTA;
        base->next_due_stale = false;
        base->idle = false;
        base->has_timers = false;
    }
    return 0;
}

static void init_timer_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        timer_wheel_base *base = &time_cpu(timer_bases, cpu).base[b];
        base->cpu = cpu;
        raw_spin_lock_init(&base->lock);
        base->base_clk = jiffies;
        base->next_due = base->base_clk + NEXT_TIMER_MAX_DELTA;
        spin_lock_init(&base->run_lock);
    }
}

void init_timers()
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        init_timer_cpu(cpu);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

void timers_update_nohz() {}
