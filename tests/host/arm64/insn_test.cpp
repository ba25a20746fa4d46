// The A64 instruction generators over operands at and past their limits.
//
// Each valid case pairs the generated word with the assembly it must be; the
// words are checked against the LLVM assembler by check_insn_encodings.py,
// which runs this program with KOVRA_INSN_DUMP set to a file name. Invalid
// operands must give AARCH64_BREAK_FAULT, which this program checks itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asm/insn.h>

#include "kernel_env.h"

namespace {

struct InsnCase {
    const char *text; // nullptr: the generator must refuse
    u32 word;
};

constexpr unsigned long PC = 0xffff800008010000UL;
constexpr int SZ_1M = 1 << 20, SZ_128M = 1 << 27;

constexpr auto V32 = AARCH64_INSN_VARIANT_32BIT, V64 = AARCH64_INSN_VARIANT_64BIT;
constexpr auto S8 = AARCH64_INSN_SIZE_8, S16 = AARCH64_INSN_SIZE_16, S32 = AARCH64_INSN_SIZE_32,
               S64 = AARCH64_INSN_SIZE_64;

std::vector<InsnCase> branch_cases()
{
    return {
        {"b #134217724", aarch64_insn_gen_branch_imm(PC, PC + SZ_128M - 4, AARCH64_INSN_BRANCH_NOLINK)},
        {nullptr, aarch64_insn_gen_branch_imm(PC, PC + SZ_128M, AARCH64_INSN_BRANCH_NOLINK)},
        {"b #-134217728", aarch64_insn_gen_branch_imm(PC, PC - SZ_128M, AARCH64_INSN_BRANCH_NOLINK)},
        {nullptr, aarch64_insn_gen_branch_imm(PC, PC - SZ_128M - 4, AARCH64_INSN_BRANCH_NOLINK)},
        {"bl #4", aarch64_insn_gen_branch_imm(PC, PC + 4, AARCH64_INSN_BRANCH_LINK)},
        {nullptr, aarch64_insn_gen_branch_imm(PC, PC + 2, AARCH64_INSN_BRANCH_LINK)},
        {nullptr, aarch64_insn_gen_branch_imm(PC + 1, PC + 8, AARCH64_INSN_BRANCH_LINK)},
        {nullptr, aarch64_insn_gen_branch_imm(PC, PC + 8, AARCH64_INSN_BRANCH_RETURN)},
        {"cbz x0, #1048572",
         aarch64_insn_gen_comp_branch_imm(PC, PC + SZ_1M - 4, 0, V64, AARCH64_INSN_BRANCH_COMP_ZERO)},
        {"cbnz w30, #-1048576",
         aarch64_insn_gen_comp_branch_imm(PC, PC - SZ_1M, 30, V32, AARCH64_INSN_BRANCH_COMP_NONZERO)},
        {nullptr, aarch64_insn_gen_comp_branch_imm(PC, PC + SZ_1M, 0, V64, AARCH64_INSN_BRANCH_COMP_ZERO)},
        {nullptr, aarch64_insn_gen_comp_branch_imm(PC, PC + 8, 0, V64, AARCH64_INSN_BRANCH_LINK)},
        {nullptr, aarch64_insn_gen_comp_branch_imm(PC, PC + 8, 32, V64, AARCH64_INSN_BRANCH_COMP_ZERO)},
        {"b.eq #-1048576", aarch64_insn_gen_cond_branch_imm(PC, PC - SZ_1M, AARCH64_INSN_COND_EQ)},
        {"b.al #8", aarch64_insn_gen_cond_branch_imm(PC, PC + 8, AARCH64_INSN_COND_AL)},
        {"b.le #1048572", aarch64_insn_gen_cond_branch_imm(PC, PC + SZ_1M - 4, AARCH64_INSN_COND_LE)},
        {nullptr, aarch64_insn_gen_cond_branch_imm(PC, PC + 8, static_cast<aarch64_insn_condition>(15))},
        {"br x17", aarch64_insn_gen_branch_reg(17, AARCH64_INSN_BRANCH_NOLINK)},
        {"blr x0", aarch64_insn_gen_branch_reg(0, AARCH64_INSN_BRANCH_LINK)},
        {"ret", aarch64_insn_gen_branch_reg(30, AARCH64_INSN_BRANCH_RETURN)},
        {nullptr, aarch64_insn_gen_branch_reg(0, AARCH64_INSN_BRANCH_COMP_ZERO)},
        {"nop", aarch64_insn_gen_nop()},
        {"bti c", aarch64_insn_gen_hint(AARCH64_INSN_HINT_BTIC)},
        {"paciasp", aarch64_insn_gen_hint(AARCH64_INSN_HINT_PACIASP)},
    };
}

std::vector<InsnCase> memory_cases()
{
    const auto LDR = AARCH64_INSN_LDST_LOAD_REG_OFFSET, STR = AARCH64_INSN_LDST_STORE_REG_OFFSET,
               LDRI = AARCH64_INSN_LDST_LOAD_IMM_OFFSET, STRI = AARCH64_INSN_LDST_STORE_IMM_OFFSET;
    return {
        {"ldr x1, [x2, x3]", aarch64_insn_gen_load_store_reg(1, 2, 3, S64, LDR)},
        {"strb w1, [sp, x30]", aarch64_insn_gen_load_store_reg(1, 31, 30, S8, STR)},
        {"ldrh w0, [x1, x2]", aarch64_insn_gen_load_store_reg(0, 1, 2, S16, LDR)},
        {nullptr, aarch64_insn_gen_load_store_reg(0, 1, 2, S64, LDRI)},
        {"ldr w1, [x2, #16380]", aarch64_insn_gen_load_store_imm(1, 2, 16380, S32, LDRI)},
        {nullptr, aarch64_insn_gen_load_store_imm(1, 2, 16384, S32, LDRI)},
        {nullptr, aarch64_insn_gen_load_store_imm(1, 2, 6, S32, LDRI)},
        {"str x3, [sp, #32760]", aarch64_insn_gen_load_store_imm(3, 31, 32760, S64, STRI)},
        {"strb w3, [x4, #4095]", aarch64_insn_gen_load_store_imm(3, 4, 4095, S8, STRI)},
        {"ldr x1, #8", aarch64_insn_gen_load_literal(PC, PC + 8, 1, true)},
        {"ldr w1, #-1048576", aarch64_insn_gen_load_literal(PC, PC - SZ_1M, 1, false)},
        {nullptr, aarch64_insn_gen_load_literal(PC, PC + SZ_1M, 1, false)},
        {"stp x29, x30, [sp, #-512]!",
         aarch64_insn_gen_load_store_pair(29, 30, 31, -512, V64, AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX)},
        {"ldp x29, x30, [sp], #504",
         aarch64_insn_gen_load_store_pair(29, 30, 31, 504, V64, AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX)},
        {nullptr, aarch64_insn_gen_load_store_pair(0, 1, 2, 512, V64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX)},
        {nullptr, aarch64_insn_gen_load_store_pair(0, 1, 2, 4, V64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX)},
        {"ldp w1, w2, [x3], #252",
         aarch64_insn_gen_load_store_pair(1, 2, 3, 252, V32, AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX)},
        {"stp w1, w2, [x3, #-256]!",
         aarch64_insn_gen_load_store_pair(1, 2, 3, -256, V32, AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX)},
        {nullptr, aarch64_insn_gen_load_store_pair(1, 2, 3, 256, V32, AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX)},
        {nullptr, aarch64_insn_gen_load_store_pair(1, 2, 3, 0, V64, LDR)},
        {"ldxr x1, [x2]", aarch64_insn_gen_load_store_ex(1, 2, 31, S64, AARCH64_INSN_LDST_LOAD_EX)},
        {"ldaxr w1, [x2]", aarch64_insn_gen_load_store_ex(1, 2, 31, S32, AARCH64_INSN_LDST_LOAD_ACQ_EX)},
        {"stxr w5, x1, [x2]", aarch64_insn_gen_load_store_ex(1, 2, 5, S64, AARCH64_INSN_LDST_STORE_EX)},
        {"stlxrb w5, w1, [sp]", aarch64_insn_gen_load_store_ex(1, 31, 5, S8, AARCH64_INSN_LDST_STORE_REL_EX)},
        {nullptr, aarch64_insn_gen_load_store_ex(1, 2, 5, S64, LDR)},
        {"ldadd x2, x1, [x3]", aarch64_insn_gen_atomic_ld_op(1, 3, 2, S64, AARCH64_INSN_MEM_ATOMIC_ADD,
                                                             AARCH64_INSN_MEM_ORDER_NONE)},
        {"ldclra w2, w1, [x3]", aarch64_insn_gen_atomic_ld_op(1, 3, 2, S32, AARCH64_INSN_MEM_ATOMIC_CLR,
                                                              AARCH64_INSN_MEM_ORDER_ACQ)},
        {"ldeorl x2, x1, [x3]", aarch64_insn_gen_atomic_ld_op(1, 3, 2, S64, AARCH64_INSN_MEM_ATOMIC_EOR,
                                                              AARCH64_INSN_MEM_ORDER_REL)},
        {"ldsetal w2, w1, [sp]", aarch64_insn_gen_atomic_ld_op(1, 31, 2, S32, AARCH64_INSN_MEM_ATOMIC_SET,
                                                               AARCH64_INSN_MEM_ORDER_ACQREL)},
        {"swpal x2, x1, [x3]", aarch64_insn_gen_atomic_ld_op(1, 3, 2, S64, AARCH64_INSN_MEM_ATOMIC_SWP,
                                                             AARCH64_INSN_MEM_ORDER_ACQREL)},
        {nullptr, aarch64_insn_gen_atomic_ld_op(1, 3, 2, S16, AARCH64_INSN_MEM_ATOMIC_ADD,
                                                AARCH64_INSN_MEM_ORDER_NONE)},
        {nullptr, aarch64_insn_gen_atomic_ld_op(1, 3, 2, S64, static_cast<aarch64_insn_mem_atomic_op>(5),
                                                AARCH64_INSN_MEM_ORDER_NONE)},
        {nullptr, aarch64_insn_gen_atomic_ld_op(1, 3, 2, S64, AARCH64_INSN_MEM_ATOMIC_ADD,
                                                static_cast<aarch64_insn_mem_order_type>(4))},
        // Rt, Rn, Rs as the arguments come: the compare value is Rs.
        {"casal x2, x1, [x3]", aarch64_insn_gen_cas(1, 3, 2, S64, AARCH64_INSN_MEM_ORDER_ACQREL)},
        {"cas w2, w1, [x3]", aarch64_insn_gen_cas(1, 3, 2, S32, AARCH64_INSN_MEM_ORDER_NONE)},
        {"casa x2, x1, [x3]", aarch64_insn_gen_cas(1, 3, 2, S64, AARCH64_INSN_MEM_ORDER_ACQ)},
        {"casl w2, w1, [x3]", aarch64_insn_gen_cas(1, 3, 2, S32, AARCH64_INSN_MEM_ORDER_REL)},
        {nullptr, aarch64_insn_gen_cas(1, 3, 2, S8, AARCH64_INSN_MEM_ORDER_NONE)},
        {"prfm pldl1keep, [x2]",
         aarch64_insn_gen_prefetch(2, AARCH64_INSN_PRFM_TYPE_PLD, AARCH64_INSN_PRFM_TARGET_L1,
                                   AARCH64_INSN_PRFM_POLICY_KEEP)},
        {"prfm pstl3strm, [sp]",
         aarch64_insn_gen_prefetch(31, AARCH64_INSN_PRFM_TYPE_PST, AARCH64_INSN_PRFM_TARGET_L3,
                                   AARCH64_INSN_PRFM_POLICY_STRM)},
        {nullptr, aarch64_insn_gen_prefetch(2, static_cast<aarch64_insn_prfm_type>(3),
                                            AARCH64_INSN_PRFM_TARGET_L1, AARCH64_INSN_PRFM_POLICY_KEEP)},
        {nullptr, aarch64_insn_gen_prefetch(2, AARCH64_INSN_PRFM_TYPE_PLD,
                                            static_cast<aarch64_insn_prfm_target>(3),
                                            AARCH64_INSN_PRFM_POLICY_KEEP)},
        {"dmb ishld", aarch64_insn_gen_dmb(AARCH64_INSN_MB_ISHLD)},
        {"dsb sy", aarch64_insn_gen_dsb(AARCH64_INSN_MB_SY)},
        {"dmb nshst", aarch64_insn_gen_dmb(AARCH64_INSN_MB_NSHST)},
        {nullptr, aarch64_insn_gen_dsb(static_cast<aarch64_insn_mb_type>(9))},
    };
}

std::vector<InsnCase> arith_cases()
{
    const auto ADD = AARCH64_INSN_ADSB_ADD, SUB = AARCH64_INSN_ADSB_SUB,
               ADDS = AARCH64_INSN_ADSB_ADD_SETFLAGS, SUBS = AARCH64_INSN_ADSB_SUB_SETFLAGS;
    return {
        {"add x0, x1, #4095", aarch64_insn_gen_add_sub_imm(0, 1, 4095, V64, ADD)},
        {"add x0, x1, #1, lsl #12", aarch64_insn_gen_add_sub_imm(0, 1, 4096, V64, ADD)},
        {nullptr, aarch64_insn_gen_add_sub_imm(0, 1, 4097, V64, ADD)},
        {"subs x0, sp, #4095, lsl #12", aarch64_insn_gen_add_sub_imm(0, 31, 0xfff000, V64, SUBS)},
        {nullptr, aarch64_insn_gen_add_sub_imm(0, 1, 0x1000000, V64, SUB)},
        {nullptr, aarch64_insn_gen_add_sub_imm(0, 1, -1, V64, SUB)},
        {"adds w3, w4, #0", aarch64_insn_gen_add_sub_imm(3, 4, 0, V32, ADDS)},
        {"mov sp, x1", aarch64_insn_gen_move_reg(31, 1, V64)},
        {"mov w1, wsp", aarch64_insn_gen_move_reg(1, 31, V32)},
        {"add x0, x1, x2, lsl #63", aarch64_insn_gen_add_sub_shifted_reg(0, 1, 2, 63, V64, ADD)},
        {nullptr, aarch64_insn_gen_add_sub_shifted_reg(0, 1, 2, 64, V64, ADD)},
        {"subs w0, w1, w2, lsl #31", aarch64_insn_gen_add_sub_shifted_reg(0, 1, 2, 31, V32, SUBS)},
        {nullptr, aarch64_insn_gen_add_sub_shifted_reg(0, 1, 2, 32, V32, SUBS)},
        {"and x0, x1, x2", aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 0, V64, AARCH64_INSN_LOGIC_AND)},
        {"bic w0, w1, w2, lsl #5", aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 5, V32, AARCH64_INSN_LOGIC_BIC)},
        {"orr x0, xzr, x2", aarch64_insn_gen_logical_shifted_reg(0, 31, 2, 0, V64, AARCH64_INSN_LOGIC_ORR)},
        {"orn x0, x1, x2, lsl #63", aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 63, V64, AARCH64_INSN_LOGIC_ORN)},
        {"eor w0, w1, w2", aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 0, V32, AARCH64_INSN_LOGIC_EOR)},
        {"eon x0, x1, x2", aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 0, V64, AARCH64_INSN_LOGIC_EON)},
        {"ands w0, w1, w2", aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 0, V32, AARCH64_INSN_LOGIC_AND_SETFLAGS)},
        {"bics x0, x1, x2", aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 0, V64, AARCH64_INSN_LOGIC_BIC_SETFLAGS)},
        {nullptr, aarch64_insn_gen_logical_shifted_reg(0, 1, 2, 32, V32, AARCH64_INSN_LOGIC_AND)},
        {"movz x0, #0xffff, lsl #48", aarch64_insn_gen_movewide(0, 0xffff, 48, V64, AARCH64_INSN_MOVEWIDE_ZERO)},
        {"movk w1, #0x1234, lsl #16", aarch64_insn_gen_movewide(1, 0x1234, 16, V32, AARCH64_INSN_MOVEWIDE_KEEP)},
        {"movn x2, #0", aarch64_insn_gen_movewide(2, 0, 0, V64, AARCH64_INSN_MOVEWIDE_INVERSE)},
        {nullptr, aarch64_insn_gen_movewide(0, 1, 32, V32, AARCH64_INSN_MOVEWIDE_ZERO)},
        {nullptr, aarch64_insn_gen_movewide(0, 1, 8, V64, AARCH64_INSN_MOVEWIDE_ZERO)},
        {nullptr, aarch64_insn_gen_movewide(0, 0x10000, 0, V64, AARCH64_INSN_MOVEWIDE_ZERO)},
        {"bfm x0, x1, #63, #63", aarch64_insn_gen_bitfield(0, 1, 63, 63, V64, AARCH64_INSN_BITFIELD_MOVE)},
        {"ubfm w0, w1, #31, #0", aarch64_insn_gen_bitfield(0, 1, 31, 0, V32, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED)},
        {"sbfm x0, x1, #0, #31", aarch64_insn_gen_bitfield(0, 1, 0, 31, V64, AARCH64_INSN_BITFIELD_MOVE_SIGNED)},
        {nullptr, aarch64_insn_gen_bitfield(0, 1, 32, 0, V32, AARCH64_INSN_BITFIELD_MOVE)},
        {nullptr, aarch64_insn_gen_bitfield(0, 1, 0, 64, V64, AARCH64_INSN_BITFIELD_MOVE)},
        {"extr w1, w2, w3, #31", aarch64_insn_gen_extr(V32, 3, 2, 1, 31)},
        {"extr x1, x2, x3, #63", aarch64_insn_gen_extr(V64, 3, 2, 1, 63)},
        {nullptr, aarch64_insn_gen_extr(V32, 3, 2, 1, 32)},
        {"rev16 w0, w1", aarch64_insn_gen_data1(0, 1, V32, AARCH64_INSN_DATA1_REVERSE_16)},
        {"rev w0, w1", aarch64_insn_gen_data1(0, 1, V32, AARCH64_INSN_DATA1_REVERSE_32)},
        {"rev32 x0, x1", aarch64_insn_gen_data1(0, 1, V64, AARCH64_INSN_DATA1_REVERSE_32)},
        {"rev x0, x1", aarch64_insn_gen_data1(0, 1, V64, AARCH64_INSN_DATA1_REVERSE_64)},
        {nullptr, aarch64_insn_gen_data1(0, 1, V32, AARCH64_INSN_DATA1_REVERSE_64)},
        {"udiv x0, x1, x2", aarch64_insn_gen_data2(0, 1, 2, V64, AARCH64_INSN_DATA2_UDIV)},
        {"sdiv w0, w1, w2", aarch64_insn_gen_data2(0, 1, 2, V32, AARCH64_INSN_DATA2_SDIV)},
        {"lslv x0, x1, x2", aarch64_insn_gen_data2(0, 1, 2, V64, AARCH64_INSN_DATA2_LSLV)},
        {"lsrv w0, w1, w2", aarch64_insn_gen_data2(0, 1, 2, V32, AARCH64_INSN_DATA2_LSRV)},
        {"asrv x0, x1, x2", aarch64_insn_gen_data2(0, 1, 2, V64, AARCH64_INSN_DATA2_ASRV)},
        {"rorv w0, w1, w2", aarch64_insn_gen_data2(0, 1, 2, V32, AARCH64_INSN_DATA2_RORV)},
        {nullptr, aarch64_insn_gen_data2(0, 1, 2, V32, static_cast<aarch64_insn_data2_type>(6))},
        {"madd x0, x2, x3, x1", aarch64_insn_gen_data3(0, 1, 2, 3, V64, AARCH64_INSN_DATA3_MADD)},
        {"msub w0, w2, w3, w1", aarch64_insn_gen_data3(0, 1, 2, 3, V32, AARCH64_INSN_DATA3_MSUB)},
        {"adr x0, #1048575", aarch64_insn_gen_adr(PC, PC + SZ_1M - 1, 0, AARCH64_INSN_ADR_TYPE_ADR)},
        {"adr x0, #-1048576", aarch64_insn_gen_adr(PC, PC - SZ_1M, 0, AARCH64_INSN_ADR_TYPE_ADR)},
        {nullptr, aarch64_insn_gen_adr(PC, PC + SZ_1M, 0, AARCH64_INSN_ADR_TYPE_ADR)},
        // ADRP counts pages from the page of pc.
        {"adrp x3, #-4294967296", aarch64_insn_gen_adr(PC + 0xabc, PC - (1UL << 32) + 0x123, 3,
                                                       AARCH64_INSN_ADR_TYPE_ADRP)},
        {"adrp x3, #4294963200", aarch64_insn_gen_adr(PC, PC + (1UL << 32) - 1, 3,
                                                      AARCH64_INSN_ADR_TYPE_ADRP)},
        {nullptr, aarch64_insn_gen_adr(PC, PC + (1UL << 32), 3, AARCH64_INSN_ADR_TYPE_ADRP)},
    };
}

