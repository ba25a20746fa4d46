// System register access.
#pragma once

#include <kovra/types.h>

#define read_sysreg(r)                                                                       \
    ({                                                                                         \
        u64 __val;                                                                             \
        __asm__ volatile("mrs %0, " #r : "=r"(__val));                                         \
        __val;                                                                                 \
    })

#define write_sysreg(v, r)                                                                   \
    do {                                                                                       \
        u64 __val = (u64)(v);                                                                  \
        __asm__ volatile("msr " #r ", %x0" ::"rZ"(__val));                                     \
    } while (0)

#define isb() __asm__ volatile("isb" ::: "memory")
#define dsb(opt) __asm__ volatile("dsb " #opt ::: "memory")

#define MPIDR_HWID_BITMASK 0xff00ffffffUL
#define NR_CPUS_LOGICAL_MAP 512

static inline void cpu_relax_hint()
{
    __asm__ volatile("yield" ::: "memory");
}
