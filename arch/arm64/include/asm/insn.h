// Building and taking apart A64 instruction words for code written at run
// time. Every generator returns a valid word or AARCH64_BREAK_FAULT, and
// every encoder passes AARCH64_BREAK_FAULT through, so a chain of encoders
// fails as a whole when any step fails.
#pragma once

#include <kovra/types.h>

// BRK #0x100: executing it traps into the text-patching report.
#define AARCH64_BREAK_FAULT 0xd4202000u
#define AARCH64_INSN_SIZE 4
// Words checked often enough to name: NOP, and the MOV x9, x30 that opens an
// initialised tracer call site.
#define AARCH64_INSN_NOP 0xd503201fu
#define AARCH64_INSN_MOV_X9_X30 0xaa1e03e9u

enum aarch64_insn_register_type : int {
    AARCH64_INSN_REGTYPE_RT,
    AARCH64_INSN_REGTYPE_RN,
    AARCH64_INSN_REGTYPE_RT2,
    AARCH64_INSN_REGTYPE_RM,
    AARCH64_INSN_REGTYPE_RD,
    AARCH64_INSN_REGTYPE_RA,
    AARCH64_INSN_REGTYPE_RS,
};

enum aarch64_insn_imm_type : int {
    AARCH64_INSN_IMM_ADR,
    AARCH64_INSN_IMM_26,
    AARCH64_INSN_IMM_19,
    AARCH64_INSN_IMM_16,
    AARCH64_INSN_IMM_14,
    AARCH64_INSN_IMM_12,
    AARCH64_INSN_IMM_9,
    AARCH64_INSN_IMM_7,
    AARCH64_INSN_IMM_6,
    AARCH64_INSN_IMM_S,
    AARCH64_INSN_IMM_R,
    AARCH64_INSN_IMM_N,
    AARCH64_INSN_IMM_MAX,
};

// Register numbers; 31 is SP or the zero register as the instruction says.
enum aarch64_insn_register : u32 {
    AARCH64_INSN_REG_0 = 0,
    AARCH64_INSN_REG_FP = 29,
    AARCH64_INSN_REG_LR = 30,
    AARCH64_INSN_REG_ZR = 31,
    AARCH64_INSN_REG_SP = 31,
};

enum aarch64_insn_variant : int { AARCH64_INSN_VARIANT_32BIT, AARCH64_INSN_VARIANT_64BIT };

enum aarch64_insn_size_type : int {
    AARCH64_INSN_SIZE_8,
    AARCH64_INSN_SIZE_16,
    AARCH64_INSN_SIZE_32,
    AARCH64_INSN_SIZE_64,
};

enum aarch64_insn_branch_type : int {
    AARCH64_INSN_BRANCH_NOLINK,
    AARCH64_INSN_BRANCH_LINK,
    AARCH64_INSN_BRANCH_RETURN,
    AARCH64_INSN_BRANCH_COMP_ZERO,
    AARCH64_INSN_BRANCH_COMP_NONZERO,
};

enum aarch64_insn_condition : int {
    AARCH64_INSN_COND_EQ, AARCH64_INSN_COND_NE, AARCH64_INSN_COND_CS, AARCH64_INSN_COND_CC,
    AARCH64_INSN_COND_MI, AARCH64_INSN_COND_PL, AARCH64_INSN_COND_VS, AARCH64_INSN_COND_VC,
    AARCH64_INSN_COND_HI, AARCH64_INSN_COND_LS, AARCH64_INSN_COND_GE, AARCH64_INSN_COND_LT,
    AARCH64_INSN_COND_GT, AARCH64_INSN_COND_LE, AARCH64_INSN_COND_AL,
};

enum aarch64_insn_ldst_type : int {
    AARCH64_INSN_LDST_LOAD_REG_OFFSET,
    AARCH64_INSN_LDST_STORE_REG_OFFSET,
    AARCH64_INSN_LDST_LOAD_IMM_OFFSET,
    AARCH64_INSN_LDST_STORE_IMM_OFFSET,
    AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX,
    AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX,
    AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX,
    AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX,
    AARCH64_INSN_LDST_LOAD_EX,
    AARCH64_INSN_LDST_LOAD_ACQ_EX,
    AARCH64_INSN_LDST_STORE_EX,
    AARCH64_INSN_LDST_STORE_REL_EX,
};

