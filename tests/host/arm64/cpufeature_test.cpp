// The sanitised ID registers: building them from the boot CPU, merging later
// CPUs towards safety, what EL0 reads, and the capability words on top.

#include <gtest/gtest.h>

#include <csetjmp>

#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <kovra/errno.h>

#include "../../../arch/arm64/kernel/cpufeature_internal.h"
#include "cpu_env.h"

namespace {

// A plain AArch64 CPU: 64-byte lines, FP and AdvSIMD, AES+PMULL, LSE,
// AArch32 at EL0, 4K and 64K pages.
fake_cpu base_cpu()
{
    fake_cpu c;
    c.regs[SYS_CTR_EL0] = 0x84448004;   // IDC clear, CWG 4, ERG 4, DminLine 4, L1Ip 2, IminLine 4
    c.regs[SYS_DCZID_EL0] = 0x4;
    c.regs[SYS_CNTFRQ_EL0] = 62500000;
    c.regs[SYS_ID_AA64PFR0_EL1] = 0x0000000001000022; // EL0/EL1 AArch32, GIC sysregs
    c.regs[SYS_ID_AA64ISAR0_EL1] = 0x0000000000210020; // AES+PMULL, CRC32, LSE
    c.regs[SYS_ID_AA64MMFR0_EL1] = 0x0000000000001125;
    c.regs[SYS_ID_AA64MMFR1_EL1] = 0x0000000001000000; // [27:24] = 1 (higher-safe)
    c.regs[SYS_ID_AA64DFR0_EL1] = 0x0000000000000006;
    c.regs[SYS_MVFR0_EL1] = 0x10110222;
    c.regs[SYS_MVFR1_EL1] = 0x12111111;
    c.regs[SYS_ID_ISAR5_EL1] = 0x00011121;
    return c;
}

class CpuFeatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_cpu_features();
        boot = base_cpu();
        current_fake_cpu = &boot;
    }

    void boot_up()
    {
        boot_info = snapshot(boot);
        boot_cpu_data = boot_info;
        init_cpu_features(&boot_info);
    }

    // A second CPU like the boot CPU but for one register.
    void late_cpu(u32 reg, u64 val)
    {
        late = boot;
        late.regs[reg] = val;
        late_info = snapshot(late);
        current_fake_cpu = &late;
        update_cpu_features(1, &late_info, &boot_info);
        current_fake_cpu = &boot;
    }

    fake_cpu boot, late;
    cpuinfo_arm64 boot_info{}, late_info{};
};

TEST_F(CpuFeatures, TablesAreOrderedAndFieldsDisjoint)
{
    sort_ftr_regs();
    EXPECT_EQ(take_log(), "");
    for (size_t i = 0; i < arm64_ftr_regs_count; i++) {
        u64 seen = 0;
        for (const id_field_desc *f = arm64_ftr_regs[i].reg.ftr_bits; f->width; f++) {
            EXPECT_EQ(seen & arm64_ftr_mask(*f), 0u) << arm64_ftr_regs[i].reg.name;
            seen |= arm64_ftr_mask(*f);
        }
    }
}

TEST_F(CpuFeatures, SafeValueRules)
{
    struct Case {
        ftr_type type;
        s64 safe, new_val, cur, want;
    } cases[] = {
        {FTR_EXACT, 6, 1, 2, 6},
        {FTR_LOWER_SAFE, 0, 3, 4, 3},
        {FTR_LOWER_SAFE, 0, -1, 0, -1}, // signed: "not implemented" is lower
        {FTR_HIGHER_SAFE, 0, 1, 2, 2},
        {FTR_HIGHER_OR_ZERO_SAFE, 0, 0, 4, 0},
        {FTR_HIGHER_OR_ZERO_SAFE, 0, 4, 0, 0},
        {FTR_HIGHER_OR_ZERO_SAFE, 0, 3, 4, 4},
    };
    for (const Case &c : cases) {
        id_field_desc f{};
        f.type = c.type;
        f.safe_val = c.safe;
        f.width = 4;
        EXPECT_EQ(arm64_ftr_safe_value(f, c.new_val, c.cur), c.want)
            << c.type << " " << c.new_val << " " << c.cur;
    }
}

