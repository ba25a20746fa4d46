// Boot-time check of user-mode context tracking, when the command line
// holds "kovra_ct_test": every CPU tracks user mode from before the first
// task is created, so each switch of /init into and out of user mode is a
// pass through an extended quiescent state. A watcher counts the user_enter
// and user_exit events, checks that grace periods still end, and reports
// once user code has run for a while.

#include <kovra/context_tracking.h>
#include <kovra/cpumask.h>
#include <kovra/delay.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/kthread.h>
#include <kovra/printk.h>
#include <kovra/rcupdate.h>
#include <kovra/sched_api.h>

namespace {

bool ct_test_wanted;

// Runs from the boot options, before any task but the first exists.
int ct_test_setup(char *)
{
    ct_test_wanted = true;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        ct_cpu_track_user(static_cast<int>(cpu));
    return 1;
}

atomic_t user_enters, user_exits, bad_args;

void on_user_event(void *data, int arg)
{
    atomic_inc(static_cast<atomic_t *>(data));
    if (arg != 0)
        atomic_inc(&bad_args);
}

constexpr int WANTED_EXITS = 2;

int ct_watcher(void *)
{
    // Grace periods end with every CPU tracked.
    synchronize_rcu();
    // Poll without sleeping so the report comes while /init still runs.
    for (int i = 0; i < 2000000 && atomic_read(&user_exits) < WANTED_EXITS; i++)
        udelay(5);
    const int exits = atomic_read(&user_exits);
    const int enters = atomic_read(&user_enters);
    bool tracked = static_key_enabled(&context_tracking_key);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        tracked = tracked && per_cpu_ptr(&context_tracking, cpu)->active;
    const bool ok = tracked && exits >= WANTED_EXITS && enters >= exits - 1 && atomic_read(&bad_args) == 0;
    pr_info("ct test: %d user entries, %d user exits seen\n", enters, exits);
    pr_info("ct test: %s\n", ok ? "PASS" : "FAIL");
    return 0;
}

} // namespace

__setup("kovra_ct_test", ct_test_setup);

extern "C" int context_tracking_selftest()
{
    if (!ct_test_wanted)
        return 0;
    if (register_trace(&__tracepoint_user_enter, on_user_event, &user_enters) ||
        register_trace(&__tracepoint_user_exit, on_user_event, &user_exits)) {
        pr_info("ct test: FAIL\n");
        return 0;
    }
    task_struct *t = kthread_run(ct_watcher, nullptr, "ct_test");
    if (IS_ERR(t))
        pr_info("ct test: FAIL\n");
    return 0;
}
late_initcall(context_tracking_selftest);
