// The GICv3 CPU interface: its system registers, reached by their encoded
// names so that no assembler support for the GIC is needed.
#pragma once

#include <kovra/types.h>

#define __gic_sysreg_read(enc)                                                                \
    ({                                                                                        \
        u64 __v;                                                                              \
        __asm__ volatile("mrs %0, " enc : "=r"(__v)::"memory");                              \
        __v;                                                                                  \
    })
#define __gic_sysreg_write(enc, v) __asm__ volatile("msr " enc ", %0" ::"rZ"(static_cast<u64>(v)) : "memory")

#define ICC_IAR1_EL1 "s3_0_c12_c12_0"
#define ICC_EOIR1_EL1 "s3_0_c12_c12_1"
#define ICC_BPR1_EL1 "s3_0_c12_c12_3"
#define ICC_CTLR_EL1 "s3_0_c12_c12_4"
#define ICC_SRE_EL1 "s3_0_c12_c12_5"
#define ICC_IGRPEN1_EL1 "s3_0_c12_c12_7"
#define ICC_DIR_EL1 "s3_0_c12_c11_1"
#define ICC_SGI1R_EL1 "s3_0_c12_c11_5"
#define ICC_PMR_EL1 "s3_0_c4_c6_0"
#define ICC_AP0R0_EL1 "s3_0_c12_c8_4"
#define ICC_AP0R1_EL1 "s3_0_c12_c8_5"
#define ICC_AP0R2_EL1 "s3_0_c12_c8_6"
#define ICC_AP0R3_EL1 "s3_0_c12_c8_7"
#define ICC_AP1R0_EL1 "s3_0_c12_c9_0"
#define ICC_AP1R1_EL1 "s3_0_c12_c9_1"
#define ICC_AP1R2_EL1 "s3_0_c12_c9_2"
#define ICC_AP1R3_EL1 "s3_0_c12_c9_3"

#define ICC_CTLR_EL1_EOImode_drop (1u << 1)
#define ICC_CTLR_EL1_PRI_BITS_SHIFT 8
#define ICC_CTLR_EL1_PRI_BITS_MASK (7u << 8)
#define ICC_CTLR_EL1_RSS (1u << 18)
#define ICC_CTLR_EL1_ExtRange (1u << 19)
#define ICC_SRE_EL1_SRE 1u

static inline u32 gic_read_iar() { return static_cast<u32>(__gic_sysreg_read(ICC_IAR1_EL1)); }
static inline void gic_write_eoir(u32 irq)
{
    __gic_sysreg_write(ICC_EOIR1_EL1, irq);
    __asm__ volatile("isb" ::: "memory");
}
static inline void gic_write_dir(u32 irq)
{
    __gic_sysreg_write(ICC_DIR_EL1, irq);
    __asm__ volatile("isb" ::: "memory");
}
static inline u32 gic_read_ctlr() { return static_cast<u32>(__gic_sysreg_read(ICC_CTLR_EL1)); }
static inline void gic_write_ctlr(u32 v)
{
    __gic_sysreg_write(ICC_CTLR_EL1, v);
    __asm__ volatile("isb" ::: "memory");
}
static inline u32 gic_read_pmr() { return static_cast<u32>(__gic_sysreg_read(ICC_PMR_EL1)); }
static inline void gic_write_pmr(u32 v) { __gic_sysreg_write(ICC_PMR_EL1, v); }
static inline void gic_write_bpr1(u32 v) { __gic_sysreg_write(ICC_BPR1_EL1, v); }
static inline u32 gic_read_sre() { return static_cast<u32>(__gic_sysreg_read(ICC_SRE_EL1)); }
static inline void gic_write_sre(u32 v)
{
    __gic_sysreg_write(ICC_SRE_EL1, v);
    __asm__ volatile("isb" ::: "memory");
}
static inline void gic_write_grpen1(u32 v)
{
    __gic_sysreg_write(ICC_IGRPEN1_EL1, v);
    __asm__ volatile("isb" ::: "memory");
}
static inline void gic_write_sgi1r(u64 v) { __gic_sysreg_write(ICC_SGI1R_EL1, v); }
static inline u32 gic_read_ap1r0() { return static_cast<u32>(__gic_sysreg_read(ICC_AP1R0_EL1)); }

static inline u64 read_mpidr()
{
    u64 v;
    __asm__ volatile("mrs %0, mpidr_el1" : "=r"(v));
    return v;
}

#define MPIDR_HWID_BITMASK 0xff00ffffffUL
#define MPIDR_AFFINITY_LEVEL(mpidr, level)                                                    \
    (((mpidr) >> ((level) == 3 ? 32 : (level) * 8)) & 0xff)
