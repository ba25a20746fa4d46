// Which kernel faults on user memory come from Privileged Access Never: a
// privileged load or store with PAN set, never an unprivileged one, never
// cache maintenance, never with PAN clear (an open uaccess window).

#include <gtest/gtest.h>

#include <asm/pan_fault.h>

namespace {

constexpr u64 PAN = PSR_PAN_BIT;
constexpr u64 DABT_READ = 0x9600000fUL;          // EL1 data abort, level 3 permission
constexpr u64 DABT_CM = DABT_READ | (1UL << 8); // the same from cache maintenance

TEST(PanFault, InstructionClasses)
{
    struct Case {
        u32 insn;
        const char *what;
        bool unpriv;
    } cases[] = {
        {0xf8400820, "ldtr x0, [x1]", true},
        {0xf8000820, "sttr x0, [x1]", true},
        {0x38404820, "ldtrb w0, [x1, #4]", true},
        {0x781fe862, "sttrh w2, [x3, #-2]", true},
        {0xb8800820, "ldtrsw x0, [x1]", true},
        {0x388ff8c5, "ldtrsb x5, [x6, #255]", true},
        {0xf9400020, "ldr x0, [x1]", false},
        {0xb9000020, "str w0, [x1]", false},
        {0xa9400440, "ldp x0, x1, [x2]", false},
        {0xc85f7c20, "ldxr x0, [x1]", false},
        {0xc8037c20, "stxr w3, x0, [x1]", false},
        {0xf8408c20, "ldr x0, [x1, #8]!", false},
        {0xf8408420, "ldr x0, [x1], #8", false},
        {0xf85f8020, "ldur x0, [x1, #-8]", false},
        {0xc8dffc20, "ldar x0, [x1]", false},
        {0x38626820, "ldrb w0, [x1, x2]", false},
        {0xc8e0fc41, "casal x0, x1, [x2]", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(insn_is_unpriv_ldst(c.insn), c.unpriv) << c.what;
        // Only a privileged access with PAN set can never succeed.
        EXPECT_EQ(is_el1_pan_fault(PAN, DABT_READ, c.insn), !c.unpriv) << c.what;
        EXPECT_FALSE(is_el1_pan_fault(0, DABT_READ, c.insn)) << c.what << " with PAN clear";
        EXPECT_FALSE(is_el1_pan_fault(PAN, DABT_CM, c.insn)) << c.what << " as cache maintenance";
    }
}

} // namespace
