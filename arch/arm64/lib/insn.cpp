// A64 instruction generators: each checks its operands, prints one error
// line naming itself when they do not fit, and returns AARCH64_BREAK_FAULT.

#include <asm/insn.h>
#include <kovra/printk.h>

namespace {

constexpr u32 SF_BIT = 1u << 31;
constexpr u32 N_BIT = 1u << 22;

constexpr int SZ_1M = 1 << 20, SZ_128M = 1 << 27;

u32 variant_bits(aarch64_insn_variant variant, u32 insn, u32 bits64)
{
    return variant == AARCH64_INSN_VARIANT_64BIT ? insn | bits64 : insn;
}

bool valid_variant(aarch64_insn_variant variant, const char *fn)
{
    if (variant == AARCH64_INSN_VARIANT_32BIT || variant == AARCH64_INSN_VARIANT_64BIT)
        return true;
    pr_err("%s: unknown variant encoding %d\n", fn, variant);
    return false;
}

u32 encode_size(aarch64_insn_size_type size, u32 insn)
{
    if (insn == AARCH64_BREAK_FAULT)
        return insn;
    return (insn & ~(3u << 30)) | (static_cast<u32>(size) << 30);
}

// The byte offset of a PC-relative branch or literal, when both ends are
// word aligned and the distance is within [-range, range).
bool branch_offset(unsigned long pc, unsigned long addr, long range, long *offset, const char *fn)
{
    if ((pc & 3) || (addr & 3)) {
        pr_err("%s: A64 instructions must be word aligned\n", fn);
        return false;
    }
    *offset = static_cast<long>(addr) - static_cast<long>(pc);
    if (*offset < -range || *offset >= range) {
        pr_err("%s: offset out of range\n", fn);
        return false;
    }
    return true;
}

struct imm_field {
    u32 shift, width;
};

// Indexed by aarch64_insn_imm_type; ADR's split field is handled apart.
constexpr imm_field imm_fields[] = {
    {0, 0}, {0, 26}, {5, 19}, {5, 16}, {5, 14}, {10, 12}, {12, 9}, {15, 7}, {10, 6}, {10, 6},
    {16, 6}, {22, 1},
};
static_assert(sizeof(imm_fields) / sizeof(imm_fields[0]) == AARCH64_INSN_IMM_MAX);

constexpr u32 ADR_IMMLO_SHIFT = 29, ADR_IMMHI_SHIFT = 5, ADR_IMMLO_MASK = 3,
              ADR_IMMHI_MASK = 0x7ffff;

constexpr u32 reg_shifts[] = {0, 5, 10, 16, 0, 10, 16};

u32 enc_reg(aarch64_insn_register_type t, u32 insn, u32 reg)
{
    return aarch64_insn_encode_register(t, insn, reg);
}

u32 enc_imm(aarch64_insn_imm_type t, u32 insn, u64 imm)
{
    return aarch64_insn_encode_immediate(t, insn, imm);
}

constexpr u32 mb_crm[] = {15, 14, 13, 11, 10, 9, 7, 6, 5};

u32 gen_barrier(u32 base, aarch64_insn_mb_type type, const char *fn)
{
    if (static_cast<unsigned>(type) >= sizeof(mb_crm) / sizeof(mb_crm[0])) {
        pr_err("%s: unknown barrier type %d\n", fn, type);
        return AARCH64_BREAK_FAULT;
    }
    return base | (mb_crm[type] << 8);
}

} // namespace

