// The system call a task is executing, sampled while it is off its CPU.
#pragma once

#include <kovra/types.h>

struct task_struct;

struct current_syscall_info {
    u64 sp;
    int nr; // -1 when the task is not in a system call
    u32 arch;
    u64 instruction_pointer;
    u64 args[6];
};

int task_current_syscall(task_struct *target, current_syscall_info *info);
