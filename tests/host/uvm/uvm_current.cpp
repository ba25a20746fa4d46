// The current task of the memory tests, the killable lock wait the host
// lock stand-ins lack, and a descriptor table with nothing open.

#include <kovra/file.h>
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

file *fget(unsigned int) { return nullptr; }
