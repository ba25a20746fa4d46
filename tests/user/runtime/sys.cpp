// Typed system-call helpers. Signal numbers have no shared header yet; the
// one fork needs is spelled out here.
#include "kv.h"

namespace {
constexpr long kSigchld = 17;
}

extern "C" {

long read(int fd, void *buf, size_t count) { return syscall3(__NR_read, fd, (long)buf, (long)count); }

long write(int fd, const void *buf, size_t count)
{
    return syscall3(__NR_write, fd, (long)buf, (long)count);
}

long openat(int dfd, const char *path, int flags, unsigned int mode)
{
    return syscall4(__NR_openat, dfd, (long)path, flags, mode);
}

long close(int fd) { return syscall1(__NR_close, fd); }

void exit(int status)
{
    for (;;)
        syscall1(__NR_exit, status);
}

void exit_group(int status)
{
    for (;;)
        syscall1(__NR_exit_group, status);
}

long getpid(void) { return syscall0(__NR_getpid); }

long reboot(unsigned int cmd)
{
    return syscall4(__NR_reboot, (int)REBOOT_MAGIC1, REBOOT_MAGIC2, (int)cmd, 0);
}

long uname(struct new_utsname *buf) { return syscall1(__NR_uname, (long)buf); }

void *mmap(void *addr, size_t length, int prot, int flags, int fd, long offset)
{
    return (void *)syscall6(__NR_mmap, (long)addr, (long)length, prot, flags, fd, offset);
}

long munmap(void *addr, size_t length) { return syscall2(__NR_munmap, (long)addr, (long)length); }

long brk(void *addr) { return syscall1(__NR_brk, (long)addr); }

long execve(const char *path, char *const argv[], char *const envp[])
{
    return syscall3(__NR_execve, (long)path, (long)argv, (long)envp);
}

// clone(flags, newsp, parent_tid, tls, child_tid): no new stack, so the child
// returns here on a copy of ours.
long fork(void) { return syscall5(__NR_clone, kSigchld, 0, 0, 0, 0); }

long wait4(int pid, int *status, int options, void *rusage)
{
    return syscall4(__NR_wait4, pid, (long)status, options, (long)rusage);
}

long nanosleep(const struct __kernel_timespec *req, struct __kernel_timespec *rem)
{
    return syscall2(__NR_nanosleep, (long)req, (long)rem);
}

} // extern "C"
