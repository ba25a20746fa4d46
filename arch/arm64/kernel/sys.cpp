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
    t.fn[__NR_mprotect] = __arm64_sys_mprotect;
    t.fn[__NR_msync] = __arm64_sys_msync;
    t.fn[__NR_madvise] = __arm64_sys_madvise;
    t.fn[__NR_mremap] = __arm64_sys_mremap;
    t.fn[__NR_mbind] = __arm64_sys_mbind;
    t.fn[__NR_get_mempolicy] = __arm64_sys_get_mempolicy;
    t.fn[__NR_set_mempolicy] = __arm64_sys_set_mempolicy;
    t.fn[__NR_migrate_pages] = __arm64_sys_migrate_pages;
    t.fn[__NR_set_mempolicy_home_node] = __arm64_sys_set_mempolicy_home_node;
    // Processes: creation, execution, exit and waiting.
    t.fn[__NR_execve] = __arm64_sys_execve;
    t.fn[__NR_execveat] = __arm64_sys_execveat;
    t.fn[__NR_exit] = __arm64_sys_exit;
    t.fn[__NR_exit_group] = __arm64_sys_exit_group;
    t.fn[__NR_set_tid_address] = __arm64_sys_set_tid_address;
    t.fn[__NR_clone] = __arm64_sys_clone;
    t.fn[__NR_clone3] = __arm64_sys_clone3;
    t.fn[__NR_wait4] = __arm64_sys_wait4;
    t.fn[__NR_waitid] = __arm64_sys_waitid;
    // Signals.
    t.fn[__NR_restart_syscall] = __arm64_sys_restart_syscall;
    t.fn[__NR_kill] = __arm64_sys_kill;
    t.fn[__NR_tkill] = __arm64_sys_tkill;
    t.fn[__NR_tgkill] = __arm64_sys_tgkill;
    t.fn[__NR_sigaltstack] = __arm64_sys_sigaltstack;
    t.fn[__NR_rt_sigsuspend] = __arm64_sys_rt_sigsuspend;
    t.fn[__NR_rt_sigaction] = __arm64_sys_rt_sigaction;
    t.fn[__NR_rt_sigprocmask] = __arm64_sys_rt_sigprocmask;
    t.fn[__NR_rt_sigpending] = __arm64_sys_rt_sigpending;
    t.fn[__NR_rt_sigtimedwait] = __arm64_sys_rt_sigtimedwait;
    t.fn[__NR_rt_sigqueueinfo] = __arm64_sys_rt_sigqueueinfo;
    t.fn[__NR_rt_tgsigqueueinfo] = __arm64_sys_rt_tgsigqueueinfo;
    t.fn[__NR_rt_sigreturn] = __arm64_sys_rt_sigreturn;
    // Identity, limits, time and the machine.
    t.fn[__NR_uname] = __arm64_sys_newuname;
    t.fn[__NR_getpid] = __arm64_sys_getpid;
    t.fn[__NR_gettid] = __arm64_sys_gettid;
    t.fn[__NR_getppid] = __arm64_sys_getppid;
    t.fn[__NR_reboot] = __arm64_sys_reboot;
    t.fn[__NR_sethostname] = __arm64_sys_sethostname;
    t.fn[__NR_setdomainname] = __arm64_sys_setdomainname;
    t.fn[__NR_getuid] = __arm64_sys_getuid;
    t.fn[__NR_geteuid] = __arm64_sys_geteuid;
    t.fn[__NR_getgid] = __arm64_sys_getgid;
    t.fn[__NR_getegid] = __arm64_sys_getegid;
    t.fn[__NR_getresuid] = __arm64_sys_getresuid;
    t.fn[__NR_getresgid] = __arm64_sys_getresgid;
    t.fn[__NR_setuid] = __arm64_sys_setuid;
    t.fn[__NR_setgid] = __arm64_sys_setgid;
    t.fn[__NR_setreuid] = __arm64_sys_setreuid;
    t.fn[__NR_setregid] = __arm64_sys_setregid;
    t.fn[__NR_setresuid] = __arm64_sys_setresuid;
    t.fn[__NR_setresgid] = __arm64_sys_setresgid;
    t.fn[__NR_setfsuid] = __arm64_sys_setfsuid;
    t.fn[__NR_setfsgid] = __arm64_sys_setfsgid;
    t.fn[__NR_capget] = __arm64_sys_capget;
    t.fn[__NR_capset] = __arm64_sys_capset;
    t.fn[__NR_getgroups] = __arm64_sys_getgroups;
    t.fn[__NR_setgroups] = __arm64_sys_setgroups;
    t.fn[__NR_setpgid] = __arm64_sys_setpgid;
    t.fn[__NR_getpgid] = __arm64_sys_getpgid;
    t.fn[__NR_getsid] = __arm64_sys_getsid;
    t.fn[__NR_setsid] = __arm64_sys_setsid;
    t.fn[__NR_getcpu] = __arm64_sys_getcpu;
    t.fn[__NR_prctl] = __arm64_sys_prctl;
    t.fn[__NR_getrlimit] = __arm64_sys_getrlimit;
    t.fn[__NR_setrlimit] = __arm64_sys_setrlimit;
    t.fn[__NR_prlimit64] = __arm64_sys_prlimit64;
    t.fn[__NR_getrusage] = __arm64_sys_getrusage;
    t.fn[__NR_times] = __arm64_sys_times;
    t.fn[__NR_sysinfo] = __arm64_sys_sysinfo;
    t.fn[__NR_gettimeofday] = __arm64_sys_gettimeofday;
    t.fn[__NR_settimeofday] = __arm64_sys_settimeofday;
    t.fn[__NR_clock_gettime] = __arm64_sys_clock_gettime;
    t.fn[__NR_clock_settime] = __arm64_sys_clock_settime;
    t.fn[__NR_clock_getres] = __arm64_sys_clock_getres;
    t.fn[__NR_clock_nanosleep] = __arm64_sys_clock_nanosleep;
    t.fn[__NR_nanosleep] = __arm64_sys_nanosleep;
    t.fn[__NR_futex] = __arm64_sys_futex;
    t.fn[__NR_set_robust_list] = __arm64_sys_set_robust_list;
    t.fn[__NR_get_robust_list] = __arm64_sys_get_robust_list;
    t.fn[__NR_sched_setscheduler] = __arm64_sys_sched_setscheduler;
    t.fn[__NR_sched_setparam] = __arm64_sys_sched_setparam;
    t.fn[__NR_sched_getscheduler] = __arm64_sys_sched_getscheduler;
    t.fn[__NR_sched_getparam] = __arm64_sys_sched_getparam;
    t.fn[__NR_sched_get_priority_max] = __arm64_sys_sched_get_priority_max;
    t.fn[__NR_sched_get_priority_min] = __arm64_sys_sched_get_priority_min;
    t.fn[__NR_sched_yield] = __arm64_sys_sched_yield;
    t.fn[__NR_sched_getaffinity] = __arm64_sys_sched_getaffinity;
    t.fn[__NR_sched_rr_get_interval] = __arm64_sys_sched_rr_get_interval;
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
    t.fn[__NR_getcwd] = __arm64_sys_getcwd;
    t.fn[__NR_unlinkat] = __arm64_sys_unlinkat;
    t.fn[__NR_symlinkat] = __arm64_sys_symlinkat;
    t.fn[__NR_linkat] = __arm64_sys_linkat;
    t.fn[__NR_renameat] = __arm64_sys_renameat;
    t.fn[__NR_renameat2] = __arm64_sys_renameat2;
    t.fn[__NR_umount2] = __arm64_sys_umount;
    t.fn[__NR_mount] = __arm64_sys_mount;
    t.fn[__NR_statfs] = __arm64_sys_statfs;
    t.fn[__NR_fstatfs] = __arm64_sys_fstatfs;
    t.fn[__NR_truncate] = __arm64_sys_truncate;
    t.fn[__NR_ftruncate] = __arm64_sys_ftruncate;
    t.fn[__NR_faccessat] = __arm64_sys_faccessat;
    t.fn[__NR_faccessat2] = __arm64_sys_faccessat2;
    t.fn[__NR_fchdir] = __arm64_sys_fchdir;
    t.fn[__NR_chroot] = __arm64_sys_chroot;
    t.fn[__NR_fchmod] = __arm64_sys_fchmod;
    t.fn[__NR_fchmodat] = __arm64_sys_fchmodat;
    t.fn[__NR_fchownat] = __arm64_sys_fchownat;
    t.fn[__NR_fchown] = __arm64_sys_fchown;
    t.fn[__NR_readlinkat] = __arm64_sys_readlinkat;
    t.fn[__NR_sync] = __arm64_sys_sync;
    t.fn[__NR_fsync] = __arm64_sys_fsync;
    t.fn[__NR_fdatasync] = __arm64_sys_fdatasync;
    t.fn[__NR_syncfs] = __arm64_sys_syncfs;
    t.fn[__NR_utimensat] = __arm64_sys_utimensat;
    t.fn[__NR_umask] = __arm64_sys_umask;
    t.fn[__NR_readv] = __arm64_sys_readv;
    t.fn[__NR_writev] = __arm64_sys_writev;
    t.fn[__NR_pread64] = __arm64_sys_pread64;
    t.fn[__NR_pwrite64] = __arm64_sys_pwrite64;
    t.fn[__NR_preadv] = __arm64_sys_preadv;
    t.fn[__NR_pwritev] = __arm64_sys_pwritev;
    t.fn[__NR_preadv2] = __arm64_sys_preadv2;
    t.fn[__NR_pwritev2] = __arm64_sys_pwritev2;
    t.fn[__NR_fstat] = __arm64_sys_newfstat;
    t.fn[__NR_newfstatat] = __arm64_sys_newfstatat;
    t.fn[__NR_statx] = __arm64_sys_statx;
    t.fn[__NR_fcntl] = __arm64_sys_fcntl;
    t.fn[__NR_ioctl] = __arm64_sys_ioctl;
    t.fn[__NR_ppoll] = __arm64_sys_ppoll;
    t.fn[__NR_pselect6] = __arm64_sys_pselect6;
    t.fn[__NR_pipe2] = __arm64_sys_pipe2;
    t.fn[__NR_dup] = __arm64_sys_dup;
    t.fn[__NR_close_range] = __arm64_sys_close_range;
    // Devices and the random pool.
    t.fn[__NR_getrandom] = __arm64_sys_getrandom;
    return t;
}

} // namespace

constexpr syscall_table syscall_handlers = build_table();
