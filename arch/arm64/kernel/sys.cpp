// The AArch64 system-call table. Slots of calls whose subsystem is not built
// yet hold the not-implemented handler.

#include <kovra/syscalls.h>

namespace {

constexpr syscall_table build_table()
{
    syscall_table t{};
    for (syscall_fn_t &slot : t.fn)
        slot = __arm64_sys_ni_syscall;
    // Memory mappings.
    t.fn[__NR_brk] = __arm64_sys_brk;
    t.fn[__NR_munmap] = __arm64_sys_munmap;
    t.fn[__NR_mmap] = __arm64_sys_mmap;
    // Processes: creation, execution, exit and waiting.
    t.fn[__NR_execve] = __arm64_sys_execve;
    t.fn[__NR_execveat] = __arm64_sys_execveat;
    t.fn[__NR_exit] = __arm64_sys_exit;
    t.fn[__NR_exit_group] = __arm64_sys_exit_group;
    t.fn[__NR_set_tid_address] = __arm64_sys_set_tid_address;
    // Signals.
    // Identity, limits, time and the machine.
    t.fn[__NR_uname] = __arm64_sys_newuname;
    t.fn[__NR_getpid] = __arm64_sys_getpid;
    t.fn[__NR_gettid] = __arm64_sys_gettid;
    t.fn[__NR_getppid] = __arm64_sys_getppid;
    t.fn[__NR_reboot] = __arm64_sys_reboot;
    // Files and directories.
    t.fn[__NR_read] = __arm64_sys_read;
    t.fn[__NR_write] = __arm64_sys_write;
    t.fn[__NR_openat] = __arm64_sys_openat;
    t.fn[__NR_close] = __arm64_sys_close;
    t.fn[__NR_dup3] = __arm64_sys_dup3;
    t.fn[__NR_lseek] = __arm64_sys_lseek;
    t.fn[__NR_getdents64] = __arm64_sys_getdents64;
    t.fn[__NR_chdir] = __arm64_sys_chdir;
    t.fn[__NR_mkdirat] = __arm64_sys_mkdirat;
    t.fn[__NR_mknodat] = __arm64_sys_mknodat;
    // Devices and the random pool.
    return t;
}

} // namespace

constexpr syscall_table syscall_handlers = build_table();
