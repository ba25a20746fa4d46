// Device register access. Reads are followed and writes preceded by the
// ordering the device model needs against normal memory.
#pragma once

#include <kovra/types.h>

static inline void cpu_relax()
{
    __asm__ volatile("yield" ::: "memory");
}

static inline u8 __raw_readb(const volatile void *addr)
{
    u8 v;
    __asm__ volatile("ldrb %w0, [%1]" : "=r"(v) : "r"(addr));
    return v;
}

static inline u16 __raw_readw(const volatile void *addr)
{
    u16 v;
    __asm__ volatile("ldrh %w0, [%1]" : "=r"(v) : "r"(addr));
    return v;
}

static inline u32 __raw_readl(const volatile void *addr)
{
    u32 v;
    __asm__ volatile("ldr %w0, [%1]" : "=r"(v) : "r"(addr));
    return v;
}

static inline void __raw_writeb(u8 v, volatile void *addr)
{
    __asm__ volatile("strb %w0, [%1]" ::"rZ"(v), "r"(addr));
}

static inline void __raw_writew(u16 v, volatile void *addr)
{
    __asm__ volatile("strh %w0, [%1]" ::"rZ"(v), "r"(addr));
}

static inline void __raw_writel(u32 v, volatile void *addr)
{
    __asm__ volatile("str %w0, [%1]" ::"rZ"(v), "r"(addr));
}

#define __iormb() __asm__ volatile("dmb oshld" ::: "memory")
#define __iowmb() __asm__ volatile("dmb oshst" ::: "memory")

static inline u32 readl(const volatile void *addr)
{
    const u32 v = __raw_readl(addr);
    __iormb();
    return v;
}

static inline u16 readw(const volatile void *addr)
{
    const u16 v = __raw_readw(addr);
    __iormb();
    return v;
}

static inline void writew(u16 v, volatile void *addr)
{
    __iowmb();
    __raw_writew(v, addr);
}

static inline u8 readb(const volatile void *addr)
{
    const u8 v = __raw_readb(addr);
    __iormb();
    return v;
}

static inline void writel(u32 v, volatile void *addr)
{
    __iowmb();
    __raw_writel(v, addr);
}

static inline void writeb(u8 v, volatile void *addr)
{
    __iowmb();
    __raw_writeb(v, addr);
}

static inline u64 __raw_readq(const volatile void *addr)
{
    u64 v;
    __asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(addr));
    return v;
}

static inline void __raw_writeq(u64 v, volatile void *addr)
{
    __asm__ volatile("str %x0, [%1]" ::"rZ"(v), "r"(addr));
}

// Relaxed forms: device order only, no ordering against normal memory.
#define readl_relaxed(a) __raw_readl(a)
#define writel_relaxed(v, a) __raw_writel(v, a)
#define readq_relaxed(a) __raw_readq(a)
#define writeq_relaxed(v, a) __raw_writeq(v, a)

// Device registers mapped Device-nGnRE into the kernel's address space.
void *ioremap(phys_addr_t phys, size_t size);
void iounmap(volatile void *addr);
