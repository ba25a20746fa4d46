// Boot-time stress of every lock type with four CPUs, when the command line
// holds "kovra_lock_stress": kernel threads pinned to different CPUs update
// shared counters under the lock, readers check that the writers' updates
// are never seen half done, and the totals must come out exact. Round-trip
// costs of the mutex and the raw spinlock are printed, not judged.

#include <kovra/completion.h>
#include <kovra/cpumask.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/kthread.h>
#include <kovra/percpu-rwsem.h>
#include <kovra/printk.h>
#include <kovra/rwsem.h>
#include <kovra/sched.h>
#include <kovra/semaphore.h>
#include <kovra/spinlock.h>
#include <kovra/timekeeping.h>
#include <kovra/ww_mutex.h>

namespace {

bool lock_stress_wanted;

int lock_stress_setup(char *)
{
    lock_stress_wanted = true;
    return 1;
}

constexpr int NR_STRESS_THREADS = 4;
constexpr unsigned int STRESS_ITERS = 8000;
// Half of the ww_mutex rounds back off, and each back-off sleeps: fewer rounds.
constexpr unsigned int WW_STRESS_ITERS = 2000;
// Every percpu_rwsem write waits for a grace period: far fewer of them.
constexpr unsigned int PERCPU_WRITE_EVERY = 256;

enum stress_kind {
    STRESS_MUTEX,
    STRESS_RAW_SPINLOCK,
    STRESS_SPINLOCK,
    STRESS_RWLOCK,
    STRESS_RWSEM,
    STRESS_PERCPU_RWSEM,
    STRESS_SEMAPHORE,
    STRESS_WW_WAIT_DIE,
    STRESS_WW_WOUND_WAIT,
    NR_STRESS_KINDS,
};

constexpr const char *stress_names[NR_STRESS_KINDS] = {
    "mutex", "raw_spinlock", "spinlock", "rwlock", "rwsem", "percpu_rwsem", "semaphore", "ww_mutex wait-die",
    "ww_mutex wound-wait",
};

DEFINE_MUTEX(stress_mutex);
DEFINE_RAW_SPINLOCK(stress_raw);
DEFINE_SPINLOCK(stress_spin);
DEFINE_RWLOCK(stress_rwlock);
DECLARE_RWSEM(stress_rwsem);
percpu_rwsem stress_percpu;
DEFINE_SEMAPHORE(stress_sema, 1);
DEFINE_WD_CLASS(stress_wd_class);
DEFINE_WW_CLASS(stress_ww_class);
ww_mutex stress_ww[2];

// Two counters that writers always move together: a reader that sees them
// differ saw a write section from inside. Plain loads and stores, so a lost
// update shows in the totals.
struct stress_counters {
    unsigned long a, b;
};

struct stress_run {
    stress_counters counters;
    atomic_t remaining;
    atomic_t torn_reads;
    atomic_t backoffs;
    unsigned long expected;
    completion done;
};

stress_run run;

inline void bump(stress_counters *c)
{
    WRITE_ONCE(c->a, READ_ONCE(c->a) + 1);
    WRITE_ONCE(c->b, READ_ONCE(c->b) + 1);
}

inline void check(stress_counters *c)
{
    if (READ_ONCE(c->a) != READ_ONCE(c->b))
        atomic_inc(&run.torn_reads);
}

inline unsigned int stress_iters(stress_kind kind)
{
    return kind == STRESS_WW_WAIT_DIE || kind == STRESS_WW_WOUND_WAIT ? WW_STRESS_ITERS : STRESS_ITERS;
}

// Which iterations write in the reader-writer runs.
inline bool writes(stress_kind kind, unsigned int i)
{
    if (kind == STRESS_PERCPU_RWSEM)
        return i % PERCPU_WRITE_EVERY == 0;
    if (kind == STRESS_RWLOCK || kind == STRESS_RWSEM)
        return i % 4 == 0;
    return true;
}

// Both locks of the class, in the order the thread's parity picks; a back-off
// drops what is held, sleeps on the contended lock and goes on from there.
void ww_pair(ww_class *cls, int id) KOVRA_NO_TSA
{
    ww_ticket ticket;
    ww_ticket_init(&ticket, cls);
    ww_mutex *first = &stress_ww[id & 1], *second = &stress_ww[!(id & 1)];
    ww_mutex_lock(first, &ticket);
    while (ww_mutex_lock(second, &ticket) == -EDEADLK) {
        atomic_inc(&run.backoffs);
        ww_mutex_unlock(first);
        ww_mutex_lock_slow(second, &ticket);
        ww_mutex *t = first;
        first = second;
        second = t;
    }
    bump(&run.counters);
    ww_mutex_unlock(second);
    ww_mutex_unlock(first);
}

void stress_one(stress_kind kind, int id, unsigned int i) KOVRA_NO_TSA
{
    stress_counters *c = &run.counters;
    const bool w = writes(kind, i);
    switch (kind) {
    case STRESS_MUTEX:
        mutex_lock(&stress_mutex);
        bump(c);
        mutex_unlock(&stress_mutex);
        break;
    case STRESS_RAW_SPINLOCK:
        raw_spin_lock(&stress_raw);
        bump(c);
        raw_spin_unlock(&stress_raw);
        break;
    case STRESS_SPINLOCK:
        spin_lock(&stress_spin);
        bump(c);
        spin_unlock(&stress_spin);
        break;
    case STRESS_RWLOCK:
        if (w) {
            write_lock(&stress_rwlock);
            bump(c);
            write_unlock(&stress_rwlock);
        } else {
            read_lock(&stress_rwlock);
            check(c);
            read_unlock(&stress_rwlock);
        }
        break;
    case STRESS_RWSEM:
        if (w) {
            down_write(&stress_rwsem);
            bump(c);
            // Every other write leaves as a reader.
            if (i % 8 == 0) {
                downgrade_write(&stress_rwsem);
                check(c);
                up_read(&stress_rwsem);
            } else {
                up_write(&stress_rwsem);
            }
        } else {
            down_read(&stress_rwsem);
            check(c);
            up_read(&stress_rwsem);
        }
        break;
    case STRESS_PERCPU_RWSEM:
        if (w) {
            percpu_down_write(&stress_percpu);
            bump(c);
            percpu_up_write(&stress_percpu);
        } else {
            percpu_down_read(&stress_percpu);
            check(c);
            percpu_up_read(&stress_percpu);
        }
        break;
    case STRESS_SEMAPHORE:
        down(&stress_sema);
        bump(c);
        up(&stress_sema);
        break;
    case STRESS_WW_WAIT_DIE:
        ww_pair(&stress_wd_class, id);
        break;
    case STRESS_WW_WOUND_WAIT:
        ww_pair(&stress_ww_class, id);
        break;
    case NR_STRESS_KINDS:
        break;
    }
}

// The same threads run every kind in turn, each kind released by its own
// completion once the previous one has been counted.
completion stress_go[NR_STRESS_KINDS];

int stress_thread(void *data)
{
    const int id = static_cast<int>(reinterpret_cast<long>(data));
    for (int k = 0; k < NR_STRESS_KINDS; k++) {
        wait_for_completion(&stress_go[k]);
        const stress_kind kind = static_cast<stress_kind>(k);
        for (unsigned int i = 0; i < stress_iters(kind); i++)
            stress_one(kind, id, i);
        if (atomic_dec_and_test(&run.remaining))
            complete(&run.done);
    }
    return 0;
}

unsigned long expected_writes(stress_kind kind)
{
    unsigned long n = 0;
    for (unsigned int i = 0; i < stress_iters(kind); i++)
        n += writes(kind, i);
    return n * NR_STRESS_THREADS;
}

// Creates the threads, pinned to different CPUs; they wait for the first kind.
bool start_stress_threads()
{
    for (completion &go : stress_go)
        init_completion(&go);
    const unsigned int cpus = num_online_cpus();
    for (long id = 0; id < NR_STRESS_THREADS; id++) {
        task_struct *p = kthread_create(stress_thread, reinterpret_cast<void *>(id), "lockstress/%ld", id);
        if (IS_ERR(p)) {
            // The threads already started wait for good; nothing else does.
            pr_err("lock-stress: cannot start a thread\n");
            return false;
        }
        kthread_bind(p, static_cast<unsigned int>(id) % cpus);
        wake_up_process(p);
    }
    return true;
}

// Runs one kind on all threads; returns the wall time in ns, or 0 on failure.
u64 stress_kind_run(stress_kind kind)
{
    run.counters = {};
    atomic_set(&run.remaining, NR_STRESS_THREADS);
    atomic_set(&run.torn_reads, 0);
    atomic_set(&run.backoffs, 0);
    run.expected = expected_writes(kind);
    init_completion(&run.done);

    const u64 t0 = ktime_get_ns();
    complete_all(&stress_go[kind]);
    wait_for_completion(&run.done);
    const u64 elapsed = ktime_get_ns() - t0;

    const bool ok = run.counters.a == run.expected && run.counters.b == run.expected &&
                    atomic_read(&run.torn_reads) == 0;
    pr_info("lock-stress: %s: %lu updates of %lu, %d torn reads, %d back-offs, %llu us\n", stress_names[kind],
            run.counters.a, run.expected, atomic_read(&run.torn_reads), atomic_read(&run.backoffs),
            static_cast<unsigned long long>(elapsed / 1000));
    return ok ? (elapsed ? elapsed : 1) : 0;
}

template <typename Fn> u64 uncontended_ns(Fn fn)
{
    constexpr unsigned int rounds = 100000;
    const u64 t0 = ktime_get_ns();
    for (unsigned int i = 0; i < rounds; i++)
        fn();
    return (ktime_get_ns() - t0) / rounds;
}

void report_costs(u64 mutex_contended, u64 raw_contended) KOVRA_NO_TSA
{
    const u64 mutex_ns = uncontended_ns([] {
        mutex_lock(&stress_mutex);
        mutex_unlock(&stress_mutex);
    });
    const u64 raw_ns = uncontended_ns([] {
        raw_spin_lock(&stress_raw);
        raw_spin_unlock(&stress_raw);
    });
    const u64 ops = static_cast<u64>(STRESS_ITERS) * NR_STRESS_THREADS;
    pr_info("lock-stress cost: mutex %llu ns uncontended, %llu ns contended; raw_spinlock %llu ns uncontended, "
            "%llu ns contended (per round trip, %d threads)\n",
            static_cast<unsigned long long>(mutex_ns), static_cast<unsigned long long>(mutex_contended / ops),
            static_cast<unsigned long long>(raw_ns), static_cast<unsigned long long>(raw_contended / ops),
            NR_STRESS_THREADS);
}

} // namespace

__setup("kovra_lock_stress", lock_stress_setup);

extern "C" int lock_stress_selftest()
{
    if (!lock_stress_wanted)
        return 0;
    ww_mutex_init(&stress_ww[0], &stress_wd_class);
    ww_mutex_init(&stress_ww[1], &stress_wd_class);
    bool ok = percpu_init_rwsem(&stress_percpu) == 0 && start_stress_threads();

    // Every kind runs even after a failure, so that the threads finish.
    u64 elapsed[NR_STRESS_KINDS] = {};
    for (int k = 0; ok && k < NR_STRESS_KINDS; k++)
        elapsed[k] = stress_kind_run(static_cast<stress_kind>(k));
    for (u64 e : elapsed)
        ok = ok && e != 0;
    if (ok)
        report_costs(elapsed[STRESS_MUTEX], elapsed[STRESS_RAW_SPINLOCK]);
    // Every thread is past the per-CPU semaphore's kind by now.
    percpu_free_rwsem(&stress_percpu);
    pr_info("lock-stress: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(lock_stress_selftest);
