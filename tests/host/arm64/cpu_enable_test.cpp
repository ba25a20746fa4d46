// Per-CPU enable steps of capabilities and errata: which system-register
// bits each CPU changes, and the cache-type mismatch that traps EL0 reads of
// CTR_EL0.

#include <gtest/gtest.h>

#include <asm/sysreg.h>

#include "../../../arch/arm64/kernel/cpufeature_internal.h"
#include "cpu_env.h"
#include "spectre_env.h"

namespace {

constexpr u64 CTR_BASE = 0x84448004;  // IDC clear, DminLine 4
constexpr u64 CLIDR_POU = 0x09200003; // LoUU 1, LoC 1, LoUIS 1: cleaning to the PoU is needed
constexpr u64 CLIDR_NONE = 0;         // no levels to clean

class CpuEnable : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_cpu_features();
        init_cpucap_indirect_list();
        cpu = fake_cpu{};
        current_fake_cpu = &cpu;
    }

    void enable(unsigned int num)
    {
        const cpu_capability *cap = cpucap_entry(num);
        ASSERT_NE(cap, nullptr);
        ASSERT_NE(cap->cpu_enable, nullptr);
        cap->cpu_enable(cap);
    }

    fake_cpu cpu;
};

TEST_F(CpuEnable, EffectiveCtr)
{
    EXPECT_EQ(effective_ctr(CTR_BASE, CLIDR_POU), CTR_BASE);
    EXPECT_EQ(effective_ctr(CTR_BASE, CLIDR_NONE), CTR_BASE | CTR_IDC);
    EXPECT_EQ(effective_ctr(CTR_BASE, 0x01000003), CTR_BASE | CTR_IDC) << "LoC 1 but LoUU and LoUIS 0";
}

TEST_F(CpuEnable, MismatchedCacheTypeTrapsCtr)
{
    struct Case {
        const char *what;
        u64 sys_ctr, cpu_ctr, clidr;
        bool mismatched;
    } cases[] = {
        {"same", CTR_BASE, CTR_BASE, CLIDR_POU, false},
        {"smaller D-line", CTR_BASE, 0x84438004, CLIDR_POU, true},
        {"IDC only by its cache levels", CTR_BASE | CTR_IDC, CTR_BASE, CLIDR_NONE, false},
        {"IDC missing", CTR_BASE | CTR_IDC, CTR_BASE, CLIDR_POU, true},
    };
    for (const Case &c : cases) {
        SetUp();
        init_cpu_ftr_reg(SYS_CTR_EL0, c.sys_ctr);
        cpu.regs[SYS_CTR_EL0] = c.cpu_ctr;
        cpu.regs[SYS_CLIDR_EL1] = c.clidr;
        const cpu_capability *cap = cpucap_entry(ARM64_MISMATCHED_CACHE_TYPE);
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(cap->matches(cap, SCOPE_LOCAL_CPU), c.mismatched) << c.what;
        fake_machine.sctlr = SCTLR_EL1_UCT;
        enable(ARM64_MISMATCHED_CACHE_TYPE);
        EXPECT_EQ(fake_machine.sctlr & SCTLR_EL1_UCT, c.cpu_ctr == c.sys_ctr ? SCTLR_EL1_UCT : 0) << c.what;
    }
}

// Neoverse-N1 with DIC traps CTR_EL0 whatever the other CPUs report.
TEST_F(CpuEnable, Erratum1542419)
{
    cpu.midr = 0x413fd0c1;
    cpu.regs[SYS_CTR_EL0] = CTR_BASE | (1ULL << 29);
    init_cpu_ftr_reg(SYS_CTR_EL0, CTR_BASE | (1ULL << 29));
    const cpu_capability *cap = cpucap_entry(ARM64_WORKAROUND_1542419);
    ASSERT_NE(cap, nullptr);
    EXPECT_TRUE(cap->matches(cap, SCOPE_LOCAL_CPU));
    fake_machine.sctlr = SCTLR_EL1_UCT;
    enable(ARM64_WORKAROUND_1542419);
    EXPECT_EQ(fake_machine.sctlr & SCTLR_EL1_UCT, 0u);
    cpu.regs[SYS_CTR_EL0] = CTR_BASE;
    EXPECT_FALSE(cap->matches(cap, SCOPE_LOCAL_CPU)) << "no DIC, no erratum";
}

TEST_F(CpuEnable, E0pdAndTidcp)
{
    enable(ARM64_HAS_E0PD);
    EXPECT_EQ(fake_machine.tcr & TCR_E0PD1, 0u) << "a CPU without E0PD keeps TCR_EL1 as it is";
    cpu.regs[SYS_ID_AA64MMFR2_EL1] = 1ULL << 60;
    enable(ARM64_HAS_E0PD);
    EXPECT_EQ(fake_machine.tcr & TCR_E0PD1, TCR_E0PD1);
    enable(ARM64_HAS_TIDCP1);
    EXPECT_EQ(fake_machine.sctlr & SCTLR_EL1_TIDCP, SCTLR_EL1_TIDCP);
}

} // namespace
