// Completions.

#include <kovra/completion.h>

#include <kovra/errno.h>

void complete(completion *x)
{
    const unsigned long flags = raw_spin_lock_irqsave(&x->wait.lock);
    if (x->done != COMPLETION_ALL_DONE)
        x->done++;
    swake_up_locked(&x->wait);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(completion *x)
{
    const unsigned long flags = raw_spin_lock_irqsave(&x->wait.lock);
    x->done = COMPLETION_ALL_DONE;
    swake_up_all_locked(&x->wait);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

// The common wait: called with the lock held and interrupts off; returns
// what is left of the timeout, 0 on expiry, -ERESTARTSYS on a signal.
static long do_wait_for_common(completion *x, long (*action)(long), long timeout, unsigned int state)
    KOVRA_REQUIRES(x->wait.lock)
{
    if (!x->done) {
        swait_entry wait;
        INIT_LIST_HEAD(&wait.task_list);
        do {
            if (signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            __prepare_to_swait(&x->wait, &wait);
            __set_current_state(state);
            raw_spin_unlock(&x->wait.lock);
            local_irq_enable();
            timeout = action(timeout);
            local_irq_disable();
            raw_spin_lock(&x->wait.lock);
        } while (!x->done && timeout);
        __finish_swait(&x->wait, &wait);
        if (!x->done)
            return timeout;
    }
    if (x->done != COMPLETION_ALL_DONE)
        x->done--;
    return timeout ? timeout : 1;
}

static long wait_for_common(completion *x, long timeout, unsigned int state, long (*action)(long))
{
    local_irq_disable();
    raw_spin_lock(&x->wait.lock);
    timeout = do_wait_for_common(x, action, timeout, state);
    raw_spin_unlock(&x->wait.lock);
    local_irq_enable();
    return timeout;
}

static long sleep_timeout(long timeout)
{
    return schedule_timeout(timeout);
}

static long sleep_io_timeout(long timeout)
{
    return io_schedule_timeout(timeout);
}

void wait_for_completion(completion *x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, sleep_timeout);
}

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE, sleep_timeout);
}

void wait_for_completion_io(completion *x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, sleep_io_timeout);
}

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE, sleep_io_timeout);
}

int wait_for_completion_interruptible(completion *x)
{
    const long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, sleep_timeout);
    return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE, sleep_timeout);
}

int wait_for_completion_killable(completion *x)
{
    const long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, sleep_timeout);
    return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, static_cast<long>(timeout), TASK_KILLABLE, sleep_timeout);
}

int wait_for_completion_state(completion *x, unsigned int state)
{
    const long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, state, sleep_timeout);
    return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

bool try_wait_for_completion(completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    bool ret = true;
    const unsigned long flags = raw_spin_lock_irqsave(&x->wait.lock);
    if (!x->done)
        ret = false;
    else if (x->done != COMPLETION_ALL_DONE)
        x->done--;
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    // A complete() still running on another CPU may be using the
    // completion: wait for it to let go before the caller frees it.
    const unsigned long flags = raw_spin_lock_irqsave(&x->wait.lock);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return true;
}
