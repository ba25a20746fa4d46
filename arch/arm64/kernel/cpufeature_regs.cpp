// The field layout of every sanitised ID register: which fields exist, how
// two CPUs' values combine, and which of them EL0 may see.

#include "cpufeature_internal.h"

#include <asm/sysreg.h>

namespace {

enum : unsigned { VIS = 1, NS = 2, SGN = 4 };
constexpr ftr_type L = FTR_LOWER_SAFE, E = FTR_EXACT, H = FTR_HIGHER_SAFE,
                   Z = FTR_HIGHER_OR_ZERO_SAFE;

constexpr id_field_desc ftr(u8 shift, unsigned flags = 0, ftr_type type = L, s64 safe = 0,
                            u8 width = 4)
{
    return {.sign = (flags & SGN) != 0, .visible = (flags & VIS) != 0,
            .strict = (flags & NS) == 0, .type = type, .shift = shift, .width = width,
            .safe_val = safe};
}

constexpr id_field_desc END = {};

// Eight 4-bit fields, [31:28] down to [3:0], all hidden, strict, lower-safe.
#define EIGHT_FIELDS ftr(28), ftr(24), ftr(20), ftr(16), ftr(12), ftr(8), ftr(4), ftr(0)

constexpr id_field_desc ftr_id_pfr0[] = {ftr(24), ftr(16, NS), ftr(12), ftr(8), ftr(4), ftr(0), END};
constexpr id_field_desc ftr_generic_32bits[] = {EIGHT_FIELDS, END};
constexpr id_field_desc ftr_id_dfr0[] = {ftr(24, SGN | NS, E), ftr(20), ftr(16), ftr(12),
                                         ftr(8), ftr(4), ftr(0), END};
constexpr id_field_desc ftr_id_mmfr0[] = {ftr(28, SGN, L, 15), ftr(24), ftr(20, NS), ftr(16),
                                          ftr(12), ftr(8, SGN, L, 15), ftr(4), ftr(0), END};
constexpr id_field_desc ftr_id_isar0[] = {ftr(24), ftr(20), ftr(16), ftr(12), ftr(8), ftr(4),
                                          ftr(0), END};
constexpr id_field_desc ftr_id_isar5[] = {ftr(24), ftr(16, VIS), ftr(12, VIS), ftr(8, VIS),
                                          ftr(4, VIS), ftr(0), END};
constexpr id_field_desc ftr_id_mmfr4[] = {ftr(28), ftr(24), ftr(20), ftr(16), ftr(12), ftr(8),
                                          ftr(4), ftr(0, 0, H), END};
constexpr id_field_desc ftr_mvfr0[] = {ftr(28), ftr(24), ftr(20), ftr(16), ftr(12),
                                       ftr(8, VIS), ftr(4), ftr(0), END};
constexpr id_field_desc ftr_mvfr1[] = {ftr(28, VIS), ftr(24), ftr(20), ftr(16, VIS),
                                       ftr(12, VIS), ftr(8, VIS), ftr(4), ftr(0), END};
constexpr id_field_desc ftr_mvfr2[] = {ftr(4), ftr(0), END};
constexpr id_field_desc ftr_id_pfr2[] = {ftr(4, NS), ftr(0, NS), END};
constexpr id_field_desc ftr_id_dfr1[] = {ftr(0, SGN), END};
constexpr id_field_desc ftr_single32[] = {ftr(0), END};

constexpr id_field_desc ftr_id_aa64pfr0[] = {
    ftr(60, NS), ftr(56, NS), ftr(48, VIS), ftr(44, NS), ftr(40), ftr(36, NS), ftr(32, VIS),
    ftr(28), ftr(24), ftr(20, SGN | VIS, L, 15), ftr(16, SGN | VIS, L, 15), ftr(12, NS),
    ftr(8, NS), ftr(4, NS, L, 1), ftr(0, NS, L, 1), END};
constexpr id_field_desc ftr_id_aa64pfr1[] = {ftr(24), ftr(16), ftr(12), ftr(8),
                                             ftr(4, VIS | NS), ftr(0, VIS), END};
constexpr id_field_desc ftr_id_aa64zfr0[] = {
    ftr(56, VIS), ftr(52, VIS), ftr(44, VIS), ftr(40, VIS), ftr(32, VIS),
    ftr(20, VIS), ftr(16, VIS), ftr(4, VIS), ftr(0, VIS), END};
constexpr id_field_desc ftr_id_aa64smfr0[] = {
    ftr(63, 0, E, 0, 1), ftr(52, 0, E), ftr(48, 0, E, 0, 1), ftr(36, 0, E),
    ftr(35, 0, E, 0, 1), ftr(34, 0, E, 0, 1), ftr(32, 0, E, 0, 1), END};
constexpr id_field_desc ftr_id_aa64dfr0[] = {ftr(36, SGN), ftr(32, NS), ftr(28), ftr(20),
                                             ftr(12), ftr(8, SGN | NS, E), ftr(0, 0, E, 6), END};
constexpr id_field_desc ftr_id_aa64isar0[] = {
    ftr(60, VIS), ftr(56), ftr(52, VIS), ftr(48, VIS), ftr(44, VIS), ftr(40, VIS),
    ftr(36, VIS), ftr(32, VIS), ftr(28, VIS), ftr(20, VIS), ftr(16, VIS), ftr(12, VIS),
    ftr(8, VIS), ftr(4, VIS), END};
constexpr id_field_desc ftr_id_aa64isar1[] = {
    ftr(52, VIS), ftr(48, VIS), ftr(44, VIS), ftr(40), ftr(36, VIS), ftr(32, VIS),
    ftr(28, VIS), ftr(24, VIS), ftr(20, VIS), ftr(16, VIS), ftr(12, VIS), ftr(8, VIS, E),
    ftr(4, VIS, E), ftr(0, VIS), END};
constexpr id_field_desc ftr_id_aa64isar2[] = {ftr(28), ftr(20), ftr(12, VIS, E), ftr(8, VIS),
                                              ftr(4, VIS | NS), ftr(0, VIS | NS), END};
constexpr id_field_desc ftr_id_aa64mmfr0[] = {
    ftr(60, VIS), ftr(56), ftr(44), ftr(40, NS, E, 1), ftr(36, NS, E, 1), ftr(32, NS, E, 1),
    ftr(28, SGN | NS, L, 15), ftr(24, SGN | NS, L, 15), ftr(20, NS), ftr(16), ftr(12, NS),
    ftr(8), ftr(4), ftr(0, NS), END};
constexpr id_field_desc ftr_id_aa64mmfr1[] = {
    ftr(60), ftr(52, NS), ftr(44, VIS), ftr(36), ftr(32), ftr(28), ftr(24, 0, H),
    ftr(20), ftr(16), ftr(12), ftr(8), ftr(4), ftr(0), END};
constexpr id_field_desc ftr_id_aa64mmfr2[] = {
    ftr(60, NS), ftr(56), ftr(52), ftr(48), ftr(40), ftr(36), ftr(32, VIS), ftr(28), ftr(24),
    ftr(20), ftr(16), ftr(12, NS), ftr(8), ftr(4), ftr(0), END};
constexpr id_field_desc ftr_zcr[] = {ftr(0, NS), END};
constexpr id_field_desc ftr_gmid[] = {ftr(0), END};
constexpr id_field_desc ftr_ctr[] = {
    ftr(31, VIS, E, 1, 1), ftr(29, VIS, L, 1, 1), ftr(28, VIS, L, 1, 1), ftr(24, VIS, Z),
    ftr(20, VIS, Z), ftr(16, VIS, L, 1), ftr(14, VIS | NS, E, 2, 2), ftr(0, VIS), END};
constexpr id_field_desc ftr_dczid[] = {ftr(4, VIS, E, 1, 1), ftr(0, VIS), END};
constexpr id_field_desc ftr_single32_exact[] = {ftr(0, 0, E, 0, 32), END};
constexpr id_field_desc ftr_raz[] = {END};

#undef EIGHT_FIELDS

id_reg_override no_override;

} // namespace

