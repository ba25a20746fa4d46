// Boot-time check of the lock trace events, when the command line holds
// "kovra_lock_events_test" (four CPUs): probes attached to contention_begin
// and contention_end see a raw spinlock contended from every CPU (queued
// waiters, flag SPIN) and a mutex waited for (flag RT), each begin matched
// by an end; once detached they see nothing. Also prints what an emitting
// site costs with no probe attached, against an empty call and with one.

#include <kovra/atomic.h>
#include <kovra/completion.h>
#include <kovra/delay.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kthread.h>
#include <kovra/printk.h>
#include <kovra/sched_api.h>
#include <kovra/spinlock.h>
#include <kovra/timekeeping.h>
#include <kovra/timer.h>
#include <asm/sysreg.h>

#include "lock_events.h"

namespace {

bool lock_events_test_wanted;

int lock_events_test_setup(char *)
{
    lock_events_test_wanted = true;
    return 1;
}

DEFINE_RAW_SPINLOCK(contended_raw);
DEFINE_MUTEX(contended_mutex);

// What the probes saw of the two test locks; other locks' events only
// count as "other".
struct seen_events {
    atomic_t raw_begin, raw_end, raw_bad_flags;
    atomic_t mutex_begin, mutex_end, mutex_bad;
    atomic_t other;
};
seen_events seen;

void probe_begin(void *data, const void *lock, unsigned int flags)
{
    auto *s = static_cast<seen_events *>(data);
    if (lock == &contended_raw) {
        atomic_inc(&s->raw_begin);
        if (flags != LCB_F_SPIN)
            atomic_inc(&s->raw_bad_flags);
    } else if (lock == static_cast<rt_mutex_base *>(&contended_mutex)) {
        atomic_inc(&s->mutex_begin);
        if (flags != LCB_F_RT)
            atomic_inc(&s->mutex_bad);
    } else {
        atomic_inc(&s->other);
    }
}

void probe_end(void *data, const void *lock, int ret)
{
    auto *s = static_cast<seen_events *>(data);
    if (lock == &contended_raw) {
        atomic_inc(&s->raw_end);
    } else if (lock == static_cast<rt_mutex_base *>(&contended_mutex)) {
        atomic_inc(&s->mutex_end);
        if (ret != 0)
            atomic_inc(&s->mutex_bad);
    }
}

constexpr int HAMMER_ROUNDS = 300;
atomic_t hammers_running;
unsigned long hammer_total;

completion hammers_go;

int hammer(void *) KOVRA_NO_TSA
{
    // All start together: a thread that ran its rounds before the others
    // woke would see no contention at all.
    wait_for_completion(&hammers_go);
    for (int i = 0; i < HAMMER_ROUNDS; i++) {
        raw_spin_lock(&contended_raw);
        hammer_total++;
        udelay(10); // long enough a hold that the others queue behind it
        raw_spin_unlock(&contended_raw);
    }
    atomic_dec(&hammers_running);
    return 0;
}

// Every online CPU fights for the raw spinlock at once.
bool hammer_raw()
{
    hammer_total = 0;
    int cpu;
    int n = 0;
    bool started = true;
    init_completion(&hammers_go);
    for_each_online_cpu(cpu) {
        task_struct *t = kthread_create(hammer, nullptr, "lock_ev_hammer/%d", cpu);
        if (IS_ERR(t)) {
            // The ones already started still run and finish.
            started = false;
            break;
        }
        kthread_bind(t, static_cast<unsigned int>(cpu));
        atomic_inc(&hammers_running);
        wake_up_process(t);
        n++;
    }
    complete_all(&hammers_go);
    while (atomic_read(&hammers_running))
        msleep(1);
    return started && hammer_total == static_cast<unsigned long>(n) * HAMMER_ROUNDS;
}

bool mutex_holder_in;

int mutex_holder(void *)
{
    mutex_lock(&contended_mutex);
    smp_store_release(&mutex_holder_in, true);
    msleep(30);
    mutex_unlock(&contended_mutex);
    return 0;
}

// Waits for a mutex another thread holds for a while.
bool wait_for_mutex()
{
    mutex_holder_in = false;
    task_struct *t = kthread_run(mutex_holder, nullptr, "lock_ev_holder");
    if (IS_ERR(t))
        return false;
    while (!smp_load_acquire(&mutex_holder_in))
        msleep(1);
    mutex_lock(&contended_mutex);
    mutex_unlock(&contended_mutex);
    return true;
}

noinline void traced_site(const void *lock)
{
    trace_contention_begin(lock, LCB_F_SPIN);
}

noinline void empty_site(const void *lock)
{
    __asm__ volatile("" ::"r"(lock) : "memory");
}

void probe_nothing(void *, const void *, unsigned int) {}

constexpr int COST_LOOPS = 1000000;

u64 time_loop(void (*site)(const void *))
{
    const u64 t0 = ktime_get_ns();
    for (int i = 0; i < COST_LOOPS; i++)
        site(&contended_raw);
    return ktime_get_ns() - t0;
}

void report_costs()
{
    const u64 empty = time_loop(empty_site);
    const u64 disabled = time_loop(traced_site);
    u64 enabled = 0;
    if (register_trace_contention_begin(probe_nothing, nullptr) == 0) {
        enabled = time_loop(traced_site);
        unregister_trace_contention_begin(probe_nothing, nullptr);
    }
    pr_info("lock-events cost: site without probe %llu ps, empty call %llu ps, site with one probe %llu ps\n",
            static_cast<unsigned long long>(disabled * 1000 / COST_LOOPS),
            static_cast<unsigned long long>(empty * 1000 / COST_LOOPS),
            static_cast<unsigned long long>(enabled * 1000 / COST_LOOPS));
}

bool check(bool cond, const char *what)
{
    if (!cond)
        pr_err("lock-events test: %s failed\n", what);
    return cond;
}

} // namespace

