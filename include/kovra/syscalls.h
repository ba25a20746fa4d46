// System-call handlers: each takes the register frame and returns the
// result or a negative error number.
#pragma once

#include <abi/unistd.h>

struct pt_regs;

typedef long (*syscall_fn_t)(const pt_regs *regs);

struct syscall_table {
    syscall_fn_t fn[__NR_syscalls];
};

extern const syscall_table syscall_handlers;

long __arm64_sys_ni_syscall(const pt_regs *regs);

// Arguments of an AArch64 call, in order, from the frame.
#define SC_ARG(regs, n) ((regs)->regs[n])

// Memory mappings.
long __arm64_sys_mmap(const pt_regs *regs);
long __arm64_sys_munmap(const pt_regs *regs);
long __arm64_sys_brk(const pt_regs *regs);
