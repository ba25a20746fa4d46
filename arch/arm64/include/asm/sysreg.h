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

// SCTLR_EL1.SPAN: when clear, taking an exception to EL1 sets PSTATE.PAN.
#define SCTLR_EL1_SPAN (1ULL << 23)
#define dsb(opt) __asm__ volatile("dsb " #opt ::: "memory")

#define MPIDR_HWID_BITMASK 0xff00ffffffUL
#define NR_CPUS_LOGICAL_MAP 512

static inline void cpu_relax_hint()
{
    __asm__ volatile("yield" ::: "memory");
}

// System-register encodings as the trap syndrome and the MRS/MSR
// instructions carry them: Op0 at bit 19, Op1 at 16, CRn at 12, CRm at 8,
// Op2 at 5.
#define Op0_shift 19
#define Op0_mask 0x3
#define Op1_shift 16
#define Op1_mask 0x7
#define CRn_shift 12
#define CRn_mask 0xf
#define CRm_shift 8
#define CRm_mask 0xf
#define Op2_shift 5
#define Op2_mask 0x7

#define sys_reg(op0, op1, crn, crm, op2)                                                      \
    (((u32)(op0) << Op0_shift) | ((u32)(op1) << Op1_shift) | ((u32)(crn) << CRn_shift) |        \
     ((u32)(crm) << CRm_shift) | ((u32)(op2) << Op2_shift))

#define sys_reg_Op0(id) (((id) >> Op0_shift) & Op0_mask)
#define sys_reg_Op1(id) (((id) >> Op1_shift) & Op1_mask)
#define sys_reg_CRn(id) (((id) >> CRn_shift) & CRn_mask)
#define sys_reg_CRm(id) (((id) >> CRm_shift) & CRm_mask)
#define sys_reg_Op2(id) (((id) >> Op2_shift) & Op2_mask)

#define SYS_MIDR_EL1 sys_reg(3, 0, 0, 0, 0)
#define SYS_MPIDR_EL1 sys_reg(3, 0, 0, 0, 5)
#define SYS_REVIDR_EL1 sys_reg(3, 0, 0, 0, 6)

#define SYS_ID_PFR0_EL1 sys_reg(3, 0, 0, 1, 0)
#define SYS_ID_PFR1_EL1 sys_reg(3, 0, 0, 1, 1)
#define SYS_ID_DFR0_EL1 sys_reg(3, 0, 0, 1, 2)
#define SYS_ID_MMFR0_EL1 sys_reg(3, 0, 0, 1, 4)
#define SYS_ID_MMFR1_EL1 sys_reg(3, 0, 0, 1, 5)
#define SYS_ID_MMFR2_EL1 sys_reg(3, 0, 0, 1, 6)
#define SYS_ID_MMFR3_EL1 sys_reg(3, 0, 0, 1, 7)
#define SYS_ID_ISAR0_EL1 sys_reg(3, 0, 0, 2, 0)
#define SYS_ID_ISAR1_EL1 sys_reg(3, 0, 0, 2, 1)
#define SYS_ID_ISAR2_EL1 sys_reg(3, 0, 0, 2, 2)
#define SYS_ID_ISAR3_EL1 sys_reg(3, 0, 0, 2, 3)
#define SYS_ID_ISAR4_EL1 sys_reg(3, 0, 0, 2, 4)
#define SYS_ID_ISAR5_EL1 sys_reg(3, 0, 0, 2, 5)
#define SYS_ID_MMFR4_EL1 sys_reg(3, 0, 0, 2, 6)
#define SYS_ID_ISAR6_EL1 sys_reg(3, 0, 0, 2, 7)
#define SYS_MVFR0_EL1 sys_reg(3, 0, 0, 3, 0)
#define SYS_MVFR1_EL1 sys_reg(3, 0, 0, 3, 1)
#define SYS_MVFR2_EL1 sys_reg(3, 0, 0, 3, 2)
#define SYS_ID_PFR2_EL1 sys_reg(3, 0, 0, 3, 4)
#define SYS_ID_DFR1_EL1 sys_reg(3, 0, 0, 3, 5)
#define SYS_ID_MMFR5_EL1 sys_reg(3, 0, 0, 3, 6)

#define SYS_ID_AA64PFR0_EL1 sys_reg(3, 0, 0, 4, 0)
#define SYS_ID_AA64PFR1_EL1 sys_reg(3, 0, 0, 4, 1)
#define SYS_ID_AA64ZFR0_EL1 sys_reg(3, 0, 0, 4, 4)
#define SYS_ID_AA64SMFR0_EL1 sys_reg(3, 0, 0, 4, 5)
#define SYS_ID_AA64DFR0_EL1 sys_reg(3, 0, 0, 5, 0)
#define SYS_ID_AA64DFR1_EL1 sys_reg(3, 0, 0, 5, 1)
#define SYS_ID_AA64ISAR0_EL1 sys_reg(3, 0, 0, 6, 0)
#define SYS_ID_AA64ISAR1_EL1 sys_reg(3, 0, 0, 6, 1)
#define SYS_ID_AA64ISAR2_EL1 sys_reg(3, 0, 0, 6, 2)
#define SYS_ID_AA64MMFR0_EL1 sys_reg(3, 0, 0, 7, 0)
#define SYS_ID_AA64MMFR1_EL1 sys_reg(3, 0, 0, 7, 1)
#define SYS_ID_AA64MMFR2_EL1 sys_reg(3, 0, 0, 7, 2)

#define SYS_ZCR_EL1 sys_reg(3, 0, 1, 2, 0)
#define SYS_SMCR_EL1 sys_reg(3, 0, 1, 2, 6)
#define SYS_GMID_EL1 sys_reg(3, 1, 0, 0, 4)
#define SYS_CTR_EL0 sys_reg(3, 3, 0, 0, 1)
#define SYS_DCZID_EL0 sys_reg(3, 3, 0, 0, 7)
#define SYS_CNTFRQ_EL0 sys_reg(3, 3, 14, 0, 0)

static_assert(SYS_ID_AA64PFR0_EL1 == 0x180400 && SYS_CTR_EL0 == 0x1b0020 &&
              SYS_DCZID_EL0 == 0x1b00e0 && SYS_CNTFRQ_EL0 == 0x1be000 &&
              SYS_ZCR_EL1 == 0x181200 && SYS_SMCR_EL1 == 0x1812c0 && SYS_GMID_EL1 == 0x190080);