enum aarch64_insn_mem_atomic_op : int {
    AARCH64_INSN_MEM_ATOMIC_ADD,
    AARCH64_INSN_MEM_ATOMIC_CLR,
    AARCH64_INSN_MEM_ATOMIC_EOR,
    AARCH64_INSN_MEM_ATOMIC_SET,
    AARCH64_INSN_MEM_ATOMIC_SWP,
};

enum aarch64_insn_mem_order_type : int {
    AARCH64_INSN_MEM_ORDER_NONE,
    AARCH64_INSN_MEM_ORDER_ACQ,
    AARCH64_INSN_MEM_ORDER_REL,
    AARCH64_INSN_MEM_ORDER_ACQREL,
};

enum aarch64_insn_prfm_type : int { AARCH64_INSN_PRFM_TYPE_PLD, AARCH64_INSN_PRFM_TYPE_PLI, AARCH64_INSN_PRFM_TYPE_PST };
enum aarch64_insn_prfm_target : int { AARCH64_INSN_PRFM_TARGET_L1, AARCH64_INSN_PRFM_TARGET_L2, AARCH64_INSN_PRFM_TARGET_L3 };
enum aarch64_insn_prfm_policy : int { AARCH64_INSN_PRFM_POLICY_KEEP, AARCH64_INSN_PRFM_POLICY_STRM };

enum aarch64_insn_adsb_type : int {
    AARCH64_INSN_ADSB_ADD,
    AARCH64_INSN_ADSB_SUB,
    AARCH64_INSN_ADSB_ADD_SETFLAGS,
    AARCH64_INSN_ADSB_SUB_SETFLAGS,
};

enum aarch64_insn_movewide_type : int {
    AARCH64_INSN_MOVEWIDE_ZERO,
    AARCH64_INSN_MOVEWIDE_KEEP,
    AARCH64_INSN_MOVEWIDE_INVERSE,
};

enum aarch64_insn_bitfield_type : int {
    AARCH64_INSN_BITFIELD_MOVE,
    AARCH64_INSN_BITFIELD_MOVE_UNSIGNED,
    AARCH64_INSN_BITFIELD_MOVE_SIGNED,
};

enum aarch64_insn_data1_type : int {
    AARCH64_INSN_DATA1_REVERSE_16,
    AARCH64_INSN_DATA1_REVERSE_32,
    AARCH64_INSN_DATA1_REVERSE_64,
};

enum aarch64_insn_data2_type : int {
    AARCH64_INSN_DATA2_UDIV,
    AARCH64_INSN_DATA2_SDIV,
    AARCH64_INSN_DATA2_LSLV,
    AARCH64_INSN_DATA2_LSRV,
    AARCH64_INSN_DATA2_ASRV,
    AARCH64_INSN_DATA2_RORV,
};

enum aarch64_insn_data3_type : int { AARCH64_INSN_DATA3_MADD, AARCH64_INSN_DATA3_MSUB };

enum aarch64_insn_logic_type : int {
    AARCH64_INSN_LOGIC_AND,
    AARCH64_INSN_LOGIC_BIC,
    AARCH64_INSN_LOGIC_ORR,
    AARCH64_INSN_LOGIC_ORN,
    AARCH64_INSN_LOGIC_EOR,
    AARCH64_INSN_LOGIC_EON,
    AARCH64_INSN_LOGIC_AND_SETFLAGS,
    AARCH64_INSN_LOGIC_BIC_SETFLAGS,
};

enum aarch64_insn_adr_type : int { AARCH64_INSN_ADR_TYPE_ADRP, AARCH64_INSN_ADR_TYPE_ADR };

enum aarch64_insn_mb_type : int {
    AARCH64_INSN_MB_SY,
    AARCH64_INSN_MB_ST,
    AARCH64_INSN_MB_LD,
    AARCH64_INSN_MB_ISH,
    AARCH64_INSN_MB_ISHST,
    AARCH64_INSN_MB_ISHLD,
    AARCH64_INSN_MB_NSH,
    AARCH64_INSN_MB_NSHST,
    AARCH64_INSN_MB_NSHLD,
};