std::vector<InsnCase> logical_imm_cases()
{
    const auto AND = AARCH64_INSN_LOGIC_AND, ORR = AARCH64_INSN_LOGIC_ORR,
               EOR = AARCH64_INSN_LOGIC_EOR, ANDS = AARCH64_INSN_LOGIC_AND_SETFLAGS;
    return {
        {"and x0, x1, #0x5555555555555555", aarch64_insn_gen_logical_immediate(AND, V64, 1, 0, 0x5555555555555555)},
        {"orr w0, w1, #0xf0f0f0f", aarch64_insn_gen_logical_immediate(ORR, V32, 1, 0, 0x0f0f0f0f)},
        {"eor x0, x1, #0x1", aarch64_insn_gen_logical_immediate(EOR, V64, 1, 0, 1)},
        {"ands x0, x1, #0x8000000000000001", aarch64_insn_gen_logical_immediate(ANDS, V64, 1, 0, 0x8000000000000001)},
        {"and x0, x1, #0x7ffffffffffffffe", aarch64_insn_gen_logical_immediate(AND, V64, 1, 0, 0x7ffffffffffffffe)},
        {"and w0, w1, #0x80000000", aarch64_insn_gen_logical_immediate(AND, V32, 1, 0, 0x80000000)},
        {"and w0, w1, #0xfffffffe", aarch64_insn_gen_logical_immediate(AND, V32, 1, 0, 0xfffffffe)},
        {"orr x0, x1, #0xffff0000ffff", aarch64_insn_gen_logical_immediate(ORR, V64, 1, 0, 0xffff0000ffff)},
        {"orr x0, x1, #0x8181818181818181", aarch64_insn_gen_logical_immediate(ORR, V64, 1, 0, 0x8181818181818181)},
        {"eor w0, w1, #0x3c3c3c3c", aarch64_insn_gen_logical_immediate(EOR, V32, 1, 0, 0x3c3c3c3c)},
        {"and sp, x1, #0xfffffffffffffff0", aarch64_insn_gen_logical_immediate(AND, V64, 1, 31, ~0xfULL)},
        {nullptr, aarch64_insn_gen_logical_immediate(AND, V64, 1, 0, 0)},
        {nullptr, aarch64_insn_gen_logical_immediate(AND, V64, 1, 0, ~0ULL)},
        {nullptr, aarch64_insn_gen_logical_immediate(AND, V32, 1, 0, 0xffffffff)},
        {nullptr, aarch64_insn_gen_logical_immediate(AND, V32, 1, 0, 0x100000000)},
        {nullptr, aarch64_insn_gen_logical_immediate(AND, V64, 1, 0, 0x5)}, // two runs
        {nullptr, aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_BIC, V64, 1, 0, 1)},
    };
}

