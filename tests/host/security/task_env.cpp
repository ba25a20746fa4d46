// The current task and its credential calls. Kept apart from the C++
// library: the kernel's `current` is a macro.
#include <kovra/sched.h>
#include <kovra/sched_task.h>

#include "task_env.h"

namespace {

task_struct host_task;
cred *host_cred = &init_cred;

} // namespace

void set_current_cred(cred *c)
{
    host_cred = c;
}

// The credential calls, on the one current task: a committed copy replaces
// the current credential by value, so tests read the result where they
// pointed the task.
task_struct *get_current()
{
    return &host_task;
}

const cred *current_cred()
{
    return host_cred;
}

cred *prepare_creds()
{
    cred *c = new cred(*host_cred);
    c->usage.counter = 1;
    return c;
}

int commit_creds(cred *nw)
{
    *host_cred = *nw;
    delete nw;
    return 0;
}

void abort_creds(cred *nw)
{
    delete nw;
}

// Tasks in these tests keep their credential in cred; null is the current one.
const cred *get_task_cred(task_struct *t)
{
    return t->cred ? t->cred : host_cred;
}

void __put_cred(cred *) {}

bool capable(int cap)
{
    return cap_capable(current_cred(), cap) == 0;
}

task_struct *task_with_cred(const cred *c)
{
    task_struct *t = new task_struct{};
    t->cred = t->real_cred = c;
    return t;
}

void free_task_with_cred(task_struct *t)
{
    delete t;
}

bool used_privilege()
{
    return host_task.flags & PF_SUPERPRIV;
}

void forget_used_privilege()
{
    host_task.flags &= ~PF_SUPERPRIV;
}