id_reg_override id_aa64mmfr1_override, id_aa64pfr0_override, id_aa64pfr1_override,
    id_aa64zfr0_override, id_aa64smfr0_override, id_aa64isar1_override, id_aa64isar2_override;

#define REG(id, bits, ovr) {id, {#id, 0, 0, 0, 0, &(ovr), bits}}
#define REG0(id, bits) {id, {#id, 0, 0, 0, 0, &no_override, bits}}

constinit id_reg_entry arm64_ftr_regs[] = {
    REG0(SYS_ID_PFR0_EL1, ftr_id_pfr0),
    REG0(SYS_ID_PFR1_EL1, ftr_generic_32bits),
    REG0(SYS_ID_DFR0_EL1, ftr_id_dfr0),
    REG0(SYS_ID_MMFR0_EL1, ftr_id_mmfr0),
    REG0(SYS_ID_MMFR1_EL1, ftr_generic_32bits),
    REG0(SYS_ID_MMFR2_EL1, ftr_generic_32bits),
    REG0(SYS_ID_MMFR3_EL1, ftr_generic_32bits),
    REG0(SYS_ID_ISAR0_EL1, ftr_id_isar0),
    REG0(SYS_ID_ISAR1_EL1, ftr_generic_32bits),
    REG0(SYS_ID_ISAR2_EL1, ftr_generic_32bits),
    REG0(SYS_ID_ISAR3_EL1, ftr_generic_32bits),
    REG0(SYS_ID_ISAR4_EL1, ftr_generic_32bits),
    REG0(SYS_ID_ISAR5_EL1, ftr_id_isar5),
    REG0(SYS_ID_MMFR4_EL1, ftr_id_mmfr4),
    REG0(SYS_ID_ISAR6_EL1, ftr_id_isar0),
    REG0(SYS_MVFR0_EL1, ftr_mvfr0),
    REG0(SYS_MVFR1_EL1, ftr_mvfr1),
    REG0(SYS_MVFR2_EL1, ftr_mvfr2),
    REG0(SYS_ID_PFR2_EL1, ftr_id_pfr2),
    REG0(SYS_ID_DFR1_EL1, ftr_id_dfr1),
    REG0(SYS_ID_MMFR5_EL1, ftr_single32),
    REG(SYS_ID_AA64PFR0_EL1, ftr_id_aa64pfr0, id_aa64pfr0_override),
    REG(SYS_ID_AA64PFR1_EL1, ftr_id_aa64pfr1, id_aa64pfr1_override),
    REG(SYS_ID_AA64ZFR0_EL1, ftr_id_aa64zfr0, id_aa64zfr0_override),
    REG(SYS_ID_AA64SMFR0_EL1, ftr_id_aa64smfr0, id_aa64smfr0_override),
    REG0(SYS_ID_AA64DFR0_EL1, ftr_id_aa64dfr0),
    REG0(SYS_ID_AA64DFR1_EL1, ftr_raz),
    REG0(SYS_ID_AA64ISAR0_EL1, ftr_id_aa64isar0),
    REG(SYS_ID_AA64ISAR1_EL1, ftr_id_aa64isar1, id_aa64isar1_override),
    REG(SYS_ID_AA64ISAR2_EL1, ftr_id_aa64isar2, id_aa64isar2_override),
    REG0(SYS_ID_AA64MMFR0_EL1, ftr_id_aa64mmfr0),
    REG(SYS_ID_AA64MMFR1_EL1, ftr_id_aa64mmfr1, id_aa64mmfr1_override),
    REG0(SYS_ID_AA64MMFR2_EL1, ftr_id_aa64mmfr2),
    REG0(SYS_ZCR_EL1, ftr_zcr),
    REG0(SYS_SMCR_EL1, ftr_zcr),
    REG0(SYS_GMID_EL1, ftr_gmid),
    REG0(SYS_CTR_EL0, ftr_ctr),
    REG0(SYS_DCZID_EL0, ftr_dczid),
    REG0(SYS_CNTFRQ_EL0, ftr_single32_exact),
};

#undef REG0
#undef REG

const size_t arm64_ftr_regs_count = sizeof(arm64_ftr_regs) / sizeof(arm64_ftr_regs[0]);
static_assert(sizeof(arm64_ftr_regs) / sizeof(arm64_ftr_regs[0]) == 39);
