// Whether the current process is alone with its address space: callers use
// it to skip cross-thread synchronisation when nobody else could observe.

#include <kovra/mm_types.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>

bool current_is_single_threaded()
{
    task_struct *task = current;
    mm_struct *mm = task->mm;

    if (atomic_read(&task->signal->live) != 1)
        return false;
    if (atomic_read(&mm->users) == 1)
        return true;

    // Another user of the address space may be a process sharing it without
    // sharing the thread group.
    rcu_read_guard guard;
    task_struct *p;
    for_each_process(p) {
        if (p->flags & PF_KTHREAD)
            continue;
        if (p == task->group_leader)
            continue;
        for (task_struct &t : list_entries(&p->signal->thread_head, &task_struct::thread_node)) {
            mm_struct *tmm = READ_ONCE(t.mm);
            if (!tmm)
                continue;
            if (tmm == mm)
                return false;
            // Threads of one process share one address space.
            break;
        }
    }
    return true;
}
