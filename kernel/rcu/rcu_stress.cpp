// Boot-time checks of tree RCU under -smp, behind command-line words.
//
// "kovra_rcu_stress": an expedited grace period waits for a reader
// preempted inside its section and lends it priority; readers on every
// CPU check that the object they see
// is never poisoned while they hold it, an updater replaces it through
// call_rcu, kfree_rcu, synchronize_rcu and synchronize_rcu_expedited, and a
// flood of callbacks queued from every CPU must all run by rcu_barrier (on
// CPUs with offloaded callbacks, by their threads); the waits' latencies
// are printed.
//
// "kovra_rcu_stall_test": a CPU sits with preemption disabled for longer
// than the stall timeout while a grace period waits for it, so the stall
// warning must appear; the grace period then ends normally.

#define pr_fmt(fmt) fmt

#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/jiffies.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/sort.h>
#include <kovra/timekeeping.h>
#include <kovra/timer.h>
#include <kovra/vmalloc.h>

namespace {

bool stress_wanted;
bool stall_test_wanted;

int stress_setup(char *)
{
    stress_wanted = true;
    return 1;
}

int stall_test_setup(char *)
{
    stall_test_wanted = true;
    return 1;
}

constexpr unsigned long STRESS_LIVE = 0x11fe11fe11fe11feUL;
constexpr unsigned long STRESS_DEAD = 0xdeaddeaddeaddeadUL;
constexpr int STRESS_UPDATES = 600;
constexpr int STRESS_FLOOD = 100000;
constexpr int STRESS_GRAVEYARD = STRESS_UPDATES + 1;
constexpr int LATENCY_RUNS = 20;

struct stress_obj {
    rcu_callback rh;
    unsigned long magic;
    unsigned long gen;
};

stress_obj *stress_current;
// Poisoned objects stay allocated until the end, so a reader that still
// held one would see the poison rather than reused memory.
stress_obj *graveyard[STRESS_GRAVEYARD];
atomic_t graveyard_n;
atomic_long_t reader_errors;
atomic_long_t reader_loops;
atomic_t readers_running;
bool stress_stop;
atomic_long_t flood_done;

void bury(stress_obj *p)
{
    WRITE_ONCE(p->magic, STRESS_DEAD);
    const int i = atomic_inc_return(&graveyard_n) - 1;
    if (i < STRESS_GRAVEYARD)
        graveyard[i] = p;
}

void stress_free_cb(rcu_callback *rh)
{
    bury(container_of(rh, &stress_obj::rh));
}

void flood_cb(rcu_callback *)
{
    atomic_long_inc(&flood_done);
}

int stress_reader(void *)
{
    unsigned long n = 0;
    while (!READ_ONCE(stress_stop)) {
        rcu_read_lock();
        stress_obj *p = rcu_dereference(stress_current);
        if (p) {
            const unsigned long gen = READ_ONCE(p->gen);
            if (READ_ONCE(p->magic) != STRESS_LIVE)
                atomic_long_inc(&reader_errors);
            udelay(n % 7);
            if (READ_ONCE(p->magic) != STRESS_LIVE || READ_ONCE(p->gen) != gen)
                atomic_long_inc(&reader_errors);
        }
        rcu_read_unlock();
        if (!(++n % 64))
            msleep(1);
    }
    atomic_long_add(static_cast<long>(n), &reader_loops);
    atomic_dec(&readers_running);
    return 0;
}

stress_obj *new_obj(unsigned long gen)
{
    stress_obj *p = static_cast<stress_obj *>(kmalloc(sizeof(*p), GFP_KERNEL));
    if (p) {
        p->magic = STRESS_LIVE;
        p->gen = gen;
    }
    return p;
}

int expected_buried;

bool run_updates()
{
    for (int i = 1; i <= STRESS_UPDATES; i++) {
        stress_obj *p = new_obj(static_cast<unsigned long>(i));
        if (!p)
            return false;
        stress_obj *old = stress_current;
        rcu_assign_pointer(stress_current, p);
        if (!old)
            continue;
        switch (i % 4) {
        case 0:
            call_rcu(&old->rh, stress_free_cb);
            break;
        case 3:
            // Batched freeing: the object is gone, not poisoned, so this
            // mode only shows that the batching holds up under load.
            kfree_rcu(old, rh);
            continue;
        case 1:
            synchronize_rcu();
            bury(old);
            break;
        default:
            synchronize_rcu_expedited();
            bury(old);
            break;
        }
        expected_buried++;
    }
    // The pointer-only form, for slab and vmalloc memory.
    for (int i = 0; i < 64; i++) {
        kvfree_rcu(kmalloc(64, GFP_KERNEL));
        kvfree_rcu(vmalloc(4096));
    }
    return true;
}

struct flood_share {
    rcu_callback *cbs;
    int n;
};
atomic_t flooders_running;

// Each CPU queues its share from itself, so offloaded CPUs get theirs.
int flooder(void *arg)
{
    const flood_share *share = static_cast<const flood_share *>(arg);
    for (int i = 0; i < share->n; i++)
        call_rcu(&share->cbs[i], flood_cb);
    atomic_dec(&flooders_running);
    return 0;
}

bool run_flood()
{
    auto *cbs = static_cast<rcu_callback *>(vmalloc(sizeof(rcu_callback) * STRESS_FLOOD));
    if (!cbs)
        return false;
    static flood_share shares[RCU_MAX_CPUS];
    const int ncpus = static_cast<int>(num_online_cpus());
    int queued = 0;
    int index = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        flood_share &sh = shares[cpu];
        sh.cbs = cbs + queued;
        sh.n = STRESS_FLOOD / ncpus + (index++ < STRESS_FLOOD % ncpus ? 1 : 0);
        queued += sh.n;
        task_struct *t = kthread_create(flooder, &sh, "rcu_stress_f/%d", cpu);
        if (IS_ERR(t)) {
            for (int i = 0; i < sh.n; i++)
                call_rcu(&sh.cbs[i], flood_cb);
            continue;
        }
        kthread_bind(t, static_cast<unsigned int>(cpu));
        atomic_inc(&flooders_running);
        wake_up_process(t);
    }
    while (atomic_read(&flooders_running))
        msleep(1);
    rcu_barrier();
    const bool ok = queued == STRESS_FLOOD && atomic_long_read(&flood_done) == STRESS_FLOOD;
    vfree(cbs);
    return ok;
}

