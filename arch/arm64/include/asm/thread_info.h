// The low-level thread words of a task: the first member of task_struct, so
// entry code and the preemption helpers reach them through SP_EL0 alone.
#pragma once

#include <kovra/types.h>

struct task_struct;

struct thread_info {
    unsigned long flags;
    // Count in the low half; the high half is the reschedule request stored
    // inverted (0 = reschedule needed), so the pair reads 0 exactly when the
    // count is 0 and a reschedule is pending.
    u64 preempt_count;
    u32 cpu;
    // Sections that hold off a lazy reschedule (migrate-disabled code).
    u32 lazy_disable_count;
};

#ifdef KOVRA_HOST
// Host tests name their own current task.
task_struct *get_current();
static inline thread_info *current_thread_info()
{
    return reinterpret_cast<thread_info *>(get_current());
}
#else
static __always_inline thread_info *current_thread_info()
{
    thread_info *ti;
    __asm__("mrs %0, sp_el0" : "=r"(ti));
    return ti;
}
#endif
