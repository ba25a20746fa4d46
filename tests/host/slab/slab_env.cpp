// What the slab allocator's reports and owner tracking take from the rest of
// the kernel: the running task and the taint state.

#include "slab_env.h"

#include <kovra/panic.h>
#include <kovra/sched.h>

namespace {
thread_local task_struct slab_task;
} // namespace

task_struct *get_current() { return &slab_task; }

unsigned int slab_test_taints;
void add_taint(unsigned int flag, lockdep_ok)
{
    slab_test_taints |= 1u << flag;
}

const char *print_tainted()
{
    return slab_test_taints & (1u << TAINT_BAD_PAGE) ? "Tainted: B" : "Not tainted";
}
