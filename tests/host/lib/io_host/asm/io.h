// Host stand-in for device register access: plain volatile accesses to
// ordinary memory, each one counted so tests can see the access widths.
#pragma once

#include <kovra/types.h>

extern unsigned long host_io_reads, host_io_writes;

static inline u8 readb(const volatile void *addr)
{
    host_io_reads++;
    return *static_cast<const volatile u8 *>(addr);
}

static inline u32 __raw_readl(const volatile void *addr)
{
    host_io_reads++;
    return *static_cast<const volatile u32 *>(addr);
}

static inline void __raw_writel(u32 v, volatile void *addr)
{
    host_io_writes++;
    *static_cast<volatile u32 *>(addr) = v;
}

static inline void __raw_writeq(u64 v, volatile void *addr)
{
    host_io_writes++;
    *static_cast<volatile u64 *>(addr) = v;
}

void *ioremap(phys_addr_t phys, size_t size);
void iounmap(volatile void *addr);