u32 aarch64_insn_encode_register(aarch64_insn_register_type type, u32 insn, u32 reg)
{
    if (insn == AARCH64_BREAK_FAULT)
        return AARCH64_BREAK_FAULT;
    if (reg > 31) {
        pr_err("%s: unknown register encoding %d\n", __func__, reg);
        return AARCH64_BREAK_FAULT;
    }
    if (static_cast<unsigned>(type) > AARCH64_INSN_REGTYPE_RS) {
        pr_err("%s: unknown register type encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    const u32 shift = reg_shifts[type];
    return (insn & ~(0x1fu << shift)) | (reg << shift);
}

u32 aarch64_insn_encode_immediate(aarch64_insn_imm_type type, u32 insn, u64 imm)
{
    if (insn == AARCH64_BREAK_FAULT)
        return AARCH64_BREAK_FAULT;
    if (static_cast<unsigned>(type) >= AARCH64_INSN_IMM_MAX) {
        pr_err("%s: unknown immediate encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (type == AARCH64_INSN_IMM_ADR) {
        const u32 lo = static_cast<u32>(imm) & ADR_IMMLO_MASK;
        const u32 hi = static_cast<u32>(imm >> 2) & ADR_IMMHI_MASK;
        insn &= ~((ADR_IMMLO_MASK << ADR_IMMLO_SHIFT) | (ADR_IMMHI_MASK << ADR_IMMHI_SHIFT));
        return insn | (lo << ADR_IMMLO_SHIFT) | (hi << ADR_IMMHI_SHIFT);
    }
    const imm_field f = imm_fields[type];
    const u32 mask = (1u << f.width) - 1;
    return (insn & ~(mask << f.shift)) | ((static_cast<u32>(imm) & mask) << f.shift);
}

u32 aarch64_insn_decode_register(aarch64_insn_register_type type, u32 insn)
{
    if (static_cast<unsigned>(type) > AARCH64_INSN_REGTYPE_RA) {
        pr_err("%s: unknown register type encoding %d\n", __func__, type);
        return 0;
    }
    return (insn >> reg_shifts[type]) & 0x1f;
}

u64 aarch64_insn_decode_immediate(aarch64_insn_imm_type type, u32 insn)
{
    if (static_cast<unsigned>(type) >= AARCH64_INSN_IMM_MAX) {
        pr_err("%s: unknown immediate encoding %d\n", __func__, type);
        return 0;
    }
    if (type == AARCH64_INSN_IMM_ADR)
        return (((insn >> ADR_IMMHI_SHIFT) & ADR_IMMHI_MASK) << 2) |
               ((insn >> ADR_IMMLO_SHIFT) & ADR_IMMLO_MASK);
    const imm_field f = imm_fields[type];
    return (insn >> f.shift) & ((1u << f.width) - 1);
}

u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr, aarch64_insn_branch_type type)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_BRANCH_NOLINK:
        insn = 0x14000000;
        break;
    case AARCH64_INSN_BRANCH_LINK:
        insn = 0x94000000;
        break;
    default:
        pr_err("%s: unknown branch encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    long offset;
    if (!branch_offset(pc, addr, SZ_128M, &offset, __func__))
        return AARCH64_BREAK_FAULT;
    return enc_imm(AARCH64_INSN_IMM_26, insn, static_cast<u64>(offset >> 2));
}

u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr, u32 reg,
                                     aarch64_insn_variant variant, aarch64_insn_branch_type type)
{
    long offset;
    if (!branch_offset(pc, addr, SZ_1M, &offset, __func__))
        return AARCH64_BREAK_FAULT;
    u32 insn;
    switch (type) {
    case AARCH64_INSN_BRANCH_COMP_ZERO:
        insn = 0x34000000;
        break;
    case AARCH64_INSN_BRANCH_COMP_NONZERO:
        insn = 0x35000000;
        break;
    default:
        pr_err("%s: unknown branch encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    insn = variant_bits(variant, insn, SF_BIT);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT, insn, reg);
    return enc_imm(AARCH64_INSN_IMM_19, insn, static_cast<u64>(offset >> 2));
}

u32 aarch64_insn_gen_cond_branch_imm(unsigned long pc, unsigned long addr,
                                     aarch64_insn_condition cond)
{
    long offset;
    if (!branch_offset(pc, addr, SZ_1M, &offset, __func__))
        return AARCH64_BREAK_FAULT;
    if (static_cast<unsigned>(cond) > AARCH64_INSN_COND_AL) {
        pr_err("%s: unknown condition encoding %d\n", __func__, cond);
        return AARCH64_BREAK_FAULT;
    }
    return enc_imm(AARCH64_INSN_IMM_19, 0x54000000u | cond, static_cast<u64>(offset >> 2));
}

u32 aarch64_insn_gen_hint(u32 op)
{
    return 0xd503201fu | op;
}

u32 aarch64_insn_gen_nop()
{
    return aarch64_insn_gen_hint(AARCH64_INSN_HINT_NOP);
}

u32 aarch64_insn_gen_branch_reg(u32 reg, aarch64_insn_branch_type type)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_BRANCH_NOLINK:
        insn = 0xd61f0000;
        break;
    case AARCH64_INSN_BRANCH_LINK:
        insn = 0xd63f0000;
        break;
    case AARCH64_INSN_BRANCH_RETURN:
        insn = 0xd65f0000;
        break;
    default:
        pr_err("%s: unknown branch encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    return enc_reg(AARCH64_INSN_REGTYPE_RN, insn, reg);
}

u32 aarch64_insn_gen_load_store_reg(u32 reg, u32 base, u32 offset, aarch64_insn_size_type size,
                                    aarch64_insn_ldst_type type)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_LDST_LOAD_REG_OFFSET:
        insn = 0x38606800;
        break;
    case AARCH64_INSN_LDST_STORE_REG_OFFSET:
        insn = 0x38206800;
        break;
    default:
        pr_err("%s: unknown load/store encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (static_cast<unsigned>(size) > AARCH64_INSN_SIZE_64) {
        pr_err("%s: unknown size encoding %d\n", __func__, size);
        return AARCH64_BREAK_FAULT;
    }
    insn = encode_size(size, insn);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT, insn, reg);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
    return enc_reg(AARCH64_INSN_REGTYPE_RM, insn, offset);
}

u32 aarch64_insn_gen_load_store_imm(u32 reg, u32 base, unsigned int imm,
                                    aarch64_insn_size_type size, aarch64_insn_ldst_type type)
{
    if (static_cast<unsigned>(size) > AARCH64_INSN_SIZE_64) {
        pr_err("%s: unknown size encoding %d\n", __func__, size);
        return AARCH64_BREAK_FAULT;
    }
    const unsigned shift = size;
    if ((imm & ((1u << shift) - 1)) || imm >= (4096u << shift)) {
        pr_err("%s: invalid imm: %d\n", __func__, imm);
        return AARCH64_BREAK_FAULT;
    }
    u32 insn;
    switch (type) {
    case AARCH64_INSN_LDST_LOAD_IMM_OFFSET:
        insn = 0x39400000;
        break;
    case AARCH64_INSN_LDST_STORE_IMM_OFFSET:
        insn = 0x39000000;
        break;
    default:
        pr_err("%s: unknown load/store encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn = encode_size(size, insn);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT, insn, reg);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
    return enc_imm(AARCH64_INSN_IMM_12, insn, imm >> shift);
}

u32 aarch64_insn_gen_load_literal(unsigned long pc, unsigned long addr, u32 reg, bool is64bit)
{
    long offset;
    if (!branch_offset(pc, addr, SZ_1M, &offset, __func__))
        return AARCH64_BREAK_FAULT;
    const u32 insn = is64bit ? 0x58000000 : 0x18000000;
    return enc_imm(AARCH64_INSN_IMM_19, enc_reg(AARCH64_INSN_REGTYPE_RT, insn, reg),
                   static_cast<u64>(offset >> 2));
}

u32 aarch64_insn_gen_load_store_pair(u32 reg1, u32 reg2, u32 base, int offset,
                                     aarch64_insn_variant variant, aarch64_insn_ldst_type type)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX:
        insn = 0x29c00000;
        break;
    case AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX:
        insn = 0x29800000;
        break;
    case AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX:
        insn = 0x28c00000;
        break;
    case AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX:
        insn = 0x28800000;
        break;
    default:
        pr_err("%s: unknown load/store encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    int shift;
    switch (variant) {
    case AARCH64_INSN_VARIANT_32BIT:
        if ((offset & 3) || offset < -256 || offset > 252) {
            pr_err("%s: offset must be multiples of 4 in the range of [-256, 252] %d\n", __func__,
                   offset);
            return AARCH64_BREAK_FAULT;
        }
        shift = 2;
        break;
    case AARCH64_INSN_VARIANT_64BIT:
        if ((offset & 7) || offset < -512 || offset > 504) {
            pr_err("%s: offset must be multiples of 8 in the range of [-512, 504] %d\n", __func__,
                   offset);
            return AARCH64_BREAK_FAULT;
        }
        shift = 3;
        insn |= SF_BIT;
        break;
    default:
        pr_err("%s: unknown variant encoding %d\n", __func__, variant);
        return AARCH64_BREAK_FAULT;
    }
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT, insn, reg1);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT2, insn, reg2);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
    return enc_imm(AARCH64_INSN_IMM_7, insn, static_cast<u64>(offset >> shift));
}

u32 aarch64_insn_gen_load_store_ex(u32 reg, u32 base, u32 state, aarch64_insn_size_type size,
                                   aarch64_insn_ldst_type type)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_LDST_LOAD_EX:
        insn = 0x085f7c00;
        break;
    case AARCH64_INSN_LDST_LOAD_ACQ_EX:
        insn = 0x085ffc00;
        break;
    case AARCH64_INSN_LDST_STORE_EX:
        insn = 0x08007c00;
        break;
    case AARCH64_INSN_LDST_STORE_REL_EX:
        insn = 0x0800fc00;
        break;
    default:
        pr_err("%s: unknown load/store exclusive encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (static_cast<unsigned>(size) > AARCH64_INSN_SIZE_64) {
        pr_err("%s: unknown size encoding %d\n", __func__, size);
        return AARCH64_BREAK_FAULT;
    }
    insn = encode_size(size, insn);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT, insn, reg);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT2, insn, AARCH64_INSN_REG_ZR);
    return enc_reg(AARCH64_INSN_REGTYPE_RS, insn, state);
}

