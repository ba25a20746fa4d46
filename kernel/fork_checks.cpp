// The checks a clone request passes before anything is allocated: flag
// combinations and the clone3 record.

#include <kovra/errno.h>
#include <kovra/sched_task.h>

int clone_flags_check(u64 flags, const clone_caller_facts &facts)
{
    if ((flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return -EINVAL;
    if ((flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return -EINVAL;
    if ((flags & CLONE_NEWUSER) && !facts.may_create_user_ns)
        return -EPERM;
    // Threads share signal handlers; shared handlers need a shared address space.
    if ((flags & CLONE_THREAD) && !(flags & CLONE_SIGHAND))
        return -EINVAL;
    if ((flags & CLONE_SIGHAND) && !(flags & CLONE_VM))
        return -EINVAL;
    // A namespace's init has no parent to share inside the namespace.
    if ((flags & CLONE_PARENT) && facts.group_unkillable)
        return -EINVAL;
    if (flags & CLONE_THREAD) {
        if ((flags & (CLONE_NEWUSER | CLONE_NEWPID)) || facts.pidns_for_children_differs)
            return -EINVAL;
    }
    if ((flags & (CLONE_THREAD | CLONE_VM)) && facts.timens_for_children_differs)
        return -EINVAL;
    if ((flags & CLONE_PIDFD) && (flags & (CLONE_DETACHED | CLONE_THREAD)))
        return -EINVAL;
    return 0;
}

int clone3_args_valid(const clone_args &args, size_t size)
{
    if (args.set_tid_size > 32)
        return -EINVAL;
    if (!args.set_tid != !args.set_tid_size)
        return -EINVAL;
    if (args.exit_signal & ~0xFFULL)
        return -EINVAL;
    if (args.exit_signal > _NSIG)
        return -EINVAL;
    if ((args.flags & CLONE_INTO_CGROUP) && (args.cgroup > 0x7FFFFFFF || size < CLONE_ARGS_SIZE_VER2))
        return -EINVAL;
    // The low byte is not an exit signal here (only the time-namespace bit
    // is valid in it); detached is refused.
    if (args.flags & ((CSIGNAL & ~CLONE_NEWTIME) | CLONE_DETACHED | ~((1ULL << 34) - 1)))
        return -EINVAL;
    if ((args.flags & (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND)) == (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND))
        return -EINVAL;
    if ((args.flags & (CLONE_THREAD | CLONE_PARENT)) && args.exit_signal)
        return -EINVAL;
    if (!args.stack != !args.stack_size)
        return -EINVAL;
    if (args.stack) {
        // Without a pointer tag the area must lie in the user range.
        const u64 base = args.stack & ((1ULL << 56) - 1);
        if (base + args.stack_size < base || base + args.stack_size > TASK_SIZE_MAX)
            return -EINVAL;
    }
    return 0;
}