enum aarch64_insn_encoding_class : int {
    AARCH64_INSN_CLS_UNKNOWN,
    AARCH64_INSN_CLS_SVE,
    AARCH64_INSN_CLS_DP_IMM,
    AARCH64_INSN_CLS_DP_REG,
    AARCH64_INSN_CLS_DP_FPSIMD,
    AARCH64_INSN_CLS_LDST,
    AARCH64_INSN_CLS_BR_SYS,
};

// Hint operands, already shifted into bits 5-11.
#define AARCH64_INSN_HINT_NOP (0x0 << 5)
#define AARCH64_INSN_HINT_XPACLRI (0x07 << 5)
#define AARCH64_INSN_HINT_PACIA_1716 (0x08 << 5)
#define AARCH64_INSN_HINT_PACIB_1716 (0x0a << 5)
#define AARCH64_INSN_HINT_PACIAZ (0x18 << 5)
#define AARCH64_INSN_HINT_PACIASP (0x19 << 5)
#define AARCH64_INSN_HINT_PACIBZ (0x1a << 5)
#define AARCH64_INSN_HINT_PACIBSP (0x1b << 5)
#define AARCH64_INSN_HINT_BTI (0x20 << 5)
#define AARCH64_INSN_HINT_BTIC (0x22 << 5)
#define AARCH64_INSN_HINT_BTIJ (0x24 << 5)
#define AARCH64_INSN_HINT_BTIJC (0x26 << 5)

u32 aarch64_insn_encode_register(aarch64_insn_register_type type, u32 insn, u32 reg);
u32 aarch64_insn_encode_immediate(aarch64_insn_imm_type type, u32 insn, u64 imm);
u32 aarch64_insn_decode_register(aarch64_insn_register_type type, u32 insn);
u64 aarch64_insn_decode_immediate(aarch64_insn_imm_type type, u32 insn);

u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr, aarch64_insn_branch_type type);
u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr, u32 reg,
                                     aarch64_insn_variant variant, aarch64_insn_branch_type type);
u32 aarch64_insn_gen_cond_branch_imm(unsigned long pc, unsigned long addr,
                                     aarch64_insn_condition cond);
