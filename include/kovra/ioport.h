// Nodes of the I/O memory and I/O port resource trees.
#pragma once

#include <kovra/types.h>

struct resource {
    u64 start;
    u64 end; // inclusive
    const char *name;
    u64 flags;
    u64 desc;
    resource *parent;
    resource *sibling;
    resource *child;
};

// Type field of the flags.
#define RES_TYPE_BITS 0x1f00ULL
#define RES_TYPE_IO 0x100ULL
#define RES_TYPE_MEM 0x200ULL
#define RES_TYPE_IRQ 0x400ULL

// Type-specific bits.
#define RES_MEM_NONPOSTED 0x80ULL
#define RES_PREFETCH 0x2000ULL
#define RES_MEM_64 0x100000ULL

static inline u64 resource_size(const resource *res)
{
    return res->end - res->start + 1;
}

static inline u64 resource_type(const resource *res)
{
    return res->flags & RES_TYPE_BITS;
}
