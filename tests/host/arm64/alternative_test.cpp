// Alternatives: which records are applied, and how PC-relative instructions
// of a replacement are moved to the default location. Also jump-label sites.

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <vector>

#include <asm/alternative.h>
#include <asm/cpucaps.h>
#include <asm/insn.h>
#include <asm/jump_label.h>

#include "../../../arch/arm64/kernel/alternative_internal.h"
#include "../../../arch/arm64/kernel/cpufeature_internal.h"
#include "cpu_env.h"

namespace {

constexpr u32 NOP = 0xd503201f;

// A stretch of "text" with its records: code and records sit together so the
// 32-bit relative offsets reach.
struct Text {
    alignas(4096) u32 orig[4][4];
    u32 repl[4][4];
    u32 far_code[1024]; // something outside every replacement
    alt_instr alts[4];
    int nr = 0;

    void add(int i, u16 cap, int words, alternative_cb_t cb = nullptr)
    {
        alt_instr &a = alts[nr++];
        a.orig_offset = static_cast<s32>(reinterpret_cast<char *>(orig[i]) -
                                         reinterpret_cast<char *>(&a.orig_offset));
        char *alt = cb ? reinterpret_cast<char *>(cb) : reinterpret_cast<char *>(repl[i]);
        a.alt_offset = static_cast<s32>(alt - reinterpret_cast<char *>(&a.alt_offset));
        a.cpufeature = static_cast<u16>(cap | (cb ? ARM64_CB_BIT : 0));
        a.orig_len = static_cast<u8>(words * 4);
        a.alt_len = cb ? 0 : static_cast<u8>(words * 4);
    }

    alt_region region() const { return {alts, alts + nr}; }
};

// In the program image, so that a record can also reach a callback function.
Text image_text;

class Alternatives : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_cpu_features();
        image_text = Text{};
        text = &image_text;
        for (auto &seq : text->orig)
            for (u32 &w : seq)
                w = 0x11111111;
        fake_icache_syncs = 0;
    }

    static void set_cap(unsigned n) { cpu_hwcaps[n / 64] |= 1ULL << (n % 64); }

    Text *text;
};

TEST_F(Alternatives, RelocatesPcRelativeInstructions)
{
    set_cap(ARM64_HAS_LSE_ATOMICS);
    u32 *r = text->repl[0];
    const unsigned long rpc = reinterpret_cast<unsigned long>(r);
    // [0] branch to the end of the replacement: moves with it.
    r[0] = aarch64_insn_gen_branch_imm(rpc, rpc + 16, AARCH64_INSN_BRANCH_NOLINK);
    // [1] branch out to far code: must keep its target.
    const unsigned long far = reinterpret_cast<unsigned long>(&text->far_code[512]);
    r[1] = aarch64_insn_gen_branch_imm(rpc + 4, far, AARCH64_INSN_BRANCH_LINK);
    // [2] ADRP of a far page: must keep its page.
    const unsigned long page = (rpc & ~0xfffUL) + (5UL << 12);
    r[2] = aarch64_insn_gen_adr(rpc + 8, page, 3, AARCH64_INSN_ADR_TYPE_ADRP);
    r[3] = 0x8b020020; // add x0, x1, x2: copied as is
    text->add(0, ARM64_HAS_LSE_ATOMICS, 4);

    const u64 all[2] = {~0ULL, ~0ULL};
    const alt_region reg = text->region();
    __apply_alternatives(&reg, true, all);

    const u32 *o = text->orig[0];
    const unsigned long opc = reinterpret_cast<unsigned long>(o);
    EXPECT_EQ(o[0], r[0]); // unchanged: lands at the end of the default sequence
    EXPECT_EQ(opc + 4 + aarch64_get_branch_offset(o[1]), far);
    EXPECT_EQ((opc & ~0xfffUL) + aarch64_insn_adrp_get_offset(o[2]), page);
    EXPECT_EQ(o[3], 0x8b020020u);
    EXPECT_EQ(fake_icache_syncs, 0); // modules are left to the loader
}

