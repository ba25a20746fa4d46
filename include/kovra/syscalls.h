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

// Processes: creation, execution, exit and waiting.
long __arm64_sys_execve(const pt_regs *regs);
long __arm64_sys_execveat(const pt_regs *regs);
long __arm64_sys_exit(const pt_regs *regs);
long __arm64_sys_exit_group(const pt_regs *regs);
long __arm64_sys_set_tid_address(const pt_regs *regs);

// Signals.

// Identity, limits, time and the machine.
long __arm64_sys_newuname(const pt_regs *regs);
long __arm64_sys_getpid(const pt_regs *regs);
long __arm64_sys_gettid(const pt_regs *regs);
long __arm64_sys_getppid(const pt_regs *regs);
long __arm64_sys_reboot(const pt_regs *regs);

// Files and directories.
long __arm64_sys_read(const pt_regs *regs);
long __arm64_sys_write(const pt_regs *regs);
long __arm64_sys_openat(const pt_regs *regs);
long __arm64_sys_close(const pt_regs *regs);
long __arm64_sys_dup3(const pt_regs *regs);
long __arm64_sys_lseek(const pt_regs *regs);
long __arm64_sys_getdents64(const pt_regs *regs);
long __arm64_sys_chdir(const pt_regs *regs);
long __arm64_sys_mkdirat(const pt_regs *regs);
long __arm64_sys_mknodat(const pt_regs *regs);

// Devices and the random pool.
