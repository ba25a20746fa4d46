// The futex call: timeout conversion and dispatch of the commands; the
// robust-list registration calls.

#include <kovra/futex.h>

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/pid.h>
#include <kovra/rcupdate.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/syscalls.h>
#include <kovra/time.h>
#include <kovra/timekeeping.h>
#include <asm/ptrace.h>

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2,
              u32 val3)
{
    const int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = 0;
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
            return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_WAIT:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, static_cast<int>(val), val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2),
                             static_cast<int>(val3));
    default:
        // The priority-inheriting commands are not built.
        return -ENOSYS;
    }
}

namespace {

bool futex_cmd_has_timeout(int cmd)
{
    switch (cmd) {
    case FUTEX_WAIT:
    case FUTEX_LOCK_PI:
    case FUTEX_WAIT_BITSET:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_LOCK_PI2:
        return true;
    }
    return false;
}

// A relative wait becomes an absolute monotonic deadline; the other
// commands already pass absolute times.
int futex_init_timeout(int cmd, const timespec64 *ts, ktime_t *t)
{
    if (!timespec64_valid(ts))
        return -EINVAL;
    *t = timespec64_to_ktime(*ts);
    if (cmd == FUTEX_WAIT)
        *t = ktime_add_safe(ktime_get(), *t);
    return 0;
}

} // namespace

long __arm64_sys_futex(const pt_regs *regs)
{
    auto *uaddr = reinterpret_cast<u32 __user *>(SC_ARG(regs, 0));
    const int op = static_cast<int>(SC_ARG(regs, 1));
    const u32 val = static_cast<u32>(SC_ARG(regs, 2));
    const unsigned long utime = SC_ARG(regs, 3);
    auto *uaddr2 = reinterpret_cast<u32 __user *>(SC_ARG(regs, 4));
    const u32 val3 = static_cast<u32>(SC_ARG(regs, 5));
    const int cmd = op & FUTEX_CMD_MASK;
    ktime_t t, *tp = nullptr;
    if (utime && futex_cmd_has_timeout(cmd)) {
        timespec64 ts;
        if (get_timespec64(&ts, reinterpret_cast<const __kernel_timespec __user *>(utime)))
            return -EFAULT;
        const int ret = futex_init_timeout(cmd, &ts, &t);
        if (ret)
            return ret;
        tp = &t;
    }
    return do_futex(uaddr, op, val, tp, uaddr2, static_cast<u32>(utime), val3);
}

long __arm64_sys_set_robust_list(const pt_regs *regs)
{
    if (SC_ARG(regs, 1) != sizeof(robust_list_head))
        return -EINVAL;
    current->robust_list = reinterpret_cast<robust_list_head *>(SC_ARG(regs, 0));
    return 0;
}

long __arm64_sys_get_robust_list(const pt_regs *regs)
{
    const pid_t upid = static_cast<pid_t>(SC_ARG(regs, 0));
    auto *head_ptr = reinterpret_cast<robust_list_head *__user *>(SC_ARG(regs, 1));
    auto *len_ptr = reinterpret_cast<size_t __user *>(SC_ARG(regs, 2));
    robust_list_head *head;
    {
        rcu_read_guard rcu;
        task_struct *p = upid ? find_task_by_vpid(upid) : current;
        if (!p)
            return -ESRCH;
        // Another user's list addresses are not ours to learn.
        if (p != current) {
            const cred *c = current_cred();
            const cred *pc = get_task_cred(p);
            const bool same = c->euid == pc->euid || c->euid == pc->uid;
            put_cred(pc);
            if (!same && !capable(CAP_SYS_PTRACE))
                return -EPERM;
        }
        head = p->robust_list;
    }
    if (put_user(sizeof(robust_list_head), len_ptr))
        return -EFAULT;
    return put_user(head, head_ptr);
}
