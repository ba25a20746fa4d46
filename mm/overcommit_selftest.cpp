// "kovra_overcommit_never" on the command line switches the overcommit
// policy to strict before the first program starts, so that test programs
// can see every commitment judged against the limit.

#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/printk.h>

namespace {

bool overcommit_never_wanted;

int overcommit_never_setup(char *)
{
    overcommit_never_wanted = true;
    return 1;
}

} // namespace

__setup("kovra_overcommit_never", overcommit_never_setup);

extern "C" int overcommit_never_apply()
{
    if (overcommit_never_wanted && overcommit_policy_write(OVERCOMMIT_NEVER) == 0)
        pr_info("overcommit: strict, limit %lu pages, committed %lu pages\n", vm_commit_limit(),
                vm_memory_committed());
    return 0;
}
late_initcall(overcommit_never_apply);