TEST_F(CpuFeatures, LateCpuMergesTowardsSafety)
{
    struct Case {
        const char *what;
        u32 reg;
        u64 late_val, want_sys;
        bool warned;
    } cases[] = {
        {"smaller DminLine wins", SYS_CTR_EL0, 0x84438004, 0x84438004, true},
        {"CWG 0 on one CPU gives 0", SYS_CTR_EL0, 0x80448004, 0x80448004, true},
        {"larger CWG is safe", SYS_CTR_EL0, 0x85448004, 0x85448004, true},
        {"non-strict exact L1Ip takes the safe value silently", SYS_CTR_EL0, 0x8444c004,
         0x84448004 | (2u << 14), false},
        {"reserved bits are checked though no field moves", SYS_CTR_EL0, 0x84448004 | (1u << 30),
         0x84448004, true},
        {"higher-safe field takes the larger", SYS_ID_AA64MMFR1_EL1, 0x02000000, 0x02000000, true},
        {"signed FP: not implemented wins", SYS_ID_AA64PFR0_EL1, 0x00000000010f0022,
         0x00000000010f0022, true},
        {"non-strict PARange merges silently", SYS_ID_AA64MMFR0_EL1, 0x1122, 0x1122, false},
    };
    for (const Case &c : cases) {
        SetUp();
        boot_up();
        take_log();
        late_cpu(c.reg, c.late_val);
        EXPECT_EQ(read_sanitised_ftr_reg(c.reg), c.want_sys) << c.what;
        const std::string log = take_log();
        EXPECT_EQ(log.find("SANITY CHECK: Unexpected variation") != std::string::npos, c.warned)
            << c.what << "\n" << log;
        EXPECT_EQ(fake_taints, c.warned ? 1 : 0) << c.what;
    }
}

TEST_F(CpuFeatures, SanityCheckNamesBothValues)
{
    boot_up();
    take_log();
    late_cpu(SYS_CTR_EL0, 0x84438004);
    EXPECT_NE(take_log().find("CPU features: SANITY CHECK: Unexpected variation in "
                              "SYS_CTR_EL0. Boot CPU: 0x00000084448004, CPU1: 0x00000084438004"),
              std::string::npos);
}

struct MrsCase {
    const char *what;
    u32 sys_reg;
    int rt;
    int ret;
    u64 value;
};

TEST_F(CpuFeatures, EmulatedMrs)
{
    boot_up();
    const MrsCase cases[] = {
        {"MIDR_EL1 is the live one", SYS_MIDR_EL1, 3, 0, 0x410fd070},
        {"MPIDR_EL1", SYS_MPIDR_EL1, 0, 0, 0x80000000},
        {"REVIDR_EL1", SYS_REVIDR_EL1, 30, 0, 0},
        {"other CRm 0 registers", sys_reg(3, 0, 0, 0, 1), 0, -EINVAL, 0},
        {"AArch32 block (CRm 1)", SYS_ID_PFR0_EL1, 0, -EINVAL, 0},
        {"CRm 8", sys_reg(3, 0, 0, 8, 0), 0, -EINVAL, 0},
        {"Op1 not 0", sys_reg(3, 1, 0, 4, 0), 0, -EINVAL, 0},
        {"CRn not 0", sys_reg(3, 0, 1, 4, 0), 0, -EINVAL, 0},
        {"unallocated ID register", sys_reg(3, 0, 0, 7, 7), 5, 0, 0},
        // EL0/EL1 hidden, safe 1; GIC hidden, safe 0; FP/AdvSIMD visible.
        {"ID_AA64PFR0_EL1", SYS_ID_AA64PFR0_EL1, 1, 0, 0x11},
        {"ID_AA64ISAR0_EL1 visible", SYS_ID_AA64ISAR0_EL1, 2, 0, 0x210020},
        // Only ECV visible; TGran*_2 exact-safe 1, TGran4/64 signed safe 15.
        {"ID_AA64MMFR0_EL1 hidden safe values", SYS_ID_AA64MMFR0_EL1, 2, 0, 0x00000111ff000000},
        {"DCZID_EL0 is not in the ID space", SYS_DCZID_EL0, 2, -EINVAL, 0},
    };
    for (const MrsCase &c : cases) {
        pt_regs regs{};
        regs.pc = 0x400000;
        regs.regs[c.rt] = 0xdeadbeef;
        EXPECT_EQ(do_emulate_mrs(&regs, c.sys_reg, c.rt), c.ret) << c.what;
        if (c.ret == 0) {
            EXPECT_EQ(regs.regs[c.rt], c.value) << c.what;
            EXPECT_EQ(regs.pc, 0x400004u) << c.what;
        } else {
            EXPECT_EQ(regs.regs[c.rt], 0xdeadbeefu) << c.what;
            EXPECT_EQ(regs.pc, 0x400000u) << c.what;
        }
    }
}