TEST_F(Alternatives, OnlyCapabilitiesSetAndAsked)
{
    set_cap(ARM64_HAS_LSE_ATOMICS);
    set_cap(ARM64_HAS_PAN);
    for (int i = 0; i < 4; i++)
        for (u32 &w : text->repl[i])
            w = 0x22222222u + i;
    text->add(0, ARM64_HAS_LSE_ATOMICS, 4);
    text->add(1, ARM64_HAS_RAS_EXTN, 4); // not set
    text->add(2, ARM64_HAS_PAN, 4);      // set, but not asked
    text->add(3, 0x7fff, 4);             // beyond every capability

    u64 mask[2] = {1ULL << ARM64_HAS_LSE_ATOMICS | 1ULL << ARM64_HAS_RAS_EXTN, ~0ULL};
    const alt_region reg = text->region();
    __apply_alternatives(&reg, true, mask);
    EXPECT_EQ(text->orig[0][3], 0x22222222u);
    EXPECT_EQ(text->orig[1][0], 0x11111111u);
    EXPECT_EQ(text->orig[2][0], 0x11111111u);
    EXPECT_EQ(text->orig[3][0], 0x11111111u);
}

TEST_F(Alternatives, CallbackWritesNops)
{
    set_cap(ARM64_ALWAYS_SYSTEM);
    text->add(0, ARM64_ALWAYS_SYSTEM, 3, alt_cb_patch_nops);
    const u64 all[2] = {~0ULL, ~0ULL};
    const alt_region reg = text->region();
    __apply_alternatives(&reg, true, all);
    EXPECT_EQ(text->orig[0][0], NOP);
    EXPECT_EQ(text->orig[0][2], NOP);
    EXPECT_EQ(text->orig[0][3], 0x11111111u);
}

// Kernel text is written from a copy: a callback that decides to keep the
// site writes nothing, and the site must come out as it went in.
TEST_F(Alternatives, KernelCallbackMayKeepTheSite)
{
    set_cap(ARM64_ALWAYS_SYSTEM);
    text->orig[0][0] = 0x14000003; // b . + 12
    text->add(0, ARM64_ALWAYS_SYSTEM, 2, [](const alt_instr *, u32 *, u32 *updptr, int) { updptr[1] = NOP; });
    const u64 all[2] = {~0ULL, ~0ULL};
    const alt_region reg = text->region();
    __apply_alternatives(&reg, false, all);
    EXPECT_EQ(text->orig[0][0], 0x14000003u);
    EXPECT_EQ(text->orig[0][1], NOP);
    EXPECT_EQ(fake_icache_syncs, 1);
}

