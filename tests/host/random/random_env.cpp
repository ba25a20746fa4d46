// Host stand-ins for what the random generator takes from the machine and
// the rest of the kernel: scripted random sources, a settable counter and
// uptime, and a one-task, one-CPU view of the scheduler.

#include "random_env.h"

#include <algorithm>

#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/timekeeping.h>
#include <kovra/timer.h>
#include <kovra/version.h>
#include <kovra/wait.h>

#include "../../../drivers/char/random_internal.h"

random_env_sources random_env;
std::vector<wheel_timer *> random_env_armed_timers;
long random_env_uptime_seconds;

namespace {

size_t take(std::vector<unsigned long> &queue, unsigned long *v, size_t n)
{
    size_t i = 0;
    for (; i < n && !queue.empty(); i++) {
        v[i] = queue.front();
        queue.erase(queue.begin());
    }
    return i;
}

} // namespace

size_t arch_get_random_seed_longs(unsigned long *v, size_t max_longs)
{
    return take(random_env.seed, v, std::min(max_longs, random_env.seed_per_call));
}

size_t arch_get_random_longs(unsigned long *v, size_t max_longs)
{
    return take(random_env.rndr, v, std::min<size_t>(max_longs, 1));
}

size_t arch_get_random_seed_longs_early(unsigned long *v, size_t max_longs)
{
    return arch_get_random_seed_longs(v, max_longs);
}

size_t arch_get_random_longs_early(unsigned long *v, size_t max_longs)
{
    return arch_get_random_longs(v, max_longs);
}

unsigned long random_get_entropy()
{
    random_env.counter += random_env.counter_step;
    return random_env.counter;
}

unsigned long random_irq_ip(unsigned long caller)
{
    return caller;
}

const char kovra_banner[] = "Kovra version test\n";

s64 ktime_get_seconds()
{
    return random_env_uptime_seconds;
}

ktime_t ktime_get_with_offset(tk_offsets)
{
    return 1700000000LL * 1000000000LL;
}

void add_timer_on(wheel_timer *timer, int)
{
    timer->link.pprev = &timer->link.next;
    random_env_armed_timers.push_back(timer);
}

void migrate_disable() {}
void migrate_enable() {}

int __wake_up(waitqueue_head *, unsigned int, int, void *)
{
    return 0;
}

namespace {
task_struct random_env_task;
thread_local unsigned long host_daif;
} // namespace

task_struct *get_current()
{
    return &random_env_task;
}

unsigned long arch_local_save_flags()
{
    return host_daif;
}
void arch_local_irq_restore(unsigned long flags)
{
    host_daif = flags;
}
void arch_local_irq_enable()
{
    host_daif = 0;
}
void arch_local_irq_disable()
{
    host_daif = 0x80;
}
