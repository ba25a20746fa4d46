// Whether a task may use a capability, and what an id change does to its
// capability sets. There is a single user namespace, so every check is made
// against the task's own effective set.

#include <kovra/cred.h>

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>

int cap_capable(const cred *c, int cap)
{
    return (c->cap_effective >> cap) & 1 ? 0 : -EPERM;
}

namespace {

bool ns_capable_common(int cap)
{
    if (unlikely(cap < 0 || cap > CAP_LAST_CAP)) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (cap_capable(current_cred(), cap) != 0)
        return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

} // namespace

bool capable(int cap)
{
    return ns_capable_common(cap);
}

bool ns_capable(void *, int cap)
{
    return ns_capable_common(cap);
}

bool ns_capable_setid(void *, int cap)
{
    return ns_capable_common(cap);
}

bool has_capability(task_struct *t, int cap)
{
    const cred *c = get_task_cred(t);
    const bool ok = cap_capable(c, cap) == 0;
    put_cred(c);
    return ok;
}