std::vector<InsnCase> all_cases()
{
    std::vector<InsnCase> all;
    for (auto gen : {branch_cases, memory_cases, arith_cases, logical_imm_cases})
        for (const InsnCase &c : gen())
            all.push_back(c);
    return all;
}

// One "word<TAB>assembly" line per valid case for the assembler check.
class DumpValidCases : public ::testing::Environment {
    void SetUp() override
    {
        const char *path = getenv("KOVRA_INSN_DUMP");
        if (!path)
            return;
        FILE *f = fopen(path, "w");
        ASSERT_NE(f, nullptr);
        for (const InsnCase &c : all_cases())
            if (c.text)
                fprintf(f, "%08x\t%s\n", c.word, c.text);
        fclose(f);
    }
};
const auto *dump_env = ::testing::AddGlobalTestEnvironment(new DumpValidCases);

TEST(Insn, InvalidOperandsGiveTheFaultValue)
{
    for (const InsnCase &c : all_cases()) {
        if (c.text)
            EXPECT_NE(c.word, AARCH64_BREAK_FAULT) << c.text;
        else
            EXPECT_EQ(c.word, AARCH64_BREAK_FAULT);
    }
    kovra_take_log();
}

TEST(Insn, ErrorsNameTheGenerator)
{
    kovra_take_log();
    aarch64_insn_gen_branch_imm(PC, PC + SZ_128M, AARCH64_INSN_BRANCH_NOLINK);
    aarch64_insn_gen_load_store_pair(0, 1, 2, 4, V64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX);
    aarch64_insn_gen_movewide(0, 1, 32, V32, AARCH64_INSN_MOVEWIDE_ZERO);
    EXPECT_EQ(kovra_take_log(),
              "\0013aarch64_insn_gen_branch_imm: offset out of range\n"
              "\0013aarch64_insn_gen_load_store_pair: offset must be multiples of 8 in the range "
              "of [-512, 504] 4\n"
              "\0013aarch64_insn_gen_movewide: invalid shift encoding 32\n");
    // Unencodable bitmask immediates and ADR ranges fail quietly.
    aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, V64, 1, 0, 5);
    aarch64_insn_gen_adr(PC, PC + SZ_1M, 0, AARCH64_INSN_ADR_TYPE_ADR);
    EXPECT_EQ(kovra_take_log(), "");
}

