// The kernel threads that run interrupt handlers: one per handler record
// with a thread function. The hard-interrupt side only sets the record's run
// bit and wakes the thread; a oneshot line stays masked until every woken
// thread of it has finished.

#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/init.h>
#include <kovra/kthread.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/softirq.h>
#include <kovra/wait.h>

#include "internals.h"

namespace {

// Readiness of new threads and the end of running ones are announced here;
// every waiter rechecks its own condition, so one queue serves all lines.
waitqueue_head irq_threads_wq;

} // namespace

extern "C" int __init irq_threads_wq_init()
{
    init_waitqueue_head(&irq_threads_wq);
    return 0;
}
early_initcall(irq_threads_wq_init);

namespace {

// Unmasks a oneshot line once no woken thread of it is left. Spins while
// the line's hard handler runs elsewhere: it may be about to queue work for
// this thread again.
void irq_finalize_oneshot(irq_desc *desc, irq_handler_record *record) KOVRA_NO_TSA
{
    if (!(desc->core_state & IRQS_ONESHOT_MODE) || record->handler == irq_forced_secondary_handler)
        return;
    for (;;) {
        chip_bus_lock(desc);
        const unsigned long flags = raw_spin_lock_irqsave(&desc->lock);
        if (irqd_irq_inprogress(desc)) {
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            chip_bus_sync_unlock(desc);
            cpu_relax_irq();
            continue;
        }
        // New work already queued: the line stays masked until it is done.
        if (!test_bit(IRQ_THREAD_RUN, &record->thread_bits)) {
            desc->oneshot_pending &= ~record->oneshot_bit;
            if (!desc->oneshot_pending && !irqd_irq_disabled(desc) && irqd_irq_masked(desc))
                unmask_threaded_irq(desc);
        }
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        chip_bus_sync_unlock(desc);
        return;
    }
}

irqreturn_t irq_thread_fn(irq_desc *desc, irq_handler_record *record)
{
    const irqreturn_t ret = record->thread_handler(static_cast<int>(record->irq), record->cookie);
    if (ret == IRQ_HANDLED)
        atomic_inc(&desc->thread_handled_count);
    irq_finalize_oneshot(desc, record);
    return ret;
}

// A hard handler converted to a thread keeps its exclusion against
// softirqs; interrupts stay enabled.
irqreturn_t irq_forced_thread_fn(irq_desc *desc, irq_handler_record *record)
{
    irqreturn_t ret;
    {
        bh_guard bh;
        ret = record->thread_handler(static_cast<int>(record->irq), record->cookie);
    }
    if (ret == IRQ_HANDLED)
        atomic_inc(&desc->thread_handled_count);
    irq_finalize_oneshot(desc, record);
    return ret;
}

// Sleeps until the run bit is set. A stop request with work pending still
// runs the handler once; only then does the thread leave.
bool irq_wait_for_interrupt(irq_handler_record *record)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        const bool stop = kthread_should_stop();
        if (test_and_clear_bit(IRQ_THREAD_RUN, &record->thread_bits)) {
            __set_current_state(TASK_RUNNING);
            return true;
        }
        if (stop) {
            __set_current_state(TASK_RUNNING);
            return false;
        }
        schedule();
    }
}

void wake_threads_waitq(irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->active_threads))
        wake_up_all(&irq_threads_wq);
}

void irq_wake_secondary(irq_desc *desc, irq_handler_record *record)
{
    irq_handler_record *secondary = record->secondary;
    if (WARN_ON_ONCE(!secondary))
        return;
    desc_irqsave_guard guard(desc);
    __irq_wake_thread(desc, secondary);
}

int irq_thread(void *data)
{
    auto *record = static_cast<irq_handler_record *>(data);
    irq_desc *desc = irq_to_desc(record->irq);

    set_bit(IRQ_THREAD_READY, &record->thread_bits);
    wake_up_all(&irq_threads_wq);
    // Device work runs ahead of every ordinary task.
    sched_set_fifo(current);

    irqreturn_t (*handler_fn)(irq_desc *, irq_handler_record *) =
        test_bit(IRQ_THREAD_FORCED, &record->thread_bits) ? irq_forced_thread_fn : irq_thread_fn;

    while (irq_wait_for_interrupt(record)) {
        if (handler_fn(desc, record) == IRQ_WAKE_THREAD)
            irq_wake_secondary(desc, record);
        wake_threads_waitq(desc);
    }
    return 0;
}

} // namespace

int setup_irq_thread(irq_handler_record *record, unsigned int irq, bool secondary)
{
    task_struct *t = secondary ? kthread_create(irq_thread, record, "irq/%d-s-%s", irq, record->name)
                               : kthread_create(irq_thread, record, "irq/%d-%s", irq, record->name);
    if (IS_ERR(t))
        return static_cast<int>(PTR_ERR(t));
    record->thread = get_task_struct(t);
    set_bit(IRQ_THREAD_AFFINITY, &record->thread_bits);
    pr_debug("genirq: irq %u handler thread %s\n", irq, t->comm);
    return 0;
}

void wake_up_and_wait_for_irq_thread_ready(irq_desc *, irq_handler_record *record)
{
    if (!record || !record->thread)
        return;
    wake_up_process(record->thread);
    wait_event(irq_threads_wq, test_bit(IRQ_THREAD_READY, &record->thread_bits));
}

void irq_stop_thread(irq_handler_record *record)
{
    task_struct *t = record->thread;
    if (!t)
        return;
    kthread_stop(t);
    put_task_struct(t);
    record->thread = nullptr;
}
