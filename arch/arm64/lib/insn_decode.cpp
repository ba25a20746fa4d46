// Taking A64 words apart: branch and ADRP offsets, instruction classes, the
// predicates probes and patching ask, and the bitmask-immediate encoder.

#include <asm/insn.h>
#include <kovra/bug.h>
#include <kovra/printk.h>

namespace {

constexpr aarch64_insn_encoding_class class_map[16] = {
    AARCH64_INSN_CLS_UNKNOWN, AARCH64_INSN_CLS_UNKNOWN, AARCH64_INSN_CLS_SVE,
    AARCH64_INSN_CLS_UNKNOWN, AARCH64_INSN_CLS_LDST,    AARCH64_INSN_CLS_DP_REG,
    AARCH64_INSN_CLS_LDST,    AARCH64_INSN_CLS_DP_FPSIMD, AARCH64_INSN_CLS_DP_IMM,
    AARCH64_INSN_CLS_DP_IMM,  AARCH64_INSN_CLS_BR_SYS,  AARCH64_INSN_CLS_BR_SYS,
    AARCH64_INSN_CLS_LDST,    AARCH64_INSN_CLS_DP_REG,  AARCH64_INSN_CLS_LDST,
    AARCH64_INSN_CLS_DP_FPSIMD,
};

constexpr s32 sign_extend(u64 value, int bits)
{
    return static_cast<s32>(static_cast<s64>(value << (64 - bits)) >> (64 - bits));
}

bool is_cond_or_compare_branch(u32 insn)
{
    return aarch64_insn_is_cbz(insn) || aarch64_insn_is_cbnz(insn) || aarch64_insn_is_bcond(insn);
}

bool is_test_branch(u32 insn)
{
    return aarch64_insn_is_tbz(insn) || aarch64_insn_is_tbnz(insn);
}

// Pointer-authenticated returns and branches to registers.
bool is_pac_branch(u32 insn)
{
    switch (insn & 0xfffffc1f) {
    case 0xd61f081f: // BRAAZ
    case 0xd61f0c1f: // BRABZ
    case 0xd63f081f: // BLRAAZ
    case 0xd63f0c1f: // BLRABZ
        return true;
    }
    switch (insn & 0xfffffc00) {
    case 0xd71f0800: // BRAA
    case 0xd71f0c00: // BRAB
    case 0xd73f0800: // BLRAA
    case 0xd73f0c00: // BLRAB
        return true;
    }
    return insn == 0xd65f0bff /* RETAA */ || insn == 0xd65f0fff /* RETAB */;
}

bool range_of_ones(u64 val)
{
    // A run of ones from bit 0: adding one leaves a single bit.
    const u64 sval = val >> __builtin_ctzll(val);
    return ((sval + 1) & sval) == 0;
}

} // namespace

s32 aarch64_get_branch_offset(u32 insn)
{
    if (aarch64_insn_is_b(insn) || aarch64_insn_is_bl(insn))
        return sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_26, insn) << 2, 28);
    if (is_cond_or_compare_branch(insn))
        return sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_19, insn) << 2, 21);
    if (is_test_branch(insn))
        return sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_14, insn) << 2, 16);
    BUG();
    return 0;
}

u32 aarch64_set_branch_offset(u32 insn, s32 offset)
{
    const u64 imm = static_cast<u64>(static_cast<s64>(offset) >> 2);
    if (aarch64_insn_is_b(insn) || aarch64_insn_is_bl(insn))
        return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_26, insn, imm);
    if (is_cond_or_compare_branch(insn))
        return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, imm);
    if (is_test_branch(insn))
        return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_14, insn, imm);
    BUG();
    return insn;
}

s64 aarch64_insn_adrp_get_offset(u32 insn)
{
    BUG_ON(!aarch64_insn_is_adrp(insn));
    return static_cast<s64>(sign_extend(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_ADR, insn), 21))
           * 4096;
}

u32 aarch64_insn_adrp_set_offset(u32 insn, s64 offset)
{
    BUG_ON(!aarch64_insn_is_adrp(insn));
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, insn, static_cast<u64>(offset >> 12));
}

u32 aarch64_insn_extract_system_reg(u32 insn)
{
    return (insn & 0x1fffe0) >> 5;
}

bool aarch64_insn_is_branch_imm(u32 insn)
{
    return aarch64_insn_is_b(insn) || aarch64_insn_is_bl(insn) || is_test_branch(insn) ||
           is_cond_or_compare_branch(insn);
}

