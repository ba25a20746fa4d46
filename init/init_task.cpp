// The first task: the boot CPU runs start-up on it, and it becomes that
// CPU's idle task.

#include <kovra/sched.h>

task_struct init_task = {
    .thread_info = {.flags = 0, .preempt_count = 0, .cpu = 0},
    .__state = 0,
    .stack = init_stack,
    .comm = "swapper",
};

void set_task_stack_end_magic(task_struct *tsk)
{
    *static_cast<unsigned long *>(tsk->stack) = STACK_END_MAGIC;
}
