// The current task of the memory tests, the killable lock wait the host
// lock stand-ins lack, and a descriptor table with nothing open.

#include <kovra/file.h>
#include <kovra/errno.h>
#include <kovra/sched.h>
#include <kovra/security.h>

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

// No security module runs here: the address floor is the mapping code's own.
extern unsigned long mmap_min_addr;
int security_mmap_addr(unsigned long addr) { return addr < mmap_min_addr ? -EPERM : 0; }
int security_mmap_file(file *, unsigned long, unsigned long) { return 0; }
