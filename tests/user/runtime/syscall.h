// Raw system calls: number in x8, arguments in x0-x5, result in x0. The
// kernel preserves every other register. The memory clobber is needed
// because the kernel reads and writes our buffers behind the compiler's back.
#pragma once

#define KV_SVC_REG(reg, value) register long reg __asm__(#reg) = (long)(value)

static inline long syscall0(long nr)
{
    KV_SVC_REG(x8, nr);
    register long x0 __asm__("x0");
    __asm__ volatile("svc #0" : "=r"(x0) : "r"(x8) : "memory");
    return x0;
}

static inline long syscall1(long nr, long a0)
{
    KV_SVC_REG(x8, nr);
    KV_SVC_REG(x0, a0);
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
    return x0;
}

static inline long syscall2(long nr, long a0, long a1)
{
    KV_SVC_REG(x8, nr);
    KV_SVC_REG(x0, a0);
    KV_SVC_REG(x1, a1);
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1) : "memory");
    return x0;
}

static inline long syscall3(long nr, long a0, long a1, long a2)
{
    KV_SVC_REG(x8, nr);
    KV_SVC_REG(x0, a0);
    KV_SVC_REG(x1, a1);
    KV_SVC_REG(x2, a2);
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}

static inline long syscall4(long nr, long a0, long a1, long a2, long a3)
{
    KV_SVC_REG(x8, nr);
    KV_SVC_REG(x0, a0);
    KV_SVC_REG(x1, a1);
    KV_SVC_REG(x2, a2);
    KV_SVC_REG(x3, a3);
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}

static inline long syscall5(long nr, long a0, long a1, long a2, long a3, long a4)
{
    KV_SVC_REG(x8, nr);
    KV_SVC_REG(x0, a0);
    KV_SVC_REG(x1, a1);
    KV_SVC_REG(x2, a2);
    KV_SVC_REG(x3, a3);
    KV_SVC_REG(x4, a4);
    __asm__ volatile("svc #0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4)
                     : "memory");
    return x0;
}

static inline long syscall6(long nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
    KV_SVC_REG(x8, nr);
    KV_SVC_REG(x0, a0);
    KV_SVC_REG(x1, a1);
    KV_SVC_REG(x2, a2);
    KV_SVC_REG(x3, a3);
    KV_SVC_REG(x4, a4);
    KV_SVC_REG(x5, a5);
    __asm__ volatile("svc #0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                     : "memory");
    return x0;
}

#undef KV_SVC_REG

#ifdef __cplusplus
// Any call with up to six arguments, the missing ones zero.
static inline long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    return syscall6(nr, a, b, c, d, e, f);
}
#endif
