// Which system call a task is in, with its arguments and user stack and
// program counters: read from the saved user registers, and for another
// task only while it stays off its CPU for the whole read.

#include <kovra/errno.h>
#include <kovra/refcount.h>
#include <kovra/sched.h>
#include <kovra/sched_api.h>
#include <kovra/sched_task.h>
#include <kovra/string.h>
#include <kovra/syscall_info.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

namespace {

constexpr u64 PSR_MODE32_BIT = 0x10;

bool try_get_task_stack(task_struct *tsk) { return refcount_inc_not_zero(&tsk->stack_refs); }

int collect_syscall(task_struct *target, current_syscall_info *info)
{
    // An exiting task has given its stack away: report no call.
    if (!try_get_task_stack(target)) {
        memset(info, 0, sizeof(*info));
        info->nr = -1;
        return 0;
    }
    const pt_regs *regs = task_pt_regs(target);
    info->sp = (regs->pstate & PSR_MODE32_BIT) ? regs->regs[13] : regs->sp;
    info->instruction_pointer = regs->pc;
    info->nr = regs->syscall_nr;
    if (info->nr != -1) {
        // x0 is overwritten by the return value; the entry keeps the original.
        info->args[0] = regs->entry_x0;
        for (int i = 1; i < 6; i++)
            info->args[i] = regs->regs[i];
    } else {
        memset(info->args, 0, sizeof(info->args));
    }
    put_task_stack(target);
    return 0;
}

} // namespace

int task_current_syscall(task_struct *target, current_syscall_info *info)
{
    if (target == current)
        return collect_syscall(target, info);

    const unsigned int state = READ_ONCE(target->__state);
    if (unlikely(state == TASK_RUNNING))
        return -EAGAIN;
    const unsigned long ncsw = wait_task_inactive(target, state);
    if (unlikely(!ncsw) || unlikely(collect_syscall(target, info)) ||
        unlikely(wait_task_inactive(target, state) != ncsw))
        return -EAGAIN;
    return 0;
}
