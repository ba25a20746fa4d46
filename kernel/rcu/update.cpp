// Services shared by the RCU flavours: whether grace periods are expedited,
// and the end of boot.

#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcupdate."

#include "kvfree_rcu.h"
#include "tree.h"

#include <kovra/init.h>
#include <kovra/moduleparam.h>
#include <kovra/printk.h>

int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot = 1;
module_param(rcu_expedited, int, 0444);
module_param(rcu_normal, int, 0444);
module_param(rcu_normal_after_boot, int, 0444);

namespace {

// Grace periods are expedited during boot until its end drops this.
atomic_t rcu_expedited_nesting = {1};
bool rcu_boot_ended;

} // namespace

bool rcu_gp_is_normal()
{
    return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited()
{
    return rcu_expedited || atomic_read(&rcu_expedited_nesting);
}

void rcu_expedite_gp()
{
    atomic_inc(&rcu_expedited_nesting);
}

void rcu_unexpedite_gp()
{
    atomic_dec(&rcu_expedited_nesting);
}

void rcu_end_inkernel_boot()
{
    rcu_unexpedite_gp();
    if (rcu_normal_after_boot)
        WRITE_ONCE(rcu_normal, 1);
    rcu_boot_ended = true;
}

bool rcu_inkernel_boot_has_ended()
{
    return rcu_boot_ended;
}

// The tasks flavours' tunables live with them (tasks.cpp).
extern int rcu_task_stall_timeout;
extern int rcu_task_stall_info_mult;

void rcupdate_announce_bootup_oddness()
{
    if (rcu_normal)
        pr_info("\tNo expedited grace period (rcu_normal).\n");
    else if (rcu_normal_after_boot)
        pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
    else if (rcu_expedited)
        pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
    if (rcu_cpu_stall_suppress)
        pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
    if (rcu_cpu_stall_timeout != CONFIG_RCU_CPU_STALL_TIMEOUT)
        pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n",
                rcu_cpu_stall_timeout);
    if (rcu_task_stall_timeout != 150000)
        pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
                rcu_task_stall_timeout);
    // Clamped here, before the tasks flavours start, so that the change is
    // reported.
    const int mult = rcu_task_stall_info_mult;
    const int clamped = mult <= 0 ? 1 : (mult > 10 ? 10 : mult);
    if (clamped != mult) {
        pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n",
                clamped);
        rcu_task_stall_info_mult = clamped;
    }
    pr_info("\tTrampoline variant of Tasks RCU enabled.\n");
    pr_info("\tRude variant of Tasks RCU enabled.\n");
    pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

extern "C" int rcu_set_runtime_mode()
{
    rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
    kfree_rcu_scheduler_running();
    return 0;
}
core_initcall(rcu_set_runtime_mode);