TEST(Insn, EncodersPassTheFaultValueThrough)
{
    EXPECT_EQ(aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, AARCH64_BREAK_FAULT, 1),
              AARCH64_BREAK_FAULT);
    EXPECT_EQ(aarch64_insn_encode_immediate(AARCH64_INSN_IMM_12, AARCH64_BREAK_FAULT, 1),
              AARCH64_BREAK_FAULT);
    EXPECT_EQ(aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, 0, 32), AARCH64_BREAK_FAULT);
    EXPECT_EQ(aarch64_insn_encode_immediate(AARCH64_INSN_IMM_MAX, 0, 1), AARCH64_BREAK_FAULT);
    EXPECT_EQ(aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RS, 0xffffffff), 0u);
    kovra_take_log();
}

TEST(Insn, ImmediateFieldsRoundTrip)
{
    struct Field {
        aarch64_insn_imm_type type;
        u64 max;
    } fields[] = {
        {AARCH64_INSN_IMM_ADR, (1u << 21) - 1}, {AARCH64_INSN_IMM_26, (1u << 26) - 1},
        {AARCH64_INSN_IMM_19, (1u << 19) - 1},  {AARCH64_INSN_IMM_16, 0xffff},
        {AARCH64_INSN_IMM_14, 0x3fff},          {AARCH64_INSN_IMM_12, 0xfff},
        {AARCH64_INSN_IMM_9, 0x1ff},            {AARCH64_INSN_IMM_7, 0x7f},
        {AARCH64_INSN_IMM_6, 0x3f},             {AARCH64_INSN_IMM_S, 0x3f},
        {AARCH64_INSN_IMM_R, 0x3f},             {AARCH64_INSN_IMM_N, 1},
    };
    for (const Field &f : fields) {
        for (u64 v : {u64{0}, u64{1}, f.max / 2, f.max}) {
            const u32 w = aarch64_insn_encode_immediate(f.type, 0, v);
            EXPECT_EQ(aarch64_insn_decode_immediate(f.type, w), v) << f.type;
            // Only the field changes; the value is cut to its width.
            EXPECT_EQ(aarch64_insn_encode_immediate(f.type, w, v + f.max + 1), w) << f.type;
        }
    }
}