TEST_F(CpuFeatures, MrsInstructionOperands)
{
    boot_up();
    pt_regs regs{};
    regs.regs[7] = 1;
    EXPECT_EQ(emulate_mrs(&regs, 0xd5380507), 0); // mrs x7, id_aa64dfr0_el1
    EXPECT_EQ(regs.regs[7], 0x6u);
    EXPECT_EQ(emulate_mrs(&regs, 0xd538041f), 0); // mrs xzr, id_aa64pfr0_el1: nothing written
    EXPECT_EQ(regs.pc, 8u);
    EXPECT_EQ(emulate_mrs(&regs, 0xd5390000), -EINVAL); // Op1 = 1
}

TEST_F(CpuFeatures, Overrides)
{
    struct Case {
        const char *what;
        id_reg_override *ovr;
        u64 val, mask;
        u64 cpu_val;
        u32 reg;
        const char *message;
        u64 want_sys;
    } cases[] = {
        {"forcing BTI down", &id_aa64pfr1_override, 0, 0xf, 1, SYS_ID_AA64PFR1_EL1,
         "\001" "4" "CPU features: SYS_ID_AA64PFR1_EL1[3:0]: forced to 0\n", 0},
        {"already at the value", &id_aa64pfr1_override, 0, 0xf, 0, SYS_ID_AA64PFR1_EL1,
         "\001" "4" "CPU features: SYS_ID_AA64PFR1_EL1[3:0]: already set to 0\n", 0},
        {"forcing up is refused", &id_aa64pfr1_override, 1, 0xf, 0, SYS_ID_AA64PFR1_EL1,
         "\001" "4" "CPU features: SYS_ID_AA64PFR1_EL1[3:0]: ignoring override to 1\n", 0},
        {"a value without a mask", &id_aa64mmfr1_override, 0xf00, 0, 0x100, SYS_ID_AA64MMFR1_EL1,
         "\001" "4" "CPU features: SYS_ID_AA64MMFR1_EL1[11:8]: impossible override, ignored\n", 0x100},
    };
    for (const Case &c : cases) {
        SetUp();
        *c.ovr = {c.val, c.mask};
        init_cpu_ftr_reg(c.reg, c.cpu_val);
        EXPECT_EQ(take_log(), c.message) << c.what;
        EXPECT_EQ(read_sanitised_ftr_reg(c.reg), c.want_sys) << c.what;
        if (strstr(c.message, "ignor"))
            EXPECT_EQ(c.ovr->val & 0xf00f, 0u) << c.what;
    }
}

TEST_F(CpuFeatures, ElfHwcaps)
{
    boot.regs[SYS_ID_AA64ISAR2_EL1] = 0x1000;      // PAC only through QARMA3
    boot.regs[SYS_ID_AA64ISAR1_EL1] = 0x0000010000; // FCMA
    boot_up();
    setup_cpu_features();
    const unsigned long hwcap = cpu_get_elf_hwcap();
    struct Bit {
        const char *name;
        unsigned bit;
        bool set;
    } bits[] = {
        {"FP", 0, true},   {"ASIMD", 1, true}, {"AES", 3, true},    {"PMULL", 4, true},
        {"CRC32", 7, true}, {"ATOMICS", 8, true}, {"FPHP", 9, false}, {"CPUID", 11, true},
        {"FCMA", 14, true}, {"SHA2", 6, false},  {"PACA", 30, true},  {"PACG", 31, false},
        {"SVE", 22, false},
    };
    for (const Bit &b : bits)
        EXPECT_EQ((hwcap >> b.bit) & 1, b.set ? 1u : 0u) << b.name;
    EXPECT_EQ(cpu_get_elf_hwcap2(), 0u);
    // NEON needs all three MVFR1 SIMD fields; VFPv4 the FMAC field.
    EXPECT_EQ(compat_elf_hwcap & 0x11000, 0x11000u);
    EXPECT_EQ(compat_elf_hwcap2, 0x1fu);
}

