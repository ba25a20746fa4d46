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
long __arm64_sys_mprotect(const pt_regs *regs);
long __arm64_sys_msync(const pt_regs *regs);
long __arm64_sys_madvise(const pt_regs *regs);
long __arm64_sys_mremap(const pt_regs *regs);
long __arm64_sys_mbind(const pt_regs *regs);
long __arm64_sys_get_mempolicy(const pt_regs *regs);
long __arm64_sys_set_mempolicy(const pt_regs *regs);
long __arm64_sys_migrate_pages(const pt_regs *regs);
long __arm64_sys_set_mempolicy_home_node(const pt_regs *regs);

// Processes: creation, execution, exit and waiting.
long __arm64_sys_execve(const pt_regs *regs);
long __arm64_sys_execveat(const pt_regs *regs);
long __arm64_sys_exit(const pt_regs *regs);
long __arm64_sys_exit_group(const pt_regs *regs);
long __arm64_sys_set_tid_address(const pt_regs *regs);
long __arm64_sys_clone(const pt_regs *regs);
long __arm64_sys_clone3(const pt_regs *regs);
long __arm64_sys_wait4(const pt_regs *regs);
long __arm64_sys_waitid(const pt_regs *regs);

// Signals.
long __arm64_sys_restart_syscall(const pt_regs *regs);
long __arm64_sys_kill(const pt_regs *regs);
long __arm64_sys_tkill(const pt_regs *regs);
long __arm64_sys_tgkill(const pt_regs *regs);
long __arm64_sys_sigaltstack(const pt_regs *regs);
long __arm64_sys_rt_sigsuspend(const pt_regs *regs);
long __arm64_sys_rt_sigaction(const pt_regs *regs);
long __arm64_sys_rt_sigprocmask(const pt_regs *regs);
long __arm64_sys_rt_sigpending(const pt_regs *regs);
long __arm64_sys_rt_sigtimedwait(const pt_regs *regs);
long __arm64_sys_rt_sigqueueinfo(const pt_regs *regs);
long __arm64_sys_rt_tgsigqueueinfo(const pt_regs *regs);
long __arm64_sys_rt_sigreturn(const pt_regs *regs);