TEST(Insn, BranchOffsets)
{
    struct Case {
        u32 insn;
        s32 offset;
    } cases[] = {
        {0x14000000, SZ_128M - 4}, {0x94000000, -SZ_128M}, {0xb4000000, SZ_1M - 4},
        {0x54000000, -SZ_1M},      {0x36000000, (1 << 15) - 4}, {0x37000000, -(1 << 15)},
    };
    for (const Case &c : cases) {
        const u32 w = aarch64_set_branch_offset(c.insn, c.offset);
        EXPECT_EQ(aarch64_get_branch_offset(w), c.offset) << std::hex << c.insn;
        EXPECT_TRUE(aarch64_insn_is_branch_imm(w));
    }
    const u32 adrp = aarch64_insn_gen_adr(PC, PC - (1UL << 32), 3, AARCH64_INSN_ADR_TYPE_ADRP);
    EXPECT_EQ(aarch64_insn_adrp_get_offset(adrp), -(1LL << 32));
    EXPECT_EQ(aarch64_insn_adrp_get_offset(aarch64_insn_adrp_set_offset(adrp, 0xfffff000)),
              0xfffff000);
}

TEST(Insn, Predicates)
{
    struct Case {
        const char *what;
        u32 insn;
        bool branch, branch_imm, literal, steppable;
        aarch64_insn_encoding_class cls;
    } cases[] = {
        {"b", 0x14000001, true, true, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"tbnz", 0x37000020, true, true, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"ret", 0xd65f03c0, true, false, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"retaa", 0xd65f0bff, true, false, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"blraa x1, x2", 0xd73f0822, true, false, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"braaz x3", 0xd61f087f, true, false, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"nop", 0xd503201f, false, false, false, true, AARCH64_INSN_CLS_BR_SYS},
        {"paciasp", 0xd503233f, false, false, false, true, AARCH64_INSN_CLS_BR_SYS},
        {"autiasp", 0xd50323bf, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"bti jc", 0xd50324df, false, false, false, true, AARCH64_INSN_CLS_BR_SYS},
        {"wfe", 0xd503205f, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
        {"ldr x1, #8", 0x58000041, false, false, true, false, AARCH64_INSN_CLS_LDST},
        {"ldrsw x1, #8", 0x98000041, false, false, true, false, AARCH64_INSN_CLS_LDST},
        {"prfm pldl1keep, #8", 0xd8000040, false, false, true, false, AARCH64_INSN_CLS_LDST},
        {"ldr d1, #8 (SIMD)", 0x5c000041, false, false, false, false, AARCH64_INSN_CLS_LDST},
        {"adrp x0, 0", 0x90000000, false, false, true, false, AARCH64_INSN_CLS_DP_IMM},
        {"add x0, x1, x2", 0x8b020020, false, false, false, false, AARCH64_INSN_CLS_DP_REG},
        {"fadd d0, d1, d2", 0x1e622820, false, false, false, false, AARCH64_INSN_CLS_DP_FPSIMD},
        {"sve add", 0x04200000, false, false, false, false, AARCH64_INSN_CLS_SVE},
        {"udf #0", 0x00000000, false, false, false, false, AARCH64_INSN_CLS_UNKNOWN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(aarch64_insn_is_branch(c.insn), c.branch) << c.what;
        EXPECT_EQ(aarch64_insn_is_branch_imm(c.insn), c.branch_imm) << c.what;
        EXPECT_EQ(aarch64_insn_uses_literal(c.insn), c.literal) << c.what;
        EXPECT_EQ(aarch64_insn_is_steppable_hint(c.insn), c.steppable) << c.what;
        EXPECT_EQ(aarch64_get_insn_class(c.insn), c.cls) << c.what;
    }
    EXPECT_EQ(aarch64_insn_extract_system_reg(0xd5380000 | (0x4 << 8) | 3), 0xc020u);
    EXPECT_TRUE(aarch32_insn_is_wide(0xe800));
    EXPECT_FALSE(aarch32_insn_is_wide(0xe7ff));
}

} // namespace
