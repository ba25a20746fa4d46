// Typed system-call helpers.
#include "kv.h"

#include <abi/signal.h>

// Handlers installed through kv_sigaction return here.
extern "C" void __kv_sigreturn(void);
__asm__(R"(
    .text
    .globl __kv_sigreturn
    .p2align 2
__kv_sigreturn:
    mov x8, #139
    svc #0
)");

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
long fork(void) { return syscall5(__NR_clone, SIGCHLD, 0, 0, 0, 0); }

long wait4(int pid, int *status, int options, void *rusage)
{
    return syscall4(__NR_wait4, pid, (long)status, options, (long)rusage);
}

long nanosleep(const struct __kernel_timespec *req, struct __kernel_timespec *rem)
{
    return syscall2(__NR_nanosleep, (long)req, (long)rem);
}

long gettid(void) { return syscall0(__NR_gettid); }

long raise(int sig) { return syscall3(__NR_tgkill, getpid(), gettid(), sig); }

long sched_getcpu(void)
{
    unsigned int cpu = ~0u;
    const long r = syscall3(__NR_getcpu, (long)&cpu, 0, 0);
    return r ? r : (long)cpu;
}

long kv_sigaction(int sig, unsigned long handler, unsigned long flags)
{
    const struct sigaction_k act = {handler, flags | SA_RESTORER, (unsigned long)&__kv_sigreturn, 0};
    return syscall4(__NR_rt_sigaction, sig, (long)&act, 0, 8);
}

bool kv_dir_lists(const char *dir, const char *name)
{
    const long fd = openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return false;
    char buf[4096];
    bool found = false;
    for (long n; !found && (n = syscall3(__NR_getdents64, fd, (long)buf, sizeof(buf))) > 0;) {
        // A record: inode and offset (8 bytes each), its length (16 bits), type, name.
        for (long off = 0; off < n;) {
            const char *rec = buf + off;
            const unsigned short reclen = (unsigned short)((unsigned char)rec[16] | ((unsigned char)rec[17] << 8));
            if (strcmp(rec + 19, name) == 0)
                found = true;
            off += reclen;
        }
    }
    close((int)fd);
    return found;
}

// Copies a file (a program's own image, typically) to a new file owned by
// uid:gid with the given mode. The owner goes first: a change of owner
// clears the set-id bits.
long kv_copy_file(const char *from, const char *to, unsigned uid, unsigned gid, unsigned mode)
{
    static unsigned char chunk[64 << 10];
    const long in = openat(AT_FDCWD, from, O_RDONLY, 0);
    if (in < 0)
        return in;
    const long out = openat(AT_FDCWD, to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (out < 0) {
        close((int)in);
        return out;
    }
    long r = 0;
    for (long got; r == 0 && (got = read((int)in, chunk, sizeof(chunk))) > 0;)
        if (write((int)out, chunk, (size_t)got) != got)
            r = -EIO;
    close((int)in);
    if (!r)
        r = syscall3(__NR_fchown, out, uid, gid);
    if (!r)
        r = syscall2(__NR_fchmod, out, mode);
    close((int)out);
    return r;
}

} // extern "C"
