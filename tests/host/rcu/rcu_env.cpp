// Host stand-ins for the parts of the kernel the RCU bookkeeping calls: the
// grace-period thread's wake-up is only counted.

#include "rcu_env.h"

#include <kovra/panic.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int rcu_env_gp_wakeups;

void rcu_gp_kthread_wake()
{
    rcu_env_gp_wakeups++;
}

void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::abort();
}