// With offloading configured, the offload threads must have done the
// invoking for their CPUs.
bool check_offload()
{
    bool any = false;
    int cpu;
    for_each_online_cpu(cpu)
        any = any || rcu_nocb_cpu_is_offloaded(cpu);
    if (!any)
        return true;
    const unsigned long n = rcu_nocb_invoked_total();
    pr_info("rcu-stress: offloaded CPUs' threads invoked %lu callbacks\n", n);
    show_rcu_gp_kthreads();
    return n > 0;
}

unsigned long total_boosts()
{
    unsigned long n = 0;
    rcu_for_each_leaf_node(rnp)
        n += READ_ONCE(rnp->n_boosts);
    return n;
}

// A reader preempted inside its section holds up an expedited grace
// period, which lends it the boost thread's priority until it leaves.
bool boost_reader_in = false;
bool boost_reader_out = false;

// A preemption point taken on purpose: the switch queues a reader on its
// leaf, and lets its CPU report quiescent states meanwhile.
void preempt_self()
{
    preempt_disable();
    set_tsk_thread_flag(current, TIF_NEED_RESCHED);
    set_preempt_need_resched();
    preempt_enable();
}

int boost_reader(void *)
{
    rcu_read_lock();
    preempt_self();
    WRITE_ONCE(boost_reader_in, true);
    // Only this task, not its CPU, keeps the expedited grace period open.
    for (int i = 0; i < 100; i++) {
        mdelay(1);
        preempt_self();
    }
    WRITE_ONCE(boost_reader_out, true);
    rcu_read_unlock();
    return 0;
}

bool check_boost()
{
    const unsigned long before = total_boosts();
    task_struct *t = kthread_run(boost_reader, nullptr, "rcu_stress_b");
    if (IS_ERR(t))
        return false;
    while (!READ_ONCE(boost_reader_in))
        msleep(1);
    synchronize_rcu_expedited();
    const bool waited = READ_ONCE(boost_reader_out);
    // The boost thread counts its boost once it has the lock back, which
    // may be just after the grace period ended.
    unsigned long after = 0;
    for (int i = 0; i < 100 && after == before; i++) {
        after = total_boosts();
        if (after == before)
            msleep(1);
    }
    pr_info("rcu-stress: expedited wait on a preempted reader: %s, %lu boost(s)\n",
            waited ? "waited" : "did not wait", after - before);
    return waited && after > before;
}