u32 aarch64_insn_gen_hint(u32 op);
u32 aarch64_insn_gen_nop();
u32 aarch64_insn_gen_branch_reg(u32 reg, aarch64_insn_branch_type type);
u32 aarch64_insn_gen_load_store_reg(u32 reg, u32 base, u32 offset, aarch64_insn_size_type size,
                                    aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_load_store_imm(u32 reg, u32 base, unsigned int imm,
                                    aarch64_insn_size_type size, aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_load_literal(unsigned long pc, unsigned long addr, u32 reg, bool is64bit);
u32 aarch64_insn_gen_load_store_pair(u32 reg1, u32 reg2, u32 base, int offset,
                                     aarch64_insn_variant variant, aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_load_store_ex(u32 reg, u32 base, u32 state, aarch64_insn_size_type size,
                                   aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_atomic_ld_op(u32 result, u32 address, u32 value, aarch64_insn_size_type size,
                                  aarch64_insn_mem_atomic_op op, aarch64_insn_mem_order_type order);
u32 aarch64_insn_gen_cas(u32 result, u32 address, u32 value, aarch64_insn_size_type size,
                         aarch64_insn_mem_order_type order);
u32 aarch64_insn_gen_prefetch(u32 base, aarch64_insn_prfm_type type,
                              aarch64_insn_prfm_target target, aarch64_insn_prfm_policy policy);
u32 aarch64_insn_gen_add_sub_imm(u32 dst, u32 src, int imm, aarch64_insn_variant variant,
                                 aarch64_insn_adsb_type type);
u32 aarch64_insn_gen_move_reg(u32 dst, u32 src, aarch64_insn_variant variant);
u32 aarch64_insn_gen_bitfield(u32 dst, u32 src, int immr, int imms, aarch64_insn_variant variant,
                              aarch64_insn_bitfield_type type);
u32 aarch64_insn_gen_movewide(u32 dst, int imm, int shift, aarch64_insn_variant variant,
                              aarch64_insn_movewide_type type);
u32 aarch64_insn_gen_add_sub_shifted_reg(u32 dst, u32 src, u32 reg, int shift,
                                         aarch64_insn_variant variant, aarch64_insn_adsb_type type);
u32 aarch64_insn_gen_logical_shifted_reg(u32 dst, u32 src, u32 reg, int shift,
                                         aarch64_insn_variant variant, aarch64_insn_logic_type type);
u32 aarch64_insn_gen_logical_immediate(aarch64_insn_logic_type type, aarch64_insn_variant variant,
                                       u32 Rn, u32 Rd, u64 imm);
u32 aarch64_insn_gen_extr(aarch64_insn_variant variant, u32 Rm, u32 Rn, u32 Rd, u8 lsb);
u32 aarch64_insn_gen_data1(u32 dst, u32 src, aarch64_insn_variant variant,
                           aarch64_insn_data1_type type);
u32 aarch64_insn_gen_data2(u32 dst, u32 src, u32 reg, aarch64_insn_variant variant,
                           aarch64_insn_data2_type type);
u32 aarch64_insn_gen_data3(u32 dst, u32 src, u32 reg1, u32 reg2, aarch64_insn_variant variant,
                           aarch64_insn_data3_type type);
u32 aarch64_insn_gen_adr(unsigned long pc, unsigned long addr, u32 reg, aarch64_insn_adr_type type);
u32 aarch64_insn_gen_dmb(aarch64_insn_mb_type type);
u32 aarch64_insn_gen_dsb(aarch64_insn_mb_type type);

s32 aarch64_get_branch_offset(u32 insn);
u32 aarch64_set_branch_offset(u32 insn, s32 offset);
// ADRP reaches +-4 GiB, which a 32-bit offset cannot hold.
s64 aarch64_insn_adrp_get_offset(u32 insn);
u32 aarch64_insn_adrp_set_offset(u32 insn, s64 offset);
u32 aarch64_insn_extract_system_reg(u32 insn);

bool aarch64_insn_is_branch_imm(u32 insn);
bool aarch64_insn_is_branch(u32 insn);
bool aarch64_insn_uses_literal(u32 insn);
bool aarch64_insn_is_steppable_hint(u32 insn);
aarch64_insn_encoding_class aarch64_get_insn_class(u32 insn);

bool aarch32_insn_is_wide(u32 insn);
u32 aarch32_insn_extract_reg_num(u32 insn, int offset);
u32 aarch32_insn_mcr_extract_opc2(u32 insn);
u32 aarch32_insn_mcr_extract_crm(u32 insn);

// Recognisers by mask and value.
#define AARCH64_INSN_IS(name, mask, val)                                                          \
    static inline bool aarch64_insn_is_##name(u32 insn) { return (insn & (mask)) == (val); }
AARCH64_INSN_IS(b, 0xfc000000, 0x14000000)
AARCH64_INSN_IS(bl, 0xfc000000, 0x94000000)
AARCH64_INSN_IS(cbz, 0x7f000000, 0x34000000)
AARCH64_INSN_IS(cbnz, 0x7f000000, 0x35000000)
AARCH64_INSN_IS(tbz, 0x7f000000, 0x36000000)
AARCH64_INSN_IS(tbnz, 0x7f000000, 0x37000000)
AARCH64_INSN_IS(bcond, 0xff000010, 0x54000000)
AARCH64_INSN_IS(adr, 0x9f000000, 0x10000000)
AARCH64_INSN_IS(adrp, 0x9f000000, 0x90000000)
AARCH64_INSN_IS(hint, 0xfffff01f, 0xd503201f)
AARCH64_INSN_IS(br, 0xfffffc1f, 0xd61f0000)
AARCH64_INSN_IS(blr, 0xfffffc1f, 0xd63f0000)
AARCH64_INSN_IS(ret, 0xfffffc1f, 0xd65f0000)
AARCH64_INSN_IS(mrs, 0xfff00000, 0xd5300000)
AARCH64_INSN_IS(msr_reg, 0xfff00000, 0xd5100000)
#undef AARCH64_INSN_IS
