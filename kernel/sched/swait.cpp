// Simple wait queues.

#include <kovra/swait.h>

#include <kovra/errno.h>

void __init_swait_queue_head(swait_queue_head *q, const char *, void *)
{
    raw_spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(swait_queue_head *q)
{
    if (list_empty(&q->task_list))
        return;
    swait_entry *curr = list_first_entry(&q->task_list, swait_entry, task_list);
    wake_up_process(curr->task);
    list_del_init(&curr->task_list);
}

void swake_up_all_locked(swait_queue_head *q)
{
    while (!list_empty(&q->task_list))
        swake_up_locked(q);
}

void swake_up_one(swait_queue_head *q)
{
    const unsigned long flags = raw_spin_lock_irqsave(&q->lock);
    swake_up_locked(q);
    raw_spin_unlock_irqrestore(&q->lock, flags);
}

// Interrupts come back on between two wake-ups, so the latency stays that
// of one; waiters that arrive meanwhile are left for the next call.
void swake_up_all(swait_queue_head *q) KOVRA_NO_TSA
{
    LIST_HEAD(tmp);
    local_irq_disable();
    raw_spin_lock(&q->lock);
    list_splice_init_tail(&q->task_list, &tmp);
    while (!list_empty(&tmp)) {
        swait_entry *curr = list_first_entry(&tmp, swait_entry, task_list);
        wake_up_state(curr->task, TASK_NORMAL);
        list_del_init(&curr->task_list);
        if (list_empty(&tmp))
            break;
        raw_spin_unlock(&q->lock);
        local_irq_enable();
        local_irq_disable();
        raw_spin_lock(&q->lock);
    }
    raw_spin_unlock(&q->lock);
    local_irq_enable();
}

void __prepare_to_swait(swait_queue_head *q, swait_entry *wait)
{
    wait->task = current;
    if (list_empty(&wait->task_list))
        list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(swait_queue_head *q, swait_entry *wait, int state)
{
    const unsigned long flags = raw_spin_lock_irqsave(&q->lock);
    __prepare_to_swait(q, wait);
    set_current_state(state);
    raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(swait_queue_head *q, swait_entry *wait, int state)
{
    long ret = 0;
    const unsigned long flags = raw_spin_lock_irqsave(&q->lock);
    if (signal_pending_state(state, current)) {
        // A wake-up may have dequeued us already; make sure we are off.
        list_del_init(&wait->task_list);
        ret = -ERESTARTSYS;
    } else {
        __prepare_to_swait(q, wait);
        set_current_state(state);
    }
    raw_spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

void __finish_swait(swait_queue_head *, swait_entry *wait)
{
    __set_current_state(TASK_RUNNING);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_entry *wait)
{
    __set_current_state(TASK_RUNNING);
    list_head *next = smp_load_acquire(&wait->task_list.next);
    if (!(next == &wait->task_list && next == wait->task_list.prev)) {
        const unsigned long flags = raw_spin_lock_irqsave(&q->lock);
        list_del_init(&wait->task_list);
        raw_spin_unlock_irqrestore(&q->lock, flags);
    }
}