__setup("kovra_lock_events_test", lock_events_test_setup);

extern "C" int lock_events_selftest()
{
    if (!lock_events_test_wanted)
        return 0;
    bool ok = true;
    ok = check(register_trace_contention_begin(probe_begin, &seen) == 0, "attach begin") && ok;
    ok = check(register_trace_contention_end(probe_end, &seen) == 0, "attach end") && ok;
    ok = check(register_trace_contention_begin(probe_begin, &seen) == -EEXIST, "second attach refused") && ok;

    // Only a third contender queues (the second spins on the pending bit
    // without an event), so a round whose threads barely overlapped is run
    // again a few times.
    for (int round = 0; round < 5; round++) {
        ok = check(hammer_raw(), "raw spinlock totals") && ok;
        if (atomic_read(&seen.raw_begin))
            break;
    }
    ok = check(wait_for_mutex(), "mutex wait") && ok;
    const int raw_begin = atomic_read(&seen.raw_begin);
    const int raw_end = atomic_read(&seen.raw_end);
    const int mutex_begin = atomic_read(&seen.mutex_begin);
    const int mutex_end = atomic_read(&seen.mutex_end);
    pr_info("lock-events test: raw spinlock %d/%d begin/end, mutex %d/%d, other locks %d\n", raw_begin, raw_end,
            mutex_begin, mutex_end, atomic_read(&seen.other));
    ok = check(raw_begin > 0 && raw_begin == raw_end, "raw spinlock events") && ok;
    ok = check(atomic_read(&seen.raw_bad_flags) == 0, "raw spinlock flags") && ok;
    ok = check(mutex_begin >= 1 && mutex_begin == mutex_end && atomic_read(&seen.mutex_bad) == 0,
               "mutex events") && ok;

    ok = check(unregister_trace_contention_begin(probe_begin, &seen) == 0, "detach begin") && ok;
    ok = check(unregister_trace_contention_end(probe_end, &seen) == 0, "detach end") && ok;
    ok = check(unregister_trace_contention_end(probe_end, &seen) == -ENOENT, "second detach refused") && ok;
    ok = check(hammer_raw() && wait_for_mutex(), "contention after detach") && ok;
    ok = check(atomic_read(&seen.raw_begin) == raw_begin && atomic_read(&seen.mutex_begin) == mutex_begin,
               "no events after detach") && ok;

    report_costs();
    pr_info("lock-events test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(lock_events_selftest);