namespace {

bool atomic_size(aarch64_insn_size_type size, const char *fn)
{
    if (size == AARCH64_INSN_SIZE_32 || size == AARCH64_INSN_SIZE_64)
        return true;
    pr_err("%s: unimplemented size encoding %d\n", fn, size);
    return false;
}

} // namespace

// The acquire/release bits (which differ between the atomic families), the
// size and the three registers shared by the atomic memory instructions.
static u32 enc_ordered_atomic(u32 insn, aarch64_insn_mem_order_type order, u32 acq_bit, u32 rel_bit,
                              aarch64_insn_size_type size, u32 result, u32 address, u32 value,
                              const char *fn)
{
    switch (order) {
    case AARCH64_INSN_MEM_ORDER_NONE:
        break;
    case AARCH64_INSN_MEM_ORDER_ACQ:
        insn |= acq_bit;
        break;
    case AARCH64_INSN_MEM_ORDER_REL:
        insn |= rel_bit;
        break;
    case AARCH64_INSN_MEM_ORDER_ACQREL:
        insn |= acq_bit | rel_bit;
        break;
    default:
        pr_err("%s: unknown mem order %d\n", fn, order);
        return AARCH64_BREAK_FAULT;
    }
    insn = encode_size(size, insn);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RT, insn, result);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, address);
    return enc_reg(AARCH64_INSN_REGTYPE_RS, insn, value);
}

