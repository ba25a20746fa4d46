// When the policy engine starts: before the secondary CPUs, so that the
// boot-time allocations spread over the memory nodes, and back to the
// default once boot is over, before the first user program inherits it.

#include <kovra/init.h>
#include <kovra/mempolicy.h>

extern "C" int numa_policy_setup()
{
    numa_policy_init();
    return 0;
}
early_initcall(numa_policy_setup);

extern "C" int numa_policy_boot_done()
{
    numa_default_policy();
    return 0;
}
late_initcall(numa_policy_boot_done);