// Identity, limits, time and the machine.
long __arm64_sys_newuname(const pt_regs *regs);
long __arm64_sys_getpid(const pt_regs *regs);
long __arm64_sys_gettid(const pt_regs *regs);
long __arm64_sys_getppid(const pt_regs *regs);
long __arm64_sys_reboot(const pt_regs *regs);
long __arm64_sys_sethostname(const pt_regs *regs);
long __arm64_sys_setdomainname(const pt_regs *regs);
long __arm64_sys_getuid(const pt_regs *regs);
long __arm64_sys_geteuid(const pt_regs *regs);
long __arm64_sys_getgid(const pt_regs *regs);
long __arm64_sys_getegid(const pt_regs *regs);
long __arm64_sys_getresuid(const pt_regs *regs);
long __arm64_sys_getresgid(const pt_regs *regs);
long __arm64_sys_setuid(const pt_regs *regs);
long __arm64_sys_setgid(const pt_regs *regs);
long __arm64_sys_setreuid(const pt_regs *regs);
long __arm64_sys_setregid(const pt_regs *regs);
long __arm64_sys_setresuid(const pt_regs *regs);
long __arm64_sys_setresgid(const pt_regs *regs);
long __arm64_sys_setfsuid(const pt_regs *regs);
long __arm64_sys_setfsgid(const pt_regs *regs);
long __arm64_sys_capget(const pt_regs *regs);
long __arm64_sys_capset(const pt_regs *regs);
long __arm64_sys_getgroups(const pt_regs *regs);
long __arm64_sys_setgroups(const pt_regs *regs);
long __arm64_sys_setpgid(const pt_regs *regs);
long __arm64_sys_getpgid(const pt_regs *regs);
long __arm64_sys_getsid(const pt_regs *regs);
long __arm64_sys_setsid(const pt_regs *regs);
long __arm64_sys_getcpu(const pt_regs *regs);
long __arm64_sys_prctl(const pt_regs *regs);
long __arm64_sys_getrlimit(const pt_regs *regs);
long __arm64_sys_setrlimit(const pt_regs *regs);
long __arm64_sys_prlimit64(const pt_regs *regs);
long __arm64_sys_getrusage(const pt_regs *regs);
long __arm64_sys_times(const pt_regs *regs);
long __arm64_sys_sysinfo(const pt_regs *regs);
long __arm64_sys_gettimeofday(const pt_regs *regs);
long __arm64_sys_settimeofday(const pt_regs *regs);
long __arm64_sys_clock_gettime(const pt_regs *regs);
long __arm64_sys_clock_settime(const pt_regs *regs);
long __arm64_sys_clock_getres(const pt_regs *regs);
long __arm64_sys_clock_nanosleep(const pt_regs *regs);
long __arm64_sys_nanosleep(const pt_regs *regs);
long __arm64_sys_futex(const pt_regs *regs);
long __arm64_sys_set_robust_list(const pt_regs *regs);
long __arm64_sys_get_robust_list(const pt_regs *regs);
long __arm64_sys_sched_setscheduler(const pt_regs *regs);
long __arm64_sys_sched_setparam(const pt_regs *regs);
long __arm64_sys_sched_getscheduler(const pt_regs *regs);
long __arm64_sys_sched_getparam(const pt_regs *regs);
long __arm64_sys_sched_get_priority_max(const pt_regs *regs);
long __arm64_sys_sched_get_priority_min(const pt_regs *regs);
long __arm64_sys_sched_yield(const pt_regs *regs);
long __arm64_sys_sched_getaffinity(const pt_regs *regs);
long __arm64_sys_sched_rr_get_interval(const pt_regs *regs);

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
long __arm64_sys_getcwd(const pt_regs *regs);
long __arm64_sys_unlinkat(const pt_regs *regs);
long __arm64_sys_symlinkat(const pt_regs *regs);
long __arm64_sys_linkat(const pt_regs *regs);
long __arm64_sys_renameat(const pt_regs *regs);
long __arm64_sys_renameat2(const pt_regs *regs);
long __arm64_sys_umount(const pt_regs *regs);
long __arm64_sys_mount(const pt_regs *regs);
long __arm64_sys_statfs(const pt_regs *regs);
long __arm64_sys_fstatfs(const pt_regs *regs);
long __arm64_sys_truncate(const pt_regs *regs);
long __arm64_sys_ftruncate(const pt_regs *regs);
long __arm64_sys_faccessat(const pt_regs *regs);
long __arm64_sys_faccessat2(const pt_regs *regs);
long __arm64_sys_fchdir(const pt_regs *regs);
long __arm64_sys_chroot(const pt_regs *regs);
long __arm64_sys_fchmod(const pt_regs *regs);
long __arm64_sys_fchmodat(const pt_regs *regs);
long __arm64_sys_fchownat(const pt_regs *regs);
long __arm64_sys_fchown(const pt_regs *regs);
long __arm64_sys_readlinkat(const pt_regs *regs);
long __arm64_sys_sync(const pt_regs *regs);
long __arm64_sys_fsync(const pt_regs *regs);
long __arm64_sys_fdatasync(const pt_regs *regs);
long __arm64_sys_syncfs(const pt_regs *regs);
long __arm64_sys_utimensat(const pt_regs *regs);
long __arm64_sys_umask(const pt_regs *regs);
long __arm64_sys_readv(const pt_regs *regs);
long __arm64_sys_writev(const pt_regs *regs);
long __arm64_sys_pread64(const pt_regs *regs);
long __arm64_sys_pwrite64(const pt_regs *regs);
long __arm64_sys_preadv(const pt_regs *regs);
long __arm64_sys_pwritev(const pt_regs *regs);
long __arm64_sys_preadv2(const pt_regs *regs);
long __arm64_sys_pwritev2(const pt_regs *regs);
long __arm64_sys_newfstat(const pt_regs *regs);
long __arm64_sys_newfstatat(const pt_regs *regs);
long __arm64_sys_statx(const pt_regs *regs);
long __arm64_sys_fcntl(const pt_regs *regs);
long __arm64_sys_ioctl(const pt_regs *regs);
long __arm64_sys_ppoll(const pt_regs *regs);
long __arm64_sys_pselect6(const pt_regs *regs);
long __arm64_sys_pipe2(const pt_regs *regs);
long __arm64_sys_dup(const pt_regs *regs);
long __arm64_sys_close_range(const pt_regs *regs);

// Devices and the random pool.
long __arm64_sys_getrandom(const pt_regs *regs);
