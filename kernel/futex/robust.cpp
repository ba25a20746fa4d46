// Robust futexes: when a thread exits holding user locks, the words it
// still owns are marked owner-died and one waiter of each is woken.

#include <kovra/futex.h>

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>

namespace {

// The task owns the word: mark it dead, keeping the waiters bit, and hand
// the lock to one waiter. A word owned by someone else is left alone, but a
// lock being released in the very moment of death may owe a wake-up.
int handle_death(u32 __user *uaddr, u32 tid, bool pi, bool pending_op)
{
    for (;;) {
        u32 uval;
        if (get_user(uval, uaddr))
            return -1;
        if ((uval & FUTEX_TID_MASK) != tid) {
            if (pending_op && !pi && !(uval & FUTEX_TID_MASK && uval & FUTEX_WAITERS))
                futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
            return 0;
        }
        const u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        u32 nval;
        const int err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
        if (err == -EFAULT) {
            if (fault_in_user_writeable(uaddr))
                return -1;
            continue;
        }
        if (err == -EAGAIN)
            continue;
        if (err)
            return err;
        if (nval != uval)
            continue;
        if (!pi && (uval & FUTEX_WAITERS))
            futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
        return 0;
    }
}

// Reads one list pointer; bit 0 says the entry is a priority-inheriting
// futex.
int fetch_robust_entry(robust_list **entry, robust_list *const __user *head, bool *pi)
{
    unsigned long uentry;
    if (get_user(uentry, reinterpret_cast<const unsigned long __user *>(head)))
        return -EFAULT;
    *entry = reinterpret_cast<robust_list *>(uentry & ~1UL);
    *pi = uentry & 1;
    return 0;
}

} // namespace

int handle_futex_death(u32 __user *uaddr, task_struct *curr, bool pi, bool pending_op)
{
    return handle_death(uaddr, static_cast<u32>(curr->pid), pi, pending_op);
}

// Walks the list the thread registered. A malformed or endless list is cut
// short, never followed into a hang: the walk is bounded and any fault
// ends it.
void exit_robust_list(task_struct *curr)
{
    robust_list_head __user *head = curr->robust_list;
    robust_list *entry, *next_entry, *pending;
    bool pi, next_pi, pip;
    long futex_offset;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;
    unsigned int limit = ROBUST_LIST_LIMIT;
    while (entry != &head->list) {
        const int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
        if (entry != pending) {
            const unsigned long uaddr = reinterpret_cast<unsigned long>(entry) + static_cast<unsigned long>(futex_offset);
            if ((uaddr & 3) || handle_futex_death(reinterpret_cast<u32 __user *>(uaddr), curr, pi, false))
                return;
        }
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        if (!--limit)
            break;
    }
    if (pending) {
        const unsigned long uaddr = reinterpret_cast<unsigned long>(pending) + static_cast<unsigned long>(futex_offset);
        if (!(uaddr & 3))
            handle_futex_death(reinterpret_cast<u32 __user *>(uaddr), curr, pip, true);
    }
}

namespace {

void futex_cleanup(task_struct *tsk)
{
    if (unlikely(tsk->robust_list)) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
}

} // namespace

void futex_exit_release(task_struct *tsk)
{
    futex_cleanup(tsk);
}

void futex_exec_release(task_struct *tsk)
{
    futex_cleanup(tsk);
}