u32 aarch64_insn_gen_atomic_ld_op(u32 result, u32 address, u32 value, aarch64_insn_size_type size,
                                  aarch64_insn_mem_atomic_op op, aarch64_insn_mem_order_type order)
{
    u32 insn;
    switch (op) {
    case AARCH64_INSN_MEM_ATOMIC_ADD:
        insn = 0x38200000;
        break;
    case AARCH64_INSN_MEM_ATOMIC_CLR:
        insn = 0x38201000;
        break;
    case AARCH64_INSN_MEM_ATOMIC_EOR:
        insn = 0x38202000;
        break;
    case AARCH64_INSN_MEM_ATOMIC_SET:
        insn = 0x38203000;
        break;
    case AARCH64_INSN_MEM_ATOMIC_SWP:
        insn = 0x38208000;
        break;
    default:
        pr_err("%s: unimplemented mem atomic op %d\n", __func__, op);
        return AARCH64_BREAK_FAULT;
    }
    if (!atomic_size(size, __func__))
        return AARCH64_BREAK_FAULT;
    return enc_ordered_atomic(insn, order, 1u << 23, 1u << 22, size, result, address, value, __func__);
}

u32 aarch64_insn_gen_cas(u32 result, u32 address, u32 value, aarch64_insn_size_type size,
                         aarch64_insn_mem_order_type order)
{
    if (!atomic_size(size, __func__))
        return AARCH64_BREAK_FAULT;
    u32 insn = 0x08a07c00;
    return enc_ordered_atomic(insn, order, 1u << 22, 1u << 15, size, result, address, value, __func__);
}

