// Work on the way back to user mode.

#include <kovra/sched.h>
#include <asm/exception.h>
#include <asm/ptrace.h>

// Called with exceptions masked when a work flag is set. Rescheduling and
// signal delivery join here with the scheduler and signals; until then no
// work flag can be set, so the flags are cleared and the return proceeds.
void do_notify_resume(pt_regs *, unsigned long thread_flags)
{
    __atomic_fetch_and(&current->thread_info.flags, ~(thread_flags & TIF_WORK_MASK),
                       __ATOMIC_RELAXED);
}
