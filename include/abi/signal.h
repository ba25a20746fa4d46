// Signal numbers, handler flags, information codes and the handler record.
// Shared by the kernel and user programs; host tests include it after the C
// library's own signal header, so every value is spelled as that one is.
#pragma once

#include <abi/types.h>

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGPOLL 29
#define SIGIO SIGPOLL
#define SIGPWR 30
#define SIGSYS 31
#define _NSIG 64

#define SIG_DFL 0UL
#define SIG_IGN 1UL

#define SA_NOCLDSTOP 0x00000001
#define SA_NOCLDWAIT 0x00000002
#define SA_SIGINFO 4
#define SA_UNSUPPORTED 0x00000400
#define SA_EXPOSE_TAGBITS 0x00000800
#define SA_RESTORER 0x04000000
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

// One handler entry: the 64-bit user record and the kernel's own are the
// same 32 bytes.
struct sigaction_k {
    __u64 handler;
    __u64 flags;
    __u64 restorer;
    __u64 mask;
};
KOVRA_ABI_ASSERT(sizeof(struct sigaction_k) == 32);

// The variable part of a signal's information record, at offset 16.
union __sifields {
    struct {
        __s32 pid;
        __u32 uid;
    } kill;
    struct {
        __s32 tid;
        __s32 overrun;
        __u64 sigval;
        __s32 sys_private;
    } timer;
    struct {
        __s32 pid;
        __u32 uid;
        __u64 sigval;
    } rt;
    struct {
        __s32 pid;
        __u32 uid;
        __s32 status;
        __s32 __pad;
        __s64 utime;
        __s64 stime;
    } sigchld;
    struct {
        __u64 addr;
        union {
            __s32 trapno;
            __s16 addr_lsb;
            struct {
                __s64 __pad;
                __u64 lower;
                __u64 upper;
            } addr_bnd;
            struct {
                __s64 __pad;
                __u32 pkey;
            } addr_pkey;
            struct {
                __u64 data;
                __u32 type;
                __u32 flags;
            } perf;
        };
    } sigfault;
    struct {
        __s64 band;
        __s32 fd;
    } sigpoll;
    struct {
        __u64 call_addr;
        __s32 syscall;
        __u32 arch;
    } sigsys;
};
KOVRA_ABI_ASSERT(sizeof(union __sifields) == 32);
