// Boot-time check of callback offloading, when the command line holds
// "kovra_nocb_test" (with CPU 1 offloaded, e.g. "rcu_nocbs=1-3"): a flood of
// call_rcu from CPU 1 goes through the bypass and every callback runs by
// rcu_barrier; CPU 1 is then switched off and on again at run time, with a
// flood in each state, and requests that cannot be met are refused.

#include "tree.h"

#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kthread.h>
#include <kovra/printk.h>
#include <kovra/sched_api.h>
#include <kovra/timer.h>
#include <kovra/vmalloc.h>

namespace {

bool nocb_test_wanted;

int nocb_test_setup(char *)
{
    nocb_test_wanted = true;
    return 1;
}

constexpr int FLOOD = 20000;
constexpr int TEST_CPU = 1;

atomic_long_t flood_invoked;

void flood_cb(rcu_callback *)
{
    atomic_long_inc(&flood_invoked);
}

struct flood_run {
    rcu_callback *cbs;
    long max_bypass;
    bool done;
};

// Queues the whole flood from the CPU under test, noting the longest
// bypass it saw.
int flood_fn(void *arg)
{
    auto *run = static_cast<flood_run *>(arg);
    const rcu_cpu_data *rdp = &per_cpu(rcu_data, TEST_CPU);
    for (int i = 0; i < FLOOD; i++) {
        call_rcu(&run->cbs[i], flood_cb);
        const long b = READ_ONCE(rdp->bypass.count);
        if (b > run->max_bypass)
            run->max_bypass = b;
    }
    smp_store_release(&run->done, true);
    return 0;
}

// One flood from the test CPU; false unless every callback ran by the
// barrier. *max_bypass: the longest bypass seen.
bool flood_once(rcu_callback *cbs, long *max_bypass)
{
    flood_run run = {cbs, 0, false};
    atomic_long_set(&flood_invoked, 0);
    task_struct *t = kthread_create(flood_fn, &run, "nocb_flood/%d", TEST_CPU);
    if (IS_ERR(t))
        return false;
    kthread_bind(t, TEST_CPU);
    wake_up_process(t);
    while (!smp_load_acquire(&run.done))
        msleep(1);
    rcu_barrier();
    *max_bypass = run.max_bypass;
    return atomic_long_read(&flood_invoked) == FLOOD;
}

bool check(bool cond, const char *what)
{
    if (!cond)
        pr_err("nocb test: %s failed\n", what);
    return cond;
}

} // namespace

__setup("kovra_nocb_test", nocb_test_setup);

extern "C" int nocb_selftest()
{
    if (!nocb_test_wanted)
        return 0;
    bool ok = check(num_online_cpus() > TEST_CPU && rcu_nocb_cpu_is_offloaded(TEST_CPU), "setup");
    auto *cbs = static_cast<rcu_callback *>(vmalloc(sizeof(rcu_callback) * FLOOD));
    if (!ok || !cbs) {
        pr_info("nocb test: FAIL\n");
        return 0;
    }

    long bypass = 0;
    ok = check(flood_once(cbs, &bypass), "offloaded flood") && ok;
    pr_info("nocb test: offloaded flood, longest bypass %ld\n", bypass);
    ok = check(bypass > 0, "bypass use") && ok;

    ok = check(rcu_nocb_cpu_deoffload(TEST_CPU) == 0, "de-offload") && ok;
    ok = check(!rcu_nocb_cpu_is_offloaded(TEST_CPU), "de-offloaded state") && ok;
    ok = check(rcu_nocb_cpu_deoffload(TEST_CPU) == 0, "second de-offload") && ok;
    ok = check(flood_once(cbs, &bypass), "de-offloaded flood") && ok;
    ok = check(bypass == 0, "no bypass while de-offloaded") && ok;

    ok = check(rcu_nocb_cpu_offload(TEST_CPU) == 0, "re-offload") && ok;
    ok = check(rcu_nocb_cpu_is_offloaded(TEST_CPU), "re-offloaded state") && ok;
    const unsigned long before = rcu_nocb_invoked_total();
    ok = check(flood_once(cbs, &bypass), "re-offloaded flood") && ok;
    ok = check(rcu_nocb_invoked_total() - before >= FLOOD, "offload threads invoked the flood") && ok;

    // CPU 0 was never offloaded: it has no callback thread to take over.
    if (!rcu_nocb_cpu_is_offloaded(0))
        ok = check(rcu_nocb_cpu_offload(0) == -EINVAL, "offload without threads refused") && ok;
    ok = check(rcu_nocb_cpu_offload(-1) == -EINVAL, "bad CPU refused") && ok;

    vfree(cbs);
    pr_info("nocb test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}
late_initcall(nocb_selftest);