TEST_F(CpuFeatures, NoFpMeansNoFpHwcaps)
{
    boot.regs[SYS_ID_AA64PFR0_EL1] = 0x0000000000ff0011; // FP and AdvSIMD not implemented
    boot_up();
    setup_cpu_features();
    EXPECT_EQ(cpu_get_elf_hwcap() & 0x603, 0u);
    EXPECT_TRUE(cpus_have_cap(ARM64_HAS_NO_FPSIMD));
}

TEST_F(CpuFeatures, CapabilitiesDetectedInOrder)
{
    boot.regs[SYS_ID_AA64MMFR1_EL1] |= 0x100000; // PAN
    boot_up();
    setup_cpu_features();
    const std::string log = take_log();
    const size_t gic = log.find("detected: GIC system register CPU interface");
    const size_t crc = log.find("detected: CRC32 instructions");
    const size_t lse = log.find("detected: LSE atomic instructions");
    const size_t pan = log.find("detected: Privileged Access Never");
    ASSERT_NE(crc, std::string::npos);
    ASSERT_NE(pan, std::string::npos);
    // Boot-CPU scope goes first, then system scope in number order.
    EXPECT_LT(gic, crc);
    EXPECT_LT(crc, lse);
    EXPECT_LT(lse, pan);
    EXPECT_TRUE(cpus_have_cap(ARM64_HAS_GIC_CPUIF_SYSREGS));
    EXPECT_FALSE(cpus_have_cap(24));  // no entry: never set
    EXPECT_FALSE(cpus_have_cap(200)); // out of range
    EXPECT_FALSE(this_cpu_has_cap(ARM64_NCAPS));
    take_log();
    dump_cpu_features();
    EXPECT_EQ(take_log().rfind("\0010CPU features: 0x", 0), 0u);
}

TEST_F(CpuFeatures, GicInterfaceDisabledAbove)
{
    boot.sre = false;
    boot_up();
    EXPECT_FALSE(cpus_have_cap(ARM64_HAS_GIC_CPUIF_SYSREGS));
    EXPECT_NE(take_log().find("GIC system register CPU interface present but disabled by "
                              "higher exception level"),
              std::string::npos);
}

TEST_F(CpuFeatures, ErratumByMidr)
{
    boot.midr = 0x410fd080; // every revision of this part is affected
    boot.regs[SYS_ID_ISAR5_EL1] = 0x11;
    boot_up();
    setup_cpu_features();
    EXPECT_TRUE(cpus_have_cap(ARM64_HIDE_COMPAT_AES));
    EXPECT_EQ(compat_elf_hwcap2 & 0x1, 0u); // AArch32 AES hidden
}

TEST_F(CpuFeatures, ErrataByRevision)
{
    struct Case {
        const char *what;
        u32 midr;
        u64 revidr;
        unsigned cap;
        bool affected;
    } cases[] = {
        {"843419 r0p4", 0x410fd034, 0, 54, true},
        {"843419 r0p4 with the fix in REVIDR", 0x410fd034, 1u << 8, 54, false},
        {"843419 r0p3 ignores REVIDR", 0x410fd033, 1u << 8, 54, true},
        {"843419 r1p0 not affected", 0x411fd030, 0, 54, false},
        {"1742098 r0p0 not affected", 0x410fd070, 0, ARM64_HIDE_COMPAT_AES, false},
        {"1742098 r1p2", 0x411fd072, 0, ARM64_HIDE_COMPAT_AES, true},
        {"Kryo by part family", 0x510f2050, 0, 80, true},
        {"845719 r10p4 only", 0x51af8014, 0, 55, true},
        {"845719 r10p3", 0x51af8013, 0, 55, false},
    };
    for (const Case &c : cases) {
        SetUp();
        boot.midr = c.midr;
        boot.regs[SYS_REVIDR_EL1] = c.revidr;
        boot_up();
        EXPECT_EQ(cpus_have_cap(c.cap), c.affected) << c.what;
    }
}

