// Approximate counters: per-CPU deltas fold into the shared count under its
// raw lock only when they reach the batch, so updates stay CPU-local.

#include <kovra/percpu_counter.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>

static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);

int counter_batch_size = 32;

static s32 *delta_of(percpu_counter *fbc, unsigned int cpu)
{
    return per_cpu_ptr(fbc->counters, cpu);
}

static s32 read_delta(percpu_counter *fbc, unsigned int cpu)
{
    return __atomic_load_n(delta_of(fbc, cpu), __ATOMIC_RELAXED);
}

static void add_delta(percpu_counter *fbc, unsigned int cpu, s32 v)
{
    __atomic_fetch_add(delta_of(fbc, cpu), v, __ATOMIC_RELAXED);
}

void percpu_counter_set(percpu_counter *fbc, s64 amount)
{
    int cpu;
    const unsigned long flags = raw_spin_lock_irqsave(&fbc->lock);
    for_each_possible_cpu(cpu)
        __atomic_store_n(delta_of(fbc, cpu), 0, __ATOMIC_RELAXED);
    __atomic_store_n(&fbc->count, amount, __ATOMIC_RELAXED);
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch)
{
    const unsigned int cpu = get_cpu();
    const s64 count = read_delta(fbc, cpu) + amount;
    if (count >= batch || count <= -batch) {
        const unsigned long flags = raw_spin_lock_irqsave(&fbc->lock);
        __atomic_store_n(&fbc->count, fbc->count + count, __ATOMIC_RELAXED);
        add_delta(fbc, cpu, static_cast<s32>(-(count - amount)));
        raw_spin_unlock_irqrestore(&fbc->lock, flags);
    } else {
        add_delta(fbc, cpu, static_cast<s32>(amount));
    }
    put_cpu();
}

void percpu_counter_sync(percpu_counter *fbc)
{
    const unsigned long flags = raw_spin_lock_irqsave(&fbc->lock);
    const unsigned int cpu = get_cpu();
    const s32 count = read_delta(fbc, cpu);
    __atomic_store_n(&fbc->count, fbc->count + count, __ATOMIC_RELAXED);
    add_delta(fbc, cpu, -count);
    put_cpu();
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

s64 __percpu_counter_sum(percpu_counter *fbc)
{
    int cpu;
    const unsigned long flags = raw_spin_lock_irqsave(&fbc->lock);
    s64 ret = fbc->count;
    for_each_online_cpu(cpu)
        ret += read_delta(fbc, cpu);
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
    return ret;
}

int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp)
{
    raw_spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->counters = static_cast<s32 *>(__alloc_percpu_gfp(sizeof(s32), alignof(s32), gfp));
    if (!fbc->counters)
        return -ENOMEM;
    INIT_LIST_HEAD(&fbc->list);
    spin_guard g(&percpu_counters_lock);
    list_add(&fbc->list, &percpu_counters);
    return 0;
}

void percpu_counter_destroy(percpu_counter *fbc)
{
    if (!fbc->counters)
        return;
    {
        spin_guard g(&percpu_counters_lock);
        list_del(&fbc->list);
    }
    free_percpu(fbc->counters);
    fbc->counters = nullptr;
}

static void compute_batch_value()
{
    const int nr = static_cast<int>(num_online_cpus());
    WRITE_ONCE(counter_batch_size, max(32, nr * 2));
}

int percpu_counter_cpu_online(unsigned int)
{
    compute_batch_value();
    return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
    compute_batch_value();
    spin_guard g(&percpu_counters_lock);
    for (percpu_counter &fbc : list_entries(&percpu_counters, &percpu_counter::list)) {
        const unsigned long flags = raw_spin_lock_irqsave(&fbc.lock);
        const s32 count = __atomic_exchange_n(delta_of(&fbc, cpu), 0, __ATOMIC_RELAXED);
        __atomic_store_n(&fbc.count, fbc.count + count, __ATOMIC_RELAXED);
        raw_spin_unlock_irqrestore(&fbc.lock, flags);
    }
    return 0;
}

int percpu_counter_startup()
{
    compute_batch_value();
    return 0;
}

int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch)
{
    s64 count = percpu_counter_read(fbc);
    s64 diff = count - rhs;
    if (diff < 0)
        diff = -diff;
    // Each CPU's delta is below the batch: beyond that spread the shared
    // count alone decides.
    if (diff > static_cast<s64>(batch) * num_online_cpus())
        return count > rhs ? 1 : -1;
    count = __percpu_counter_sum(fbc);
    if (count > rhs)
        return 1;
    if (count < rhs)
        return -1;
    return 0;
}
