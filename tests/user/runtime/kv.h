// The runtime of the test programs: entry code, system-call helpers, a small
// printf and the result line the boot tests look for. There is no C library
// and no errno: every helper returns the kernel's raw result, so a failure is
// a negative error number from <abi/errno.h>.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include <abi/auxvec.h>
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <abi/reboot.h>
#include <abi/time.h>
#include <abi/unistd.h>
#include <abi/utsname.h>

#include "syscall.h"

#ifdef __cplusplus
extern "C" {
#endif

// The program's entry point. A freestanding C++ build would mangle main, so
// it is declared here with C linkage; define it with exactly these parameters.
int main(int argc, char **argv, char **envp);

// Start-up state, set before main runs.
extern char **environ;
unsigned long getauxval(unsigned long type); // 0 when the type is absent
const unsigned long *kv_auxv(void);          // the (type, value) pairs
uintptr_t kv_initial_sp(void);               // sp as the kernel handed it over

// System calls.
long read(int fd, void *buf, size_t count);
long write(int fd, const void *buf, size_t count);
long openat(int dfd, const char *path, int flags, unsigned int mode);
long close(int fd);
__attribute__((noreturn)) void exit(int status);       // ends the calling thread only
__attribute__((noreturn)) void exit_group(int status); // ends the whole process
long getpid(void);
long reboot(unsigned int cmd);            // supplies both magic numbers
long uname(struct new_utsname *buf);
void *mmap(void *addr, size_t length, int prot, int flags, int fd, long offset);
long munmap(void *addr, size_t length);
long brk(void *addr);                     // returns the new break, not 0
long execve(const char *path, char *const argv[], char *const envp[]);
long fork(void);
long wait4(int pid, int *status, int options, void *rusage);
long nanosleep(const struct __kernel_timespec *req, struct __kernel_timespec *rem);
long gettid(void);
long raise(int sig);      // to the calling thread
long sched_getcpu(void);  // the CPU running the caller, or the error

// Installs handler (a function's address, SIG_DFL or SIG_IGN) for sig with
// the given SA_* flags; a handler returns through the runtime's rt_sigreturn
// call. 0 or a negative error.
long kv_sigaction(int sig, unsigned long handler, unsigned long flags);

// mmap returns a negative error number cast to a pointer on failure.
static inline bool kv_mmap_failed(const void *p)
{
    return (unsigned long)p >= (unsigned long)-4095;
}

// Decoding the wait4 status word.
#define WIFEXITED(s) (((s) & 0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WTERMSIG(s) ((s) & 0x7f)

// Strings and memory; the compiler may also call the mem* functions itself.
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

// Formatted output: %d %i %u %x %p %s %c %% with the flags '-' and '0', a
// width, and the length modifiers l, ll and z.
__attribute__((format(printf, 1, 2))) int printf(const char *fmt, ...);
__attribute__((format(printf, 3, 4))) int snprintf(char *buf, size_t size, const char *fmt, ...);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int vprintf(const char *fmt, va_list ap);

// Prints "KOVRA-TEST-RESULT: <name> PASS" (or FAIL) on a line of its own and
// returns ok.
bool kv_result(bool ok, const char *name);

// The whole content of a small file as a string in buf, or the error as text
// ("open error -2"); returns buf.
const char *kv_read_file(const char *path, char *buf, size_t size);

// Whether the directory lists the name.
bool kv_dir_lists(const char *dir, const char *name);

// Copies a file to a new one owned by uid:gid with the given mode (set-id
// bits included); 0 or a negative error.
long kv_copy_file(const char *from, const char *to, unsigned uid, unsigned gid, unsigned mode);

#ifdef __cplusplus
}
#endif
