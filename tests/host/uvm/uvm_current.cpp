// The current task of the memory tests, and the killable lock wait the
// host lock stand-ins lack.

#include <kovra/sched.h>

namespace {
thread_local task_struct uvm_task;
}

task_struct *get_current() { return &uvm_task; }

int mutex_lock_killable(struct mutex *lock)
{
    mutex_lock(lock);
    return 0;
}
