// Priority boosting of preempted readers: a per-leaf "rcub" thread lends
// its real-time priority to readers that hold up a grace period for too
// long, by making the leaf's boost lock look owned by the reader and then
// blocking on it.

#define pr_fmt(fmt) "rcu: " fmt

#include "tree.h"

#include <kovra/err.h>
#include <kovra/jiffies.h>
#include <kovra/printk.h>
#include <kovra/sched_api.h>

namespace {

bool rcu_boost_has_work(const rcu_node *rnp)
{
    return READ_ONCE(rnp->exp_tasks) || READ_ONCE(rnp->boost_tasks);
}

// Lend priority to one reader; true while more remain to be boosted.
bool rcu_boost(rcu_node *rnp) KOVRA_NO_TSA
{
    if (!rcu_boost_has_work(rnp))
        return false;
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    if (!rcu_boost_has_work(rnp)) {
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        return false;
    }
    // Expedited grace periods first: they are the ones in a hurry.
    list_head *tb = rnp->exp_tasks ? rnp->exp_tasks : rnp->boost_tasks;
    task_struct *t = container_of(tb, &task_struct::rcu_blocked_entry);
    // The reader cannot leave before taking the leaf lock, so it is still
    // there when it becomes the owner.
    rt_mutex_init_proxy_locked(&rnp->boost_lock, t);
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    rt_mutex_lock(&rnp->boost_lock);
    rt_mutex_unlock(&rnp->boost_lock);
    WRITE_ONCE(rnp->n_boosts, rnp->n_boosts + 1);
    return rcu_boost_has_work(rnp);
}

void rcu_boost_wait_for_work(rcu_node *rnp)
{
    for (;;) {
        set_current_state(TASK_IDLE);
        if (rcu_boost_has_work(rnp))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

int rcu_boost_kthread(void *arg)
{
    rcu_node *rnp = static_cast<rcu_node *>(arg);
    int spincnt = 0;
    for (;;) {
        WRITE_ONCE(rnp->boost_thread_status, static_cast<unsigned int>(RCU_KTHREAD_WAITING));
        rcu_boost_wait_for_work(rnp);
        WRITE_ONCE(rnp->boost_thread_status, static_cast<unsigned int>(RCU_KTHREAD_RUNNING));
        spincnt = rcu_boost(rnp) ? spincnt + 1 : 0;
        if (spincnt > 10) {
            WRITE_ONCE(rnp->boost_thread_status, static_cast<unsigned int>(RCU_KTHREAD_YIELDING));
            __set_current_state(TASK_IDLE);
            schedule_timeout(2);
            spincnt = 0;
        }
    }
    return 0;
}

} // namespace

void rcu_boost_init_node(rcu_node *rnp)
{
    rt_mutex_init(&rnp->boost_lock);
    mutex_init(&rnp->boost_kthread_mutex);
}

void rcu_initiate_boost(rcu_node *rnp, unsigned long flags) KOVRA_NO_TSA
{
    task_struct *t = rnp->boost_thread;
    if (!t || (!rcu_preempt_blocked_readers_cgp(rnp) && !rnp->exp_tasks)) {
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        return;
    }
    if (rnp->exp_tasks ||
        (rnp->gp_tasks && !rnp->boost_tasks && !rnp->qsmask &&
         (!time_after(rnp->boost_due, jiffies) || rcu_state.overloaded))) {
        if (!rnp->exp_tasks)
            WRITE_ONCE(rnp->boost_tasks, rnp->gp_tasks);
        raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
        // A yielding thread finishes its pause unless this CPU is idle.
        if (READ_ONCE(rnp->boost_thread_status) != RCU_KTHREAD_YIELDING || is_idle_task(current))
            wake_up_process(t);
        return;
    }
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
}

bool rcu_boost_owned_by(rcu_node *rnp, task_struct *t)
{
    // The low bit of the owner word only marks waiters.
    return (__atomic_load_n(&rnp->boost_lock.owner, __ATOMIC_RELAXED) & ~1UL) ==
           reinterpret_cast<unsigned long>(t);
}

void rcu_boost_release(rcu_node *rnp) KOVRA_NO_TSA
{
    rt_mutex_unlock(&rnp->boost_lock);
}

void rcu_spawn_one_boost_kthread(rcu_node *rnp) KOVRA_NO_TSA
{
    if (!rcu_is_leaf_node(rnp))
        return;
    mutex_lock(&rnp->boost_kthread_mutex);
    if (rnp->boost_thread || !READ_ONCE(rcu_threads_spawned)) {
        mutex_unlock(&rnp->boost_kthread_mutex);
        return;
    }
    const int index = static_cast<int>(rnp - rcu_state.nodes);
    task_struct *t = kthread_create(rcu_boost_kthread, rnp, "rcub/%d", index);
    if (WARN_ON_ONCE(IS_ERR(t))) {
        mutex_unlock(&rnp->boost_kthread_mutex);
        return;
    }
    unsigned long flags = raw_spin_lock_irqsave(&rnp->node_lock);
    rnp->boost_thread = t;
    raw_spin_unlock_irqrestore(&rnp->node_lock, flags);
    sched_set_fifo_low(t);
    wake_up_process(t);
    mutex_unlock(&rnp->boost_kthread_mutex);
}