// The kernel is patched twice: boot capabilities first, then the rest; a
// boot capability's record is not patched again in the second pass.
TEST_F(Alternatives, KernelPasses)
{
    set_cap(ARM64_HAS_GIC_CPUIF_SYSREGS);
    boot_cpucaps[0] = 1ULL << ARM64_HAS_GIC_CPUIF_SYSREGS;
    set_cap(ARM64_HAS_LSE_ATOMICS);
    set_cap(ARM64_ALWAYS_SYSTEM);
    text->repl[0][0] = 0x33333333;
    text->repl[1][0] = 0x44444444;
    text->add(0, ARM64_HAS_GIC_CPUIF_SYSREGS, 1);
    text->add(1, ARM64_HAS_LSE_ATOMICS, 1);
    fake_kernel_alt_region = text->region();

    apply_boot_alternatives();
    EXPECT_EQ(text->orig[0][0], 0x33333333u);
    EXPECT_EQ(text->orig[1][0], 0x11111111u);
    EXPECT_TRUE(alternative_is_applied(ARM64_HAS_GIC_CPUIF_SYSREGS));
    EXPECT_FALSE(alternative_is_applied(ARM64_HAS_LSE_ATOMICS));
    EXPECT_FALSE(system_capabilities_finalized());

    // The vDSO takes every record, boot capabilities included.
    static Text vdso;
    vdso = Text{};
    vdso.orig[0][0] = 0x11111111;
    vdso.repl[0][0] = 0x55555555;
    vdso.add(0, ARM64_HAS_GIC_CPUIF_SYSREGS, 1);
    fake_vdso_alt_region = vdso.region();

    text->orig[0][0] = 0x11111111;
    apply_alternatives_all();
    EXPECT_EQ(vdso.orig[0][0], 0x55555555u);
    EXPECT_EQ(text->orig[0][0], 0x11111111u);
    EXPECT_EQ(text->orig[1][0], 0x44444444u);
    EXPECT_TRUE(alternative_is_applied(ARM64_HAS_LSE_ATOMICS));
    EXPECT_FALSE(alternative_is_applied(ARM64_HAS_RAS_EXTN)); // asked, never set
    EXPECT_FALSE(alternative_is_applied(ARM64_NCAPS));
    EXPECT_TRUE(system_capabilities_finalized());
    EXPECT_EQ(fake_icache_syncs, 3);
    EXPECT_EQ(fake_stop_machine_calls, 1);
    take_log();
}

TEST(JumpLabel, SitesBecomeBranchOrNop)
{
    struct {
        u32 code[8];
        jump_entry entry;
    } t{};
    t.entry.code = static_cast<s32>(reinterpret_cast<char *>(&t.code[1]) -
                                    reinterpret_cast<char *>(&t.entry.code));
    t.entry.target = static_cast<s32>(reinterpret_cast<char *>(&t.code[6]) -
                                      reinterpret_cast<char *>(&t.entry.target));
    EXPECT_TRUE(arch_jump_label_transform_queue(&t.entry, JUMP_LABEL_JMP));
    EXPECT_EQ(t.code[1], 0x14000005u); // b .+20
    EXPECT_TRUE(arch_jump_label_transform_queue(&t.entry, JUMP_LABEL_NOP));
    EXPECT_EQ(t.code[1], NOP);
}

} // namespace

// The vDSO as built: its counter reads carry records for enhanced counter
// virtualisation, each over an ISB and an MRS of the virtual counter. A
// damaged image yields no records rather than a walk outside it.
TEST(VdsoAlternatives, ImageRecords)
{
    std::ifstream f(KOVRA_VDSO_SO, std::ios::binary);
    ASSERT_TRUE(f.good());
    std::vector<char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    const alt_region r = elf_alt_region(image.data(), image.size());
    ASSERT_NE(r.begin, r.end);
    for (const alt_instr *a = r.begin; a < r.end; a++) {
        const u32 *orig = alt_orig_ptr(a);
        EXPECT_EQ(a->cpufeature, ARM64_HAS_ECV);
        EXPECT_EQ(a->orig_len, 8);
        EXPECT_EQ(a->alt_len, 8);
        EXPECT_EQ(orig[0], 0xd5033fdfu);               // ISB
        EXPECT_EQ(orig[1] & ~0x1fu, 0xd53be040u);      // MRS Xt, CNTVCT_EL0
    }

    struct Damage {
        const char *what;
        size_t size;
        size_t at;
        unsigned char value;
    };
    const Damage damage[] = {
        {"cut inside the ELF header", 0x30, 0, 0},
        {"section headers beyond the end", image.size(), 0x2f, 0x7f},
        {"string table index out of range", image.size(), 0x3e, 0xff},
    };
    for (const Damage &d : damage) {
        std::vector<char> bad(image.begin(), image.begin() + static_cast<long>(d.size));
        if (d.value)
            bad[d.at] = static_cast<char>(d.value);
        const alt_region none = elf_alt_region(bad.data(), bad.size());
        EXPECT_EQ(none.begin, none.end) << d.what;
    }
}
