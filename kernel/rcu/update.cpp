// Services shared by the RCU flavours: whether grace periods are expedited,
// and the end of boot.

#define MODULE_PARAM_PREFIX "rcupdate."

#include "tree.h"

#include <kovra/init.h>
#include <kovra/moduleparam.h>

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

extern "C" int rcu_set_runtime_mode()
{
    rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
    return 0;
}
core_initcall(rcu_set_runtime_mode);