u32 aarch64_insn_gen_prefetch(u32 base, aarch64_insn_prfm_type type,
                              aarch64_insn_prfm_target target, aarch64_insn_prfm_policy policy)
{
    if (static_cast<unsigned>(type) > AARCH64_INSN_PRFM_TYPE_PST) {
        pr_err("%s: unknown prfm type encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (static_cast<unsigned>(target) > AARCH64_INSN_PRFM_TARGET_L3) {
        pr_err("%s: unknown prfm target encoding %d\n", __func__, target);
        return AARCH64_BREAK_FAULT;
    }
    if (static_cast<unsigned>(policy) > AARCH64_INSN_PRFM_POLICY_STRM) {
        pr_err("%s: unknown prfm policy encoding %d\n", __func__, policy);
        return AARCH64_BREAK_FAULT;
    }
    const u32 prfop = (static_cast<u32>(type) << 3) | (static_cast<u32>(target) << 1) | policy;
    u32 insn = enc_reg(AARCH64_INSN_REGTYPE_RT, 0xf9800000, prfop);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, base);
    return enc_imm(AARCH64_INSN_IMM_12, insn, 0);
}

u32 aarch64_insn_gen_add_sub_imm(u32 dst, u32 src, int imm, aarch64_insn_variant variant,
                                 aarch64_insn_adsb_type type)
{
    constexpr u32 bases[] = {0x11000000, 0x51000000, 0x31000000, 0x71000000};
    if (static_cast<unsigned>(type) > AARCH64_INSN_ADSB_SUB_SETFLAGS) {
        pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    u32 insn = variant_bits(variant, bases[type], SF_BIT);
    // A 12-bit value, or one shifted left by 12.
    if (imm >= 0 && imm < 0x1000) {
        // fits as is
    } else if (imm >= 0 && imm < (1 << 24) && (imm & 0xfff) == 0) {
        insn |= 1u << 22;
        imm >>= 12;
    } else {
        pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
        return AARCH64_BREAK_FAULT;
    }
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
    return enc_imm(AARCH64_INSN_IMM_12, insn, static_cast<u64>(imm));
}

u32 aarch64_insn_gen_move_reg(u32 dst, u32 src, aarch64_insn_variant variant)
{
    return aarch64_insn_gen_add_sub_imm(dst, src, 0, variant, AARCH64_INSN_ADSB_ADD);
}

namespace {

// immr/imms-style fields limited by the register width; 64-bit forms set N.
bool field_fits(int value, aarch64_insn_variant variant)
{
    const int limit = variant == AARCH64_INSN_VARIANT_64BIT ? 64 : 32;
    return value >= 0 && value < limit;
}

} // namespace

u32 aarch64_insn_gen_bitfield(u32 dst, u32 src, int immr, int imms, aarch64_insn_variant variant,
                              aarch64_insn_bitfield_type type)
{
    constexpr u32 bases[] = {0x33000000, 0x53000000, 0x13000000};
    if (static_cast<unsigned>(type) > AARCH64_INSN_BITFIELD_MOVE_SIGNED) {
        pr_err("%s: unknown bitfield encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    if (!field_fits(immr, variant)) {
        pr_err("%s: invalid immr encoding %d\n", __func__, immr);
        return AARCH64_BREAK_FAULT;
    }
    if (!field_fits(imms, variant)) {
        pr_err("%s: invalid imms encoding %d\n", __func__, imms);
        return AARCH64_BREAK_FAULT;
    }
    u32 insn = variant_bits(variant, bases[type], SF_BIT | N_BIT);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
    insn = enc_imm(AARCH64_INSN_IMM_R, insn, static_cast<u64>(immr));
    return enc_imm(AARCH64_INSN_IMM_S, insn, static_cast<u64>(imms));
}

u32 aarch64_insn_gen_movewide(u32 dst, int imm, int shift, aarch64_insn_variant variant,
                              aarch64_insn_movewide_type type)
{
    constexpr u32 bases[] = {0x52800000, 0x72800000, 0x12800000};
    if (static_cast<unsigned>(type) > AARCH64_INSN_MOVEWIDE_INVERSE) {
        pr_err("%s: unknown movewide encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (imm & ~0xffff) {
        pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    const int max_shift = variant == AARCH64_INSN_VARIANT_64BIT ? 48 : 16;
    if (shift < 0 || shift > max_shift || (shift & 15)) {
        pr_err("%s: invalid shift encoding %d\n", __func__, shift);
        return AARCH64_BREAK_FAULT;
    }
    u32 insn = variant_bits(variant, bases[type], SF_BIT);
    insn |= static_cast<u32>(shift / 16) << 21;
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    return enc_imm(AARCH64_INSN_IMM_16, insn, static_cast<u64>(imm));
}

u32 aarch64_insn_gen_add_sub_shifted_reg(u32 dst, u32 src, u32 reg, int shift,
                                         aarch64_insn_variant variant, aarch64_insn_adsb_type type)
{
    constexpr u32 bases[] = {0x0b000000, 0x4b000000, 0x2b000000, 0x6b000000};
    if (static_cast<unsigned>(type) > AARCH64_INSN_ADSB_SUB_SETFLAGS) {
        pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    if (!field_fits(shift, variant)) {
        pr_err("%s: invalid shift encoding %d\n", __func__, shift);
        return AARCH64_BREAK_FAULT;
    }
    u32 insn = variant_bits(variant, bases[type], SF_BIT);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RM, insn, reg);
    return enc_imm(AARCH64_INSN_IMM_6, insn, static_cast<u64>(shift));
}

u32 aarch64_insn_gen_logical_shifted_reg(u32 dst, u32 src, u32 reg, int shift,
                                         aarch64_insn_variant variant, aarch64_insn_logic_type type)
{
    constexpr u32 bases[] = {0x0a000000, 0x0a200000, 0x2a000000, 0x2a200000,
                             0x4a000000, 0x4a200000, 0x6a000000, 0x6a200000};
    if (static_cast<unsigned>(type) > AARCH64_INSN_LOGIC_BIC_SETFLAGS) {
        pr_err("%s: unknown logical encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    if (!field_fits(shift, variant)) {
        pr_err("%s: invalid shift encoding %d\n", __func__, shift);
        return AARCH64_BREAK_FAULT;
    }
    u32 insn = variant_bits(variant, bases[type], SF_BIT);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RM, insn, reg);
    return enc_imm(AARCH64_INSN_IMM_6, insn, static_cast<u64>(shift));
}

u32 aarch64_insn_gen_extr(aarch64_insn_variant variant, u32 Rm, u32 Rn, u32 Rd, u8 lsb)
{
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    if (!field_fits(lsb, variant)) {
        pr_err("%s: invalid imms encoding %d\n", __func__, lsb);
        return AARCH64_BREAK_FAULT;
    }
    u32 insn = variant_bits(variant, 0x13800000, SF_BIT | N_BIT);
    insn = enc_imm(AARCH64_INSN_IMM_S, insn, lsb);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RM, insn, Rm);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, Rn);
    return enc_reg(AARCH64_INSN_REGTYPE_RD, insn, Rd);
}

u32 aarch64_insn_gen_data1(u32 dst, u32 src, aarch64_insn_variant variant,
                           aarch64_insn_data1_type type)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_DATA1_REVERSE_16:
        insn = 0x5ac00400;
        break;
    case AARCH64_INSN_DATA1_REVERSE_32:
        insn = 0x5ac00800;
        break;
    case AARCH64_INSN_DATA1_REVERSE_64:
        if (variant != AARCH64_INSN_VARIANT_64BIT) {
            pr_err("%s: invalid variant for reverse64 %d\n", __func__, variant);
            return AARCH64_BREAK_FAULT;
        }
        insn = 0x5ac00c00;
        break;
    default:
        pr_err("%s: unknown data1 encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    insn = variant_bits(variant, insn, SF_BIT);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    return enc_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
}

u32 aarch64_insn_gen_data2(u32 dst, u32 src, u32 reg, aarch64_insn_variant variant,
                           aarch64_insn_data2_type type)
{
    constexpr u32 bases[] = {0x1ac00800, 0x1ac00c00, 0x1ac02000,
                             0x1ac02400, 0x1ac02800, 0x1ac02c00};
    if (static_cast<unsigned>(type) > AARCH64_INSN_DATA2_RORV) {
        pr_err("%s: unknown data2 encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    u32 insn = variant_bits(variant, bases[type], SF_BIT);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, src);
    return enc_reg(AARCH64_INSN_REGTYPE_RM, insn, reg);
}

u32 aarch64_insn_gen_data3(u32 dst, u32 src, u32 reg1, u32 reg2, aarch64_insn_variant variant,
                           aarch64_insn_data3_type type)
{
    u32 insn;
    switch (type) {
    case AARCH64_INSN_DATA3_MADD:
        insn = 0x1b000000;
        break;
    case AARCH64_INSN_DATA3_MSUB:
        insn = 0x1b008000;
        break;
    default:
        pr_err("%s: unknown data3 encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!valid_variant(variant, __func__))
        return AARCH64_BREAK_FAULT;
    insn = variant_bits(variant, insn, SF_BIT);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RA, insn, src);
    insn = enc_reg(AARCH64_INSN_REGTYPE_RN, insn, reg1);
    return enc_reg(AARCH64_INSN_REGTYPE_RM, insn, reg2);
}

u32 aarch64_insn_gen_adr(unsigned long pc, unsigned long addr, u32 reg, aarch64_insn_adr_type type)
{
    u32 insn;
    long offset;
    switch (type) {
    case AARCH64_INSN_ADR_TYPE_ADR:
        insn = 0x10000000;
        offset = static_cast<long>(addr) - static_cast<long>(pc);
        break;
    case AARCH64_INSN_ADR_TYPE_ADRP:
        insn = 0x90000000;
        offset = (static_cast<long>(addr) - static_cast<long>(pc & ~0xfffUL)) >> 12;
        break;
    default:
        pr_err("%s: unknown adr encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (offset < -SZ_1M || offset >= SZ_1M)
        return AARCH64_BREAK_FAULT;
    insn = enc_reg(AARCH64_INSN_REGTYPE_RD, insn, reg);
    return enc_imm(AARCH64_INSN_IMM_ADR, insn, static_cast<u64>(offset));
}

u32 aarch64_insn_gen_dmb(aarch64_insn_mb_type type)
{
    return gen_barrier(0xd50330bf, type, __func__);
}

u32 aarch64_insn_gen_dsb(aarch64_insn_mb_type type)
{
    return gen_barrier(0xd503309f, type, __func__);
}