// BF16 is wrong on the affected cores: neither the register view nor the
// capability word may show it.
TEST_F(CpuFeatures, ErratumHidesBf16)
{
    boot.midr = 0x410fd460;
    boot.regs[SYS_ID_AA64ISAR1_EL1] = 0x100000000000; // BF16
    boot_up();
    setup_cpu_features();
    EXPECT_FALSE((cpu_get_elf_hwcap2() >> (78 - 64)) & 1);
    pt_regs regs{};
    ASSERT_EQ(do_emulate_mrs(&regs, SYS_ID_AA64ISAR1_EL1, 0), 0);
    EXPECT_EQ(regs.regs[0], 0u);
}

// A CPU coming up after the decisions: it must match them.
class LateCpu : public CpuFeatures {
protected:
    // 0: accepted, 1: stopped, 2: parked after asking for a panic.
    int bring_up(const fake_cpu &cpu)
    {
        late = cpu;
        current_fake_cpu = &late;
        jmp_buf stop;
        fake_cpu_stop = &stop;
        int result = setjmp(stop);
        if (result == 0)
            check_local_cpu_capabilities();
        fake_cpu_stop = nullptr;
        current_fake_cpu = &boot;
        return result;
    }
};

TEST_F(LateCpu, AfterFinalisation)
{
    boot.regs[SYS_ID_AA64MMFR1_EL1] |= 2; // hardware dirty bits on the boot CPU
    boot_up();
    setup_cpu_features();
    applied_alternatives[0] |= 1ULL << ARM64_ALWAYS_SYSTEM; // as the system pass does
    take_log();

    struct Case {
        const char *what;
        u32 reg;
        u64 val;
        int result;
        const char *message;
    } cases[] = {
        {"same CPU", SYS_ID_AA64PFR0_EL1, 0x0000000001000022, 0, ""},
        {"lacks a system capability", SYS_ID_AA64ISAR0_EL1, 0x0000000000110020, 1,
         "CPU0: Detected conflict for capability 26 (LSE atomic instructions), System: 1, CPU: 0"},
        {"may have a system feature the system lacks", SYS_ID_AA64MMFR1_EL1, 0x0000000001100002,
         0, ""},
        {"weak capabilities may differ", SYS_ID_AA64MMFR1_EL1, 0x0000000001000000, 0, ""},
        {"lacks an advertised HWCAP", SYS_ID_AA64ISAR0_EL1, 0x0000000000210000, 1,
         "CPU0: missing HWCAP: KERNEL_HWCAP_PMULL"},
        {"strict boot feature missing panics", SYS_ID_AA64PFR0_EL1, 0x0000000000000022, 2,
         "CPU0: Detected conflict for capability 34 (GIC system register CPU interface)"},
    };
    for (const Case &c : cases) {
        fake_cpu cpu = boot;
        cpu.regs[c.reg] = c.val;
        EXPECT_EQ(bring_up(cpu), c.result) << c.what;
        const std::string log = take_log();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
    }
    EXPECT_EQ(cpu_boot_status, CPU_PANIC_KERNEL);
}

// Before finalisation a late CPU still adds local capabilities.
TEST_F(LateCpu, BeforeFinalisationDetects)
{
    boot_up();
    EXPECT_FALSE(cpus_have_cap(28));
    fake_cpu thunderx = boot;
    thunderx.midr = 0x430f0a10; // variant 0: no hardware prefetch
    EXPECT_EQ(bring_up(thunderx), 0);
    EXPECT_TRUE(cpus_have_cap(28));
}

} // namespace
