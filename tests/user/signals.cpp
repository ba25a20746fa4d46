// Signals from user space: a handler sees its information record and frame
// and returns through rt_sigreturn with every register as it was; blocked
// signals wait; faults become signals; children made with clone report
// their exit status, their death by a signal, and SIGCHLD.
#include <abi/sigcontext.h>

#include "kv.h"

extern "C" {
long raise_keeping_regs(long tgid, long tid, long sig);
long clone_run(unsigned long flags, void *stack_top, int (*fn)(long), long arg);
}

__asm__(R"(
    .text
    .arch_extension fp
    .arch_extension simd

    // Sends the signal with every other register and d8 set to known
    // values; returns the call's result, or the registers that changed.
    .globl raise_keeping_regs
    .p2align 2
raise_keeping_regs:
    stp x29, x30, [sp, #-96]!
    stp x19, x20, [sp, #16]
    stp x21, x22, [sp, #32]
    stp x23, x24, [sp, #48]
    stp x25, x26, [sp, #64]
    stp x27, x28, [sp, #80]
    mov x3, #0x1003
    mov x4, #0x1004
    mov x5, #0x1005
    mov x6, #0x1006
    mov x7, #0x1007
    mov x9, #0x1009
    mov x10, #0x100a
    mov x11, #0x100b
    mov x12, #0x100c
    mov x13, #0x100d
    mov x14, #0x100e
    mov x15, #0x100f
    mov x19, #0x1013
    mov x20, #0x1014
    mov x21, #0x1015
    mov x22, #0x1016
    mov x23, #0x1017
    mov x24, #0x1018
    mov x25, #0x1019
    mov x26, #0x101a
    mov x27, #0x101b
    mov x28, #0x101c
    mov x16, #0x2468
    fmov d8, x16
    mov x8, #131
    svc #0
    cbnz x0, 9f
    mov x2, #0
    .irp n, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28
    mov x1, #(0x1000 + \n)
    eor x1, x1, x\n
    orr x2, x2, x1
    .endr
    fmov x1, d8
    mov x16, #0x2468
    eor x1, x1, x16
    orr x2, x2, x1
    cmp x8, #131
    cset x1, ne
    orr x0, x2, x1
9:  ldp x19, x20, [sp, #16]
    ldp x21, x22, [sp, #32]
    ldp x23, x24, [sp, #48]
    ldp x25, x26, [sp, #64]
    ldp x27, x28, [sp, #80]
    ldp x29, x30, [sp], #96
    ret

    // clone(flags, stack) with the child running fn(arg) on the new stack
    // and leaving with exit_group(its result).
    .globl clone_run
    .p2align 2
clone_run:
    mov x10, x2
    mov x11, x3
    mov x2, #0
    mov x3, #0
    mov x4, #0
    mov x8, #220
    svc #0
    cbnz x0, 1f
    mov x29, #0
    mov x0, x11
    blr x10
    mov x8, #94
    svc #0
1:  ret
)");

namespace {

constexpr unsigned long kSigsetSize = 8;

long sigaction(int sig, const sigaction_k *act, sigaction_k *old)
{
    return syscall4(__NR_rt_sigaction, sig, (long)act, (long)old, kSigsetSize);
}

long sigprocmask(int how, const unsigned long *set, unsigned long *old, unsigned long size = kSigsetSize)
{
    return syscall4(__NR_rt_sigprocmask, how, (long)set, (long)old, (long)size);
}

unsigned long bit(int sig) { return 1UL << (sig - 1); }

bool check(bool ok, const char *what)
{
    if (!ok)
        printf("signals: check failed: %s\n", what);
    return ok;
}

long install(int sig, void (*fn)(int, siginfo_t *, void *), unsigned long flags)
{
    return kv_sigaction(sig, (unsigned long)fn, flags | SA_SIGINFO);
}

// What the last handler saw.
struct seen_record {
    int count;
    int sig;
    siginfo_t info;
    unsigned long blocked;
    unsigned long saved_mask;
    unsigned long sp;
    __u32 first_magic, first_size;
} seen;

void record_handler(int sig, siginfo_t *info, void *ctx)
{
    ucontext *uc = static_cast<ucontext *>(ctx);
    seen.count++;
    seen.sig = sig;
    seen.info = *info;
    sigprocmask(SIG_BLOCK, nullptr, &seen.blocked);
    seen.saved_mask = uc->uc_sigmask;
    seen.sp = (unsigned long)__builtin_frame_address(0);
    const _aarch64_ctx *head = reinterpret_cast<const _aarch64_ctx *>(uc->uc_mcontext.__reserved);
    seen.first_magic = head->magic;
    seen.first_size = head->size;
    // The interrupted code must get its own d8 back from the frame.
    __asm__ volatile(".arch_extension fp\n\tfmov d8, xzr" ::: "memory");
}

bool handler_sees_frame_and_registers_survive()
{
    seen = {};
    bool ok = check(install(SIGUSR1, record_handler, 0) == 0, "rt_sigaction");
    const long diff = raise_keeping_regs(getpid(), gettid(), SIGUSR1);
    ok &= check(diff == 0, "registers across the handler");
    if (diff)
        printf("signals: changed bits %lx\n", diff);
    ok &= check(seen.count == 1 && seen.sig == SIGUSR1, "handler ran once");
    ok &= check(seen.info.si_signo == SIGUSR1 && seen.info.si_code == SI_TKILL &&
                    seen.info.fields.kill.pid == getpid(),
                "siginfo of tgkill");
    ok &= check(seen.blocked == bit(SIGUSR1), "own signal blocked in the handler");
    ok &= check(seen.saved_mask == 0, "frame holds the mask to restore");
    ok &= check(seen.first_magic == FPSIMD_MAGIC && seen.first_size == 528, "FP/SIMD record first");
    unsigned long now = 1;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    ok &= check(now == 0, "mask restored after return");
    return ok;
}

bool blocked_signal_waits()
{
    seen = {};
    bool ok = check(install(SIGUSR2, record_handler, 0) == 0, "rt_sigaction");
    const unsigned long set = bit(SIGUSR2) | bit(SIGKILL);
    unsigned long old = 0, blocked = 0, pending = 0;
    ok &= check(sigprocmask(SIG_BLOCK, &set, &old, 4) == -EINVAL, "sigsetsize 4 refused");
    ok &= check(sigprocmask(SIG_BLOCK, &set, &old) == 0, "block");
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    ok &= check(blocked == bit(SIGUSR2), "SIGKILL never blocked");
    raise(SIGUSR2);
    ok &= check(seen.count == 0, "blocked signal not delivered");
    syscall2(__NR_rt_sigpending, (long)&pending, kSigsetSize);
    ok &= check(pending == bit(SIGUSR2), "pending shows it");
    raise(SIGUSR2);
    ok &= check(sigprocmask(SIG_SETMASK, &old, nullptr) == 0, "unblock");
    ok &= check(seen.count == 1 && seen.sig == SIGUSR2, "delivered once on unblocking");

    // Waiting for it instead of handling it.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const __kernel_timespec zero = {0, 0}, bad = {1, 1000000000};
    siginfo_t info = {};
    ok &= check(syscall4(__NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&zero, kSigsetSize) == -EAGAIN,
                "nothing to wait for");
    ok &= check(syscall4(__NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&bad, kSigsetSize) == -EINVAL,
                "bad timeout");
    raise(SIGUSR2);
    ok &= check(syscall4(__NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&zero, kSigsetSize) == SIGUSR2 &&
                    info.si_signo == SIGUSR2 && info.si_code == SI_TKILL,
                "taken by sigtimedwait");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ok &= check(seen.count == 1, "taken signal not handled");
    return ok;
}

// Skips the faulting load and remembers what the kernel said about it.
void segv_handler(int sig, siginfo_t *info, void *ctx)
{
    ucontext *uc = static_cast<ucontext *>(ctx);
    record_handler(sig, info, ctx);
    const unsigned char *rec = uc->uc_mcontext.__reserved;
    const _aarch64_ctx *h = reinterpret_cast<const _aarch64_ctx *>(rec + 528);
    seen.first_magic = h->magic;
    uc->uc_mcontext.pc += 4;
}

bool fault_becomes_signal()
{
    seen = {};
    bool ok = check(install(SIGSEGV, segv_handler, 0) == 0, "rt_sigaction");
    volatile int *bad = reinterpret_cast<volatile int *>(0x10);
    (void)*bad;
    ok &= check(seen.count == 1 && seen.sig == SIGSEGV, "SIGSEGV handled");
    ok &= check(seen.info.si_code == SEGV_MAPERR && seen.info.fields.sigfault.addr == 0x10, "fault siginfo");
    ok &= check(seen.first_magic == ESR_MAGIC, "fault syndrome record");
    sigaction_k dfl = {SIG_DFL, 0, 0, 0};
    sigaction(SIGSEGV, &dfl, nullptr);
    return ok;
}

alignas(16) unsigned char alt_stack[16384];

bool handler_on_alternate_stack()
{
    seen = {};
    stack_t small = {(unsigned long)alt_stack, 0, 0, 5119};
    bool ok = check(syscall2(__NR_sigaltstack, (long)&small, 0) == -ENOMEM, "small stack refused");
    stack_t ss = {(unsigned long)alt_stack, 0, 0, sizeof(alt_stack)};
    ok &= check(syscall2(__NR_sigaltstack, (long)&ss, 0) == 0, "sigaltstack");
    ok &= check(install(SIGUSR1, record_handler, SA_ONSTACK) == 0, "rt_sigaction");
    raise(SIGUSR1);
    ok &= check(seen.sp > (unsigned long)alt_stack && seen.sp < (unsigned long)alt_stack + sizeof(alt_stack),
                "handler ran on the alternate stack");
    stack_t off = {0, SS_DISABLE, 0, 0};
    syscall2(__NR_sigaltstack, (long)&off, 0);
    return ok;
}

alignas(16) unsigned char child_stack[16384];

int exit_42(long) { return 42; }
int die_of(long sig) { return (int)raise((int)sig); }
int fault(long)
{
    return *reinterpret_cast<volatile int *>(0x10);
}

void chld_handler(int sig, siginfo_t *info, void *ctx) { record_handler(sig, info, ctx); }

constexpr unsigned long kVfork = 0x4000 | 0x100 | SIGCHLD; // vfork wait, shared memory

long child_status(int (*fn)(long), long arg, int *status)
{
    const long pid = clone_run(kVfork, child_stack + sizeof(child_stack), fn, arg);
    if (pid <= 0)
        return pid;
    return wait4((int)pid, status, 0, nullptr) == pid ? pid : -1;
}

bool children_report()
{
    seen = {};
    bool ok = check(install(SIGCHLD, chld_handler, 0) == 0, "rt_sigaction");
    int status = -1;
    const long pid = child_status(exit_42, 0, &status);
    ok &= check(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 42, "exit status");
    ok &= check(seen.count == 1 && seen.info.si_code == CLD_EXITED && seen.info.fields.sigchld.pid == pid &&
                    seen.info.fields.sigchld.status == 42,
                "SIGCHLD information");
    sigaction_k dfl = {SIG_DFL, 0, 0, 0};
    sigaction(SIGCHLD, &dfl, nullptr);

    status = -1;
    ok &= check(child_status(die_of, SIGTERM, &status) > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM,
                "killed by SIGTERM");
    status = -1;
    ok &= check(child_status(fault, 0, &status) > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV,
                "killed by a fault");
    ok &= check(wait4(-1, &status, 1, nullptr) == -ECHILD, "nothing left to wait for");
    return ok;
}

} // namespace

int main(int, char **, char **)
{
    bool ok = handler_sees_frame_and_registers_survive();
    ok &= blocked_signal_waits();
    ok &= fault_becomes_signal();
    ok &= handler_on_alternate_stack();
    ok &= children_report();
    kv_result(ok, "signals");
    reboot(0x4321fedc);
    return ok ? 0 : 1;
}