int cmp_u64(const void *a, const void *b)
{
    const u64 x = *static_cast<const u64 *>(a);
    const u64 y = *static_cast<const u64 *>(b);
    return x < y ? -1 : x > y;
}

u64 median_us(void (*wait)())
{
    u64 t[LATENCY_RUNS];
    for (u64 &v : t) {
        const u64 start = ktime_get_ns();
        wait();
        v = (ktime_get_ns() - start) / 1000;
    }
    sort(t, LATENCY_RUNS, sizeof(t[0]), cmp_u64, nullptr);
    return t[LATENCY_RUNS / 2];
}

void report_latencies()
{
    // Boot still expedites every wait; measure the normal kind on its own.
    rcu_unexpedite_gp();
    const u64 normal = median_us(synchronize_rcu);
    rcu_expedite_gp();
    const u64 expedited = median_us(synchronize_rcu_expedited);
    pr_info("rcu-stress: synchronize_rcu median %llu us, synchronize_rcu_expedited median %llu us (%d runs)\n",
            static_cast<unsigned long long>(normal), static_cast<unsigned long long>(expedited),
            LATENCY_RUNS);
}

void rcu_stress()
{
    int cpu;
    for_each_online_cpu(cpu) {
        task_struct *t = kthread_create(stress_reader, nullptr, "rcu_stress_r/%d", cpu);
        if (IS_ERR(t)) {
            pr_info("rcu-stress: FAIL (reader thread)\n");
            return;
        }
        kthread_bind(t, static_cast<unsigned int>(cpu));
        atomic_inc(&readers_running);
        wake_up_process(t);
    }
    bool ok = check_boost();
    ok = run_updates() && ok;
    ok = run_flood() && ok;
    WRITE_ONCE(stress_stop, true);
    while (atomic_read(&readers_running))
        msleep(10);
    stress_obj *last = stress_current;
    rcu_assign_pointer(stress_current, static_cast<stress_obj *>(nullptr));
    synchronize_rcu();
    rcu_barrier();
    const long errors = atomic_long_read(&reader_errors);
    const int buried = atomic_read(&graveyard_n);
    ok = ok && errors == 0 && buried == expected_buried && check_offload();
    for (int i = 0; i < buried && i < STRESS_GRAVEYARD; i++)
        kfree(graveyard[i]);
    kfree(last);
    report_latencies();
    const unsigned long boosts = total_boosts();
    pr_info("rcu-stress: %d updates (%d of %d objects poisoned), %ld of %d flooded callbacks run, %ld reader passes, %ld errors, %lu reader boosts\n",
            STRESS_UPDATES, buried, expected_buried, atomic_long_read(&flood_done), STRESS_FLOOD,
            atomic_long_read(&reader_loops), errors, boosts);
    pr_info("rcu-stress: %s\n", ok ? "PASS" : "FAIL");
}

// Hold this CPU without a quiescent state for the stall timeout plus a
// margin, once a grace period is known to be waiting for it.
void rcu_stall_test()
{
    const unsigned long timeout = rcu_jiffies_till_stall_check();
    // Keep asking for grace periods, without sleeping (a sleep would be a
    // quiescent state), until one has started that still expects this CPU;
    // from then on it cannot pass a quiescent state.
    for (int i = 0;; i++) {
        (void)start_poll_synchronize_rcu();
        preempt_disable();
        const rcu_cpu_data *rdp = __this_cpu_ptr(&rcu_data);
        if (i == 10000 || (rcu_gp_in_progress() && (READ_ONCE(rdp->leaf->qsmask) & rdp->leaf_bit)))
            break;
        preempt_enable();
        udelay(200);
    }
    pr_info("rcu stall test: holding CPU %u for %lu jiffies\n", smp_processor_id(),
            timeout + timeout / 2);
    const unsigned long end = jiffies + timeout + timeout / 2;
    while (time_before(jiffies, end))
        udelay(100);
    preempt_enable();
    synchronize_rcu();
    pr_info("rcu stall test: done\n");
}

} // namespace

__setup("kovra_rcu_stress", stress_setup);
__setup("kovra_rcu_stall_test", stall_test_setup);

extern "C" int rcu_tree_selftests()
{
    if (stall_test_wanted)
        rcu_stall_test();
    if (stress_wanted)
        rcu_stress();
    return 0;
}
late_initcall(rcu_tree_selftests);
