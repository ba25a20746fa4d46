// What the clock calls need beyond the time core: user copies over host
// memory, a caller allowed to set the time, and a sleep that never comes.
#include <cstdlib>
#include <cstring>

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/pid.h>
#include <kovra/sched.h>
#include <kovra/uaccess.h>

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    std::memcpy(to, from, n);
    return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    std::memcpy(to, from, n);
    return 0;
}

bool capable(int)
{
    return true;
}

task_struct *find_task_by_vpid(int)
{
    return nullptr;
}

// The tests never sleep: a clock_nanosleep that got this far is a failure.
extern "C" void schedule()
{
    std::abort();
}

u64 task_sched_runtime(task_struct *p)
{
    return p->fair.sum_exec_runtime;
}

long do_no_restart_syscall(restart_block *)
{
    return -EINTR;
}
