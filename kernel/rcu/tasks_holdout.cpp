// The classic tasks flavour's holdouts: the runnable tasks seen by the scan,
// each kept until it has switched voluntarily or left the run queue. The
// state lives in the task record, so the scan needs no allocation.

#include "tasks.h"

#include <kovra/printk.h>
#include <kovra/sched.h>

// Idle tasks and the scanning thread itself never hold the grace period.
bool rcu_tasks_wants_holdout(const task_struct *t, const task_struct *self)
{
    return t != self && READ_ONCE(t->rq_state) != 0 && !is_idle_task(t);
}

void rcu_tasks_holdout_start(task_struct *t, list_head *hop)
{
    get_task_struct(t);
    t->rcu_tasks_nvcsw = READ_ONCE(t->nvcsw);
    WRITE_ONCE(t->rcu_tasks_holdout, static_cast<u8>(true));
    list_add(&t->rcu_tasks_holdout_list, hop);
}

// A voluntary switch since the scan (the scheduler clears the flag), a task
// off its run queue, or one in user mode or idle on a tickless CPU cannot be
// running code that was reachable before the grace period began.
bool rcu_tasks_holdout_done(const task_struct *t)
{
    return !READ_ONCE(t->rcu_tasks_holdout) || t->rcu_tasks_nvcsw != READ_ONCE(t->nvcsw) ||
           !READ_ONCE(t->rq_state) || (!is_idle_task(t) && READ_ONCE(t->rcu_tasks_idle_cpu) >= 0);
}

namespace {

void report_holdout(task_struct *t, bool *firstreport)
{
    if (*firstreport) {
        pr_err("INFO: rcu_tasks detected stalls on tasks:\n");
        *firstreport = false;
    }
    pr_alert("%p: %c%c nvcsw: %lu/%lu holdout: %d idle_cpu: %d/%d\n", t, is_idle_task(t) ? 'I' : '.', '.',
             t->rcu_tasks_nvcsw, READ_ONCE(t->nvcsw), READ_ONCE(t->rcu_tasks_holdout) ? 1 : 0,
             READ_ONCE(t->rcu_tasks_idle_cpu), static_cast<int>(READ_ONCE(t->thread_info.cpu)));
    sched_show_task(t);
}

} // namespace

int check_all_holdout_tasks(list_head *hop, bool needreport, bool *firstreport)
{
    int left = 0;
    list_head *pos, *n;
    list_for_each_safe(pos, n, hop) {
        task_struct *t = container_of(pos, &task_struct::rcu_tasks_holdout_list);
        if (rcu_tasks_holdout_done(t)) {
            list_del_init(&t->rcu_tasks_holdout_list);
            WRITE_ONCE(t->rcu_tasks_holdout, static_cast<u8>(false));
            put_task_struct(t);
            continue;
        }
        left++;
        if (needreport)
            report_holdout(t, firstreport);
    }
    return left;
}