bool aarch64_insn_is_branch(u32 insn)
{
    return aarch64_insn_is_branch_imm(insn) || aarch64_insn_is_br(insn) ||
           aarch64_insn_is_blr(insn) || aarch64_insn_is_ret(insn) || is_pac_branch(insn);
}

bool aarch64_insn_uses_literal(u32 insn)
{
    // LDR (literal) of W or X, LDRSW (literal) and PRFM (literal): bits 29-24
    // 011000 with V (bit 26) clear.
    return (insn & 0x3f000000) == 0x18000000 || aarch64_insn_is_adr(insn) ||
           aarch64_insn_is_adrp(insn);
}

bool aarch64_insn_is_steppable_hint(u32 insn)
{
    if (!aarch64_insn_is_hint(insn))
        return false;
    switch (insn & 0xfe0) {
    case AARCH64_INSN_HINT_NOP:
    case AARCH64_INSN_HINT_XPACLRI:
    case AARCH64_INSN_HINT_PACIA_1716:
    case AARCH64_INSN_HINT_PACIB_1716:
    case AARCH64_INSN_HINT_PACIAZ:
    case AARCH64_INSN_HINT_PACIASP:
    case AARCH64_INSN_HINT_PACIBZ:
    case AARCH64_INSN_HINT_PACIBSP:
    case AARCH64_INSN_HINT_BTI:
    case AARCH64_INSN_HINT_BTIC:
    case AARCH64_INSN_HINT_BTIJ:
    case AARCH64_INSN_HINT_BTIJC:
        return true;
    default:
        return false;
    }
}

aarch64_insn_encoding_class aarch64_get_insn_class(u32 insn)
{
    return class_map[(insn >> 25) & 0xf];
}

bool aarch32_insn_is_wide(u32 insn)
{
    return insn >= 0xe800;
}

u32 aarch32_insn_extract_reg_num(u32 insn, int offset)
{
    return (insn >> offset) & 0xf;
}

u32 aarch32_insn_mcr_extract_opc2(u32 insn)
{
    return (insn >> 5) & 0x7;
}

u32 aarch32_insn_mcr_extract_crm(u32 insn)
{
    return insn & 0xf;
}

u32 aarch64_insn_gen_logical_immediate(aarch64_insn_logic_type type, aarch64_insn_variant variant,
                                       u32 Rn, u32 Rd, u64 imm)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_LOGIC_AND:
        insn = 0x12000000;
        break;
    case AARCH64_INSN_LOGIC_ORR:
        insn = 0x32000000;
        break;
    case AARCH64_INSN_LOGIC_EOR:
        insn = 0x52000000;
        break;
    case AARCH64_INSN_LOGIC_AND_SETFLAGS:
        insn = 0x72000000;
        break;
    default:
        pr_err("%s: unknown logical encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }

    unsigned esz;
    switch (variant) {
    case AARCH64_INSN_VARIANT_64BIT:
        insn |= 1u << 31;
        esz = 64;
        if (imm == 0 || imm == ~0ULL)
            return AARCH64_BREAK_FAULT;
        break;
    case AARCH64_INSN_VARIANT_32BIT:
        esz = 32;
        if (imm == 0 || imm >= 0xffffffffULL)
            return AARCH64_BREAK_FAULT;
        break;
    default:
        pr_err("%s: unknown variant encoding %d\n", __func__, variant);
        return AARCH64_BREAK_FAULT;
    }

    // The smallest element that repeats to make the value.
    unsigned size = esz;
    for (unsigned half = esz / 2; half >= 2; half /= 2) {
        const u64 mask = (1ULL << half) - 1;
        if ((imm & mask) != ((imm >> half) & mask))
            break;
        size = half;
    }
    const u64 mask = size == 64 ? ~0ULL : (1ULL << size) - 1;
    imm &= mask;

    const unsigned ones = static_cast<unsigned>(__builtin_popcountll(imm));
    unsigned ror;
    if (range_of_ones(imm)) {
        ror = (size - static_cast<unsigned>(__builtin_ctzll(imm))) & (size - 1);
    } else {
        // The ones wrap around the element: its zeros must be one run.
        imm |= ~mask;
        if (!range_of_ones(~imm))
            return AARCH64_BREAK_FAULT;
        const unsigned lz = static_cast<unsigned>(__builtin_clzll(~imm));
        ror = (size + lz - 64) & (size - 1);
    }

    const unsigned log2_size = static_cast<unsigned>(__builtin_ctz(size));
    const u32 imms = ((ones - 1) | (0xfu << (log2_size + 1))) & 0x3f;
    insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_N, insn, size == 64 ? 1 : 0);
    insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_R, insn, ror);
    insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_S, insn, imms);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, Rn);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, Rd);
}
