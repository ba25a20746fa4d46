// Jiffies-based sleeps: the current task sleeps until woken or until a timer
// on the wheel wakes it.

#include <kovra/dump_stack.h>
#include <kovra/jiffies.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/timer.h>

namespace {

struct process_timer {
    wheel_timer timer;
    task_struct *task;
};

void process_timeout(wheel_timer *t)
{
    auto *timeout = container_of(t, &process_timer::timer);
    wake_up_process(timeout->task);
}

} // namespace

long schedule_timeout(long timeout)
{
    if (timeout == LONG_MAX) {
        schedule();
        return LONG_MAX;
    }
    if (timeout < 0) {
        pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
        dump_stack();
        __set_current_state(TASK_RUNNING);
        return 0;
    }

    const unsigned long expire = timeout + jiffies;
    process_timer timer;
    timer.task = current;
    timer_setup(&timer.timer, process_timeout, 0);
    mod_timer(&timer.timer, expire);
    schedule();
    timer_delete_sync(&timer.timer);

    const long left = static_cast<long>(expire - jiffies);
    return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    __set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

// At least msecs: one jiffy more than the conversion, as the first tick may be
// almost due already.
void msleep(unsigned int msecs)
{
    long timeout = static_cast<long>(__msecs_to_jiffies(msecs)) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}
