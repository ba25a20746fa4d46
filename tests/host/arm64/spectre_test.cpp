// Speculation mitigations on made-up CPUs and firmware: which CPUs are
// affected, what each CPU's enable step decides, the isolation decision,
// the store-bypass prctl and the texts of the vulnerability reports.

#include <gtest/gtest.h>

#include <string>

#include <asm/boot.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <kovra/errno.h>

#include "../../../arch/arm64/kernel/cpufeature_internal.h"
#include "cpu_env.h"
#include "spectre_env.h"

namespace {

constexpr u32 CORTEX_A57 = 0x411fd070;  // in the Spectre v2/v4 lists, BHB loop of 8
constexpr u32 CORTEX_A510 = 0x410fd460; // BHB-safe, not Spectre-v2-safe
constexpr u32 NEOVERSE_N1 = 0x410fd0c0;
constexpr u32 FALKOR = 0x510f8000;
constexpr u32 CORTEX_A53 = 0x410fd034;  // safe from everything here
constexpr u32 THUNDERX_R1 = 0x430f0a11; // needs global kernel mappings
constexpr u32 UNKNOWN_CORE = 0x000f0510;

constexpr u64 CSV2(u64 v) { return v << 56; }
constexpr u64 CSV3 = 1ULL << 60;

class Spectre : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_cpu_features();
        reset_spectre_env();
        init_cpucap_indirect_list();
        cpu = fake_cpu{};
        current_fake_cpu = &cpu;
    }

    void on(u32 midr, u64 pfr0 = 0)
    {
        cpu.midr = midr;
        cpu.regs[SYS_ID_AA64PFR0_EL1] = pfr0;
    }

    std::string report(ssize_t (*show)(device *, dev_attr *, char *))
    {
        char buf[4096];
        const ssize_t n = show(nullptr, nullptr, buf);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

    fake_cpu cpu;
};

TEST_F(Spectre, V2FirmwareAnswers)
{
    struct Case {
        const char *what;
        u32 midr;
        fw_conduit_kind conduit;
        long wa1; // 99: no answer
        bool affected;
        mitigation_state state;
    } cases[] = {
        {"CSV2 in hardware", UNKNOWN_CORE, SMCCC_CONDUIT_HVC, 0, false, SPECTRE_UNAFFECTED},
        {"safe list", CORTEX_A53, SMCCC_CONDUIT_NONE, 99, false, SPECTRE_UNAFFECTED},
        {"no conduit", CORTEX_A57, SMCCC_CONDUIT_NONE, 99, true, SPECTRE_VULNERABLE},
        {"firmware mitigates by HVC", CORTEX_A57, SMCCC_CONDUIT_HVC, 0, true, SPECTRE_MITIGATED},
        {"firmware mitigates by SMC", CORTEX_A57, SMCCC_CONDUIT_SMC, 0, true, SPECTRE_MITIGATED},
        {"firmware says not affected", CORTEX_A57, SMCCC_CONDUIT_HVC, 1, false, SPECTRE_UNAFFECTED},
        {"firmware without the call", CORTEX_A57, SMCCC_CONDUIT_HVC, 99, true, SPECTRE_VULNERABLE},
        {"firmware answers oddly", CORTEX_A57, SMCCC_CONDUIT_SMC, 2, true, SPECTRE_VULNERABLE},
    };
    for (const Case &c : cases) {
        SetUp();
        on(c.midr, c.midr == UNKNOWN_CORE ? CSV2(1) : 0);
        fake_fw.conduit = c.conduit;
        if (c.wa1 != 99)
            fake_fw.features[ARM_SMCCC_ARCH_WORKAROUND_1] = c.wa1;
        EXPECT_EQ(has_spectre_v2(nullptr, SCOPE_LOCAL_CPU), c.affected) << c.what;
        spectre_v2_enable_mitigation(nullptr);
        EXPECT_EQ(arm64_get_spectre_v2_state(), c.state) << c.what;
        EXPECT_EQ(this_cpu_bp_hardening()->fn != nullptr, c.state == SPECTRE_MITIGATED) << c.what;
    }
}

// Falkor scrubs its return stack itself; a hypervisor below gets the direct
// vector slot.
TEST_F(Spectre, V2CallbackChoice)
{
    on(FALKOR);
    fake_fw.conduit = SMCCC_CONDUIT_SMC;
    fake_fw.features[ARM_SMCCC_ARCH_WORKAROUND_1] = 0;
    fake_machine.hyp_mode = true;
    spectre_v2_enable_mitigation(nullptr);
    EXPECT_EQ(this_cpu_bp_hardening()->fn, &qcom_link_stack_sanitisation);
    EXPECT_EQ(this_cpu_bp_hardening()->slot, 1u);
}

TEST_F(Spectre, V2DisabledOnTheCommandLine)
{
    on(CORTEX_A57);
    fake_fw.conduit = SMCCC_CONDUIT_HVC;
    fake_fw.features[ARM_SMCCC_ARCH_WORKAROUND_1] = 0;
    arm64_spectre.nospectre_v2 = true;
    spectre_v2_enable_mitigation(nullptr);
    spectre_v2_enable_mitigation(nullptr);
    EXPECT_EQ(arm64_get_spectre_v2_state(), SPECTRE_VULNERABLE);
    EXPECT_EQ(this_cpu_bp_hardening()->fn, nullptr);
    const std::string log = take_log();
    const std::string msg = "spectre-v2 mitigation disabled by command line option";
    ASSERT_NE(log.find(msg), std::string::npos);
    EXPECT_EQ(log.find(msg, log.find(msg) + 1), std::string::npos) << "printed once";
}

// A CSV2 CPU and a vulnerable one with firmware help: the system is
// mitigated, only the vulnerable CPU calls firmware, and neither needs BHB
// handling.
TEST_F(Spectre, MixedSystemReportsHardening)
{
    on(NEOVERSE_N1, CSV2(3));
    fake_fw.conduit = SMCCC_CONDUIT_HVC;
    fake_fw.features[ARM_SMCCC_ARCH_WORKAROUND_1] = 0;
    EXPECT_FALSE(is_spectre_bhb_affected(nullptr, SCOPE_LOCAL_CPU));
    spectre_v2_enable_mitigation(nullptr);
    EXPECT_EQ(this_cpu_bp_hardening()->fn, nullptr);

    on(CORTEX_A510);
    EXPECT_FALSE(is_spectre_bhb_affected(nullptr, SCOPE_LOCAL_CPU));
    spectre_v2_enable_mitigation(nullptr);
    EXPECT_EQ(this_cpu_bp_hardening()->fn, &call_hvc_arch_workaround_1);
    EXPECT_EQ(report(cpu_show_spectre_v2), "Mitigation: Branch predictor hardening\n");
}

// The state of the system only ever moves towards "vulnerable".
TEST_F(Spectre, StatesOnlyRise)
{
    on(CORTEX_A57);
    spectre_v2_enable_mitigation(nullptr); // no firmware: vulnerable
    on(UNKNOWN_CORE, CSV2(1));
    spectre_v2_enable_mitigation(nullptr);
    EXPECT_EQ(arm64_get_spectre_v2_state(), SPECTRE_VULNERABLE);
}

TEST_F(Spectre, V4)
{
    struct Case {
        const char *what;
        u32 midr;
        bool ssbs;
        fw_conduit_kind conduit;
        long wa2; // 99: no answer
        spectre_v4_policy policy;
        bool affected;
        mitigation_state state;
        int ssbs_written;  // -1 untouched
        int wa2_arg;       // -1 not called
    } cases[] = {
        {"safe list", CORTEX_A53, false, SMCCC_CONDUIT_NONE, 99, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, false,
         SPECTRE_UNAFFECTED, -1, -1},
        {"SSBS", UNKNOWN_CORE, true, SMCCC_CONDUIT_NONE, 99, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, true,
         SPECTRE_MITIGATED, 0, -1},
        {"SSBS forced off", UNKNOWN_CORE, true, SMCCC_CONDUIT_NONE, 99, SPECTRE_V4_POLICY_MITIGATION_DISABLED,
         true, SPECTRE_VULNERABLE, 1, -1},
        {"firmware mitigates", CORTEX_A57, false, SMCCC_CONDUIT_HVC, 0, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC,
         true, SPECTRE_MITIGATED, -1, 1},
        {"firmware, forced off", CORTEX_A57, false, SMCCC_CONDUIT_HVC, 0, SPECTRE_V4_POLICY_MITIGATION_DISABLED,
         true, SPECTRE_VULNERABLE, -1, 0},
        {"firmware not required", CORTEX_A57, false, SMCCC_CONDUIT_SMC, -2, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC,
         false, SPECTRE_UNAFFECTED, -1, -1},
        {"firmware says unaffected", CORTEX_A57, false, SMCCC_CONDUIT_SMC, 1, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC,
         false, SPECTRE_UNAFFECTED, -1, -1},
        {"no help", CORTEX_A57, false, SMCCC_CONDUIT_NONE, 99, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, true,
         SPECTRE_VULNERABLE, -1, -1},
    };
    for (const Case &c : cases) {
        SetUp();
        on(c.midr);
        if (c.ssbs)
            cpu.regs[SYS_ID_AA64PFR1_EL1] = 1ULL << 4;
        fake_fw.conduit = c.conduit;
        if (c.wa2 != 99)
            fake_fw.features[ARM_SMCCC_ARCH_WORKAROUND_2] = c.wa2;
        arm64_spectre.ssbd_policy = c.policy;
        EXPECT_EQ(has_spectre_v4(nullptr, SCOPE_LOCAL_CPU), c.affected) << c.what;
        spectre_v4_enable_mitigation(nullptr);
        EXPECT_EQ(arm64_get_spectre_v4_state(), c.state) << c.what;
        EXPECT_EQ(fake_machine.ssbs, c.ssbs_written) << c.what;
        EXPECT_EQ(fake_fw.workaround_2_calls ? static_cast<int>(fake_fw.workaround_2_last) : -1, c.wa2_arg)
            << c.what;
        EXPECT_EQ(fake_machine.undef_hooks, c.ssbs ? 1 : 0) << c.what;
    }
}

TEST_F(Spectre, StoreBypassPrctl)
{
    struct Case {
        spectre_v4_policy policy;
        unsigned long ctrl;
        bool force_disabled;
        int err;
        int get_after; // -1: not checked
    } cases[] = {
        {SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, PR_SPEC_DISABLE, false, 0, 5},
        {SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, PR_SPEC_ENABLE, false, 0, 3},
        {SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, PR_SPEC_FORCE_DISABLE, false, 0, 9},
        {SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, PR_SPEC_DISABLE_NOEXEC, false, 0, 0x11},
        {SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, PR_SPEC_ENABLE, true, -EPERM, 9},
        {SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, PR_SPEC_DISABLE_NOEXEC, true, -EPERM, 9},
        {SPECTRE_V4_POLICY_MITIGATION_DYNAMIC, 32, false, -ERANGE, -1},
        {SPECTRE_V4_POLICY_MITIGATION_DISABLED, PR_SPEC_DISABLE, false, -EPERM, 2},
        {SPECTRE_V4_POLICY_MITIGATION_DISABLED, PR_SPEC_FORCE_DISABLE, false, -EPERM, 2},
        {SPECTRE_V4_POLICY_MITIGATION_ENABLED, PR_SPEC_ENABLE, false, -EPERM, 0},
        {SPECTRE_V4_POLICY_MITIGATION_ENABLED, PR_SPEC_DISABLE_NOEXEC, false, -EPERM, 0},
        {SPECTRE_V4_POLICY_MITIGATION_ENABLED, PR_SPEC_DISABLE, false, 0, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        arm64_spectre.ssbd_policy = c.policy;
        arm64_spectre.v4_state = SPECTRE_MITIGATED;
        u64 pstate = 0;
        spec_ssb_task task = {};
        task.force_disable = c.force_disabled;
        task.disable = c.force_disabled;
        task.pstate = &pstate;
        EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, c.ctrl), c.err) << c.policy << " " << c.ctrl;
        if (c.get_after >= 0)
            EXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), c.get_after) << c.policy << " " << c.ctrl;
        if (c.err == 0) {
            // Speculation stays allowed in user space only where the task asked.
            const bool ssbs = pstate & (1ULL << 12);
            EXPECT_EQ(ssbs, c.policy == SPECTRE_V4_POLICY_MITIGATION_DYNAMIC && !task.tif_ssbd)
                << c.policy << " " << c.ctrl;
        }
    }
}

TEST_F(Spectre, StoreBypassForcedOffReportsVulnerable)
{
    on(UNKNOWN_CORE);
    cpu.regs[SYS_ID_AA64PFR1_EL1] = 1ULL << 4;
    arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_DISABLED;
    spectre_v4_enable_mitigation(nullptr);
    spec_ssb_task task = {};
    EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE), -EPERM);
    EXPECT_EQ(report(cpu_show_spec_store_bypass), "Vulnerable\n");
    EXPECT_EQ(fake_machine.sctlr & (1ULL << 44), 1ULL << 44) << "SSBS kept on entry to the kernel";
}

TEST_F(Spectre, StoreBypassUnaffectedSystem)
{
    spec_ssb_task task = {};
    EXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), 0);
    EXPECT_EQ(arch_prctl_spec_ctrl_get(&task, 1), -ENODEV) << "only store bypass is known";
    EXPECT_EQ(arch_prctl_spec_ctrl_set(&task, 1, PR_SPEC_DISABLE), -ENODEV);
    EXPECT_EQ(report(cpu_show_spec_store_bypass), "Not affected\n");
}

TEST_F(Spectre, BhbLoopCounts)
{
    struct Case {
        u32 midr;
        u64 isar2;
        bool affected;
        u8 k;
    } cases[] = {
        {0x410fd4e0, 0, true, 132}, {0x410fd810, 0, true, 38}, {0x480fd010, 0, true, 32},
        {0x410fd0b0, 0, true, 24},  {0xc00fac30, 0, true, 11}, {CORTEX_A57, 0, true, 8},
        {UNKNOWN_CORE, 0, true, 0}, {CORTEX_A510, 0, false, 0},
        {0x410fd4e0, 1ULL << 28, true, 0}, // ClearBHB: no loop needed
    };
    for (const Case &c : cases) {
        SetUp();
        on(c.midr);
        cpu.regs[SYS_ID_AA64ISAR2_EL1] = c.isar2;
        EXPECT_EQ(is_spectre_bhb_affected(nullptr, SCOPE_LOCAL_CPU), c.affected) << std::hex << c.midr;
        EXPECT_EQ(get_spectre_bhb_loop_value(), c.k) << std::hex << c.midr;
        EXPECT_EQ(arm64_spectre.all_cpus_bhb_safe, !c.affected) << std::hex << c.midr;
    }
    // The largest count any CPU needs wins.
    SetUp();
    on(CORTEX_A57);
    is_spectre_bhb_affected(nullptr, SCOPE_LOCAL_CPU);
    on(0x410fd0b0);
    is_spectre_bhb_affected(nullptr, SCOPE_LOCAL_CPU);
    on(CORTEX_A57);
    is_spectre_bhb_affected(nullptr, SCOPE_LOCAL_CPU);
    EXPECT_EQ(get_spectre_bhb_loop_value(), 24);
}

TEST_F(Spectre, BhbEnableChoosesOneMitigation)
{
    struct Case {
        const char *what;
        u32 midr;
        u64 mmfr1, isar2;
        long wa3; // 99: no answer
        mitigation_state v2;
        bool off;
        mitigation_state state;
        int bit;   // -1 none
        u32 slot;  // vector slot + 1, 0 untouched
    } cases[] = {
        {"hardware", UNKNOWN_CORE, 1ULL << 60, 0, 99, SPECTRE_UNAFFECTED, false, SPECTRE_MITIGATED, BHB_HW, 0},
        {"instruction", UNKNOWN_CORE, 0, 1ULL << 28, 99, SPECTRE_UNAFFECTED, false, SPECTRE_MITIGATED, BHB_INSN, 3},
        {"loop", CORTEX_A57, 0, 0, 99, SPECTRE_MITIGATED, false, SPECTRE_MITIGATED, BHB_LOOP, 1},
        {"firmware", UNKNOWN_CORE, 0, 0, 0, SPECTRE_UNAFFECTED, false, SPECTRE_MITIGATED, BHB_FW, 2},
        {"nothing", UNKNOWN_CORE, 0, 0, 99, SPECTRE_UNAFFECTED, false, SPECTRE_VULNERABLE, -1, 0},
        {"v2 vulnerable", CORTEX_A57, 0, 0, 0, SPECTRE_VULNERABLE, false, SPECTRE_VULNERABLE, -1, 0},
        {"mitigations=off", CORTEX_A57, 0, 0, 0, SPECTRE_MITIGATED, true, SPECTRE_VULNERABLE, -1, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        on(c.midr);
        cpu.regs[SYS_ID_AA64MMFR1_EL1] = c.mmfr1;
        cpu.regs[SYS_ID_AA64ISAR2_EL1] = c.isar2;
        fake_fw.conduit = SMCCC_CONDUIT_HVC;
        if (c.wa3 != 99)
            fake_fw.features[ARM_SMCCC_ARCH_WORKAROUND_3] = c.wa3;
        arm64_spectre.v2_state = c.v2;
        host_mitigations_off = c.off;
        spectre_bhb_enable_mitigation(nullptr);
        EXPECT_EQ(arm64_get_spectre_bhb_state(), c.state) << c.what;
        EXPECT_EQ(arm64_spectre.bhb_mitigations, c.bit < 0 ? 0u : 1u << c.bit) << c.what;
        EXPECT_EQ(this_cpu_vector_slot(), c.slot) << c.what;
        EXPECT_EQ(is_spectre_bhb_fw_mitigated(), c.bit == BHB_FW) << c.what;
    }
    EXPECT_NE(take_log().find("spectre-bhb mitigation disabled by command line option"), std::string::npos);
}

TEST_F(Spectre, V2ReportTexts)
{
    struct Case {
        mitigation_state v2, bhb;
        bool ebpf;
        const char *text;
    } cases[] = {
        {SPECTRE_UNAFFECTED, SPECTRE_UNAFFECTED, false, "Not affected\n"},
        {SPECTRE_MITIGATED, SPECTRE_UNAFFECTED, false, "Mitigation: Branch predictor hardening\n"},
        {SPECTRE_VULNERABLE, SPECTRE_UNAFFECTED, false, "Vulnerable\n"},
        {SPECTRE_UNAFFECTED, SPECTRE_MITIGATED, false, "Mitigation: CSV2, BHB\n"},
        {SPECTRE_UNAFFECTED, SPECTRE_VULNERABLE, false, "Mitigation: CSV2, but not BHB\n"},
        {SPECTRE_MITIGATED, SPECTRE_MITIGATED, false, "Mitigation: Branch predictor hardening, BHB\n"},
        {SPECTRE_MITIGATED, SPECTRE_VULNERABLE, true, "Mitigation: Branch predictor hardening, but not BHB\n"},
        {SPECTRE_MITIGATED, SPECTRE_MITIGATED, true, "Vulnerable: Unprivileged eBPF enabled\n"},
        {SPECTRE_VULNERABLE, SPECTRE_VULNERABLE, false, "Vulnerable\n"},
    };
    for (const Case &c : cases) {
        arm64_spectre.v2_state = c.v2;
        arm64_spectre.bhb_state = c.bhb;
        fake_machine.unpriv_ebpf = c.ebpf;
        EXPECT_EQ(report(cpu_show_spectre_v2), c.text) << c.v2 << " " << c.bhb;
    }
    EXPECT_EQ(report(cpu_show_spectre_v1), "Mitigation: __user pointer sanitization\n");
}

TEST_F(Spectre, UnprivilegedEbpfWarning)
{
    arm64_spectre.v2_state = SPECTRE_MITIGATED;
    arm64_spectre.bhb_state = SPECTRE_MITIGATED;
    unpriv_ebpf_notify(1);
    EXPECT_EQ(take_log(), "");
    unpriv_ebpf_notify(0);
    EXPECT_NE(take_log().find("WARNING: Unprivileged eBPF is enabled, data leaks possible via Spectre v2 BHB "
                              "attacks!"),
              std::string::npos);
    arm64_spectre.v2_state = SPECTRE_VULNERABLE;
    unpriv_ebpf_notify(0);
    EXPECT_EQ(take_log(), "");
}

TEST_F(Spectre, KptiDecision)
{
    struct Case {
        const char *what;
        u32 midr;
        u64 pfr0;
        bool e0pd;
        bool kaslr;
        s32 option; // as "kpti=" leaves it
        bool off;
        bool wanted;
        bool meltdown_safe;
        const char *message; // nullptr: none
        bool ng_early;       // kernel tables built non-global from the start
    } cases[] = {
        {"safe core", CORTEX_A57, 0, false, false, 0, false, false, true, nullptr, false},
        {"CSV3", UNKNOWN_CORE, CSV3, false, false, 0, false, false, true, nullptr, false},
        {"unsafe core", UNKNOWN_CORE, 0, false, false, 0, false, true, false, nullptr, false},
        {"KASLR", CORTEX_A57, 0, false, true, 0, false, true, true,
         "kernel page table isolation forced ON by KASLR", true},
        {"KASLR with E0PD", CORTEX_A57, 0, true, true, 0, false, false, true, nullptr, false},
        {"kpti=0 with KASLR", UNKNOWN_CORE, 0, false, true, -1, false, false, false,
         "kernel page table isolation forced OFF by kpti command line option", false},
        {"kpti=1", CORTEX_A57, 0, false, false, 1, false, true, true,
         "kernel page table isolation forced ON by kpti command line option", false},
        {"mitigations=off", UNKNOWN_CORE, 0, false, false, 0, true, false, false,
         "kernel page table isolation forced OFF by mitigations=off", false},
        {"KASLR wins over mitigations=off", UNKNOWN_CORE, 0, false, true, 0, true, true, false,
         "kernel page table isolation forced ON by KASLR", true},
        {"ThunderX cannot", THUNDERX_R1, 0, false, true, 0, false, false, false,
         "kernel page table isolation forced OFF by ARM64_WORKAROUND_CAVIUM_27456", false},
    };
    for (const Case &c : cases) {
        SetUp();
        on(c.midr, c.pfr0);
        if (c.e0pd) {
            cpu.regs[SYS_ID_AA64MMFR2_EL1] = 1ULL << 60;
            init_cpu_ftr_reg(SYS_ID_AA64MMFR2_EL1, 1ULL << 60);
        }
        if (c.kaslr)
            kimage_vaddr = KIMAGE_VADDR + 0x200000;
        arm64_spectre.kpti_forced = c.option;
        host_mitigations_off = c.off;
        take_log();
        EXPECT_EQ(kpti_wanted_early(), c.ng_early) << c.what;
        EXPECT_EQ(unmap_kernel_at_el0(nullptr, SCOPE_LOCAL_CPU), c.wanted) << c.what;
        EXPECT_EQ(arm64_spectre.meltdown_safe, c.meltdown_safe) << c.what;
        const std::string log = take_log();
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        else
            EXPECT_EQ(log, "") << c.what;
    }
}

// Isolation that is decided but not in force is not reported as a
// mitigation.
TEST_F(Spectre, MeltdownReport)
{
    EXPECT_EQ(report(cpu_show_meltdown), "Not affected\n");
    arm64_spectre.meltdown_safe = false;
    EXPECT_EQ(report(cpu_show_meltdown), "Vulnerable\n");
    cpu_hwcaps[ARM64_UNMAP_KERNEL_AT_EL0 / 64] |= 1ULL << (ARM64_UNMAP_KERNEL_AT_EL0 % 64);
    EXPECT_EQ(report(cpu_show_meltdown), "Vulnerable\n");
    arm64_use_ng_mappings = true;
    EXPECT_EQ(report(cpu_show_meltdown), "Mitigation: PTI\n");
}

// The first CPU to enable isolation rewrites the kernel tables once; every
// CPU then returns to user space through the trampoline, which installs the
// table itself: a branch-history table chosen earlier is kept, at the
// trampoline's alias. Without isolation the hardened table goes straight to
// VBAR_EL1.
TEST_F(Spectre, KptiEnableAndVectors)
{
    on(CORTEX_A57);
    arm64_spectre.v2_state = SPECTRE_MITIGATED;
    spectre_bhb_enable_mitigation(nullptr);
    EXPECT_EQ(this_cpu_var(this_cpu_vector), 0x20000UL + EL1_VECTOR_BHB_LOOP * 0x800);
    EXPECT_EQ(fake_machine.vbar, 0x20000UL + EL1_VECTOR_BHB_LOOP * 0x800);

    SetUp();
    cpu_hwcaps[ARM64_UNMAP_KERNEL_AT_EL0 / 64] |= 1ULL << (ARM64_UNMAP_KERNEL_AT_EL0 % 64);
    kpti_install_ng_mappings(nullptr);
    EXPECT_EQ(fake_machine.ng_rewrites, 1);
    EXPECT_TRUE(arm64_use_ng_mappings);
    EXPECT_EQ(this_cpu_vector_slot(), EL1_VECTOR_KPTI + 1);
    EXPECT_EQ(this_cpu_var(this_cpu_vector), 0x10000UL + EL1_VECTOR_KPTI * 0x800);
    EXPECT_EQ(fake_machine.vbar, 0UL);

    // The next CPU mitigates branch history first.
    this_cpu_var(this_cpu_vector) = 0;
    on(CORTEX_A57);
    arm64_spectre.v2_state = SPECTRE_MITIGATED;
    spectre_bhb_enable_mitigation(nullptr);
    kpti_install_ng_mappings(nullptr);
    EXPECT_EQ(fake_machine.ng_rewrites, 1);
    EXPECT_EQ(this_cpu_vector_slot(), EL1_VECTOR_BHB_LOOP + 1);
    EXPECT_EQ(this_cpu_var(this_cpu_vector), 0x10000UL + EL1_VECTOR_BHB_LOOP * 0x800);
    EXPECT_EQ(fake_machine.vbar, 0UL);
}

// Spectre v3a moves the hypervisor to the indirect vectors on affected CPUs.
TEST_F(Spectre, V3aSlot)
{
    on(CORTEX_A57);
    EXPECT_TRUE(has_spectre_v3a(nullptr, SCOPE_LOCAL_CPU));
    const cpu_capability *cap = cpucap_entry(ARM64_SPECTRE_V3A);
    ASSERT_NE(cap, nullptr);
    spectre_v3a_enable_mitigation(cap);
    EXPECT_EQ(this_cpu_bp_hardening()->slot, 2u);
    on(CORTEX_A53);
    EXPECT_FALSE(has_spectre_v3a(nullptr, SCOPE_LOCAL_CPU));
}

} // namespace

// The entry code's sites as the system-wide pass rewrites them. Each case
// sets up the decided state, runs one callback over one site and compares
// the words written with what the architecture encodes.
TEST_F(Spectre, PatchCallbacks)
{
    constexpr u32 NOP = 0xd503201f, MOV_W30_32 = 0x5280041e, MOV_X5_1 = 0xd2800025, BRANCH = 0x14000007;
    struct Case {
        const char *what;
        void (*setup)();
        void (*cb)(const alt_instr *, u32 *, u32 *, int);
        u32 orig;
        u32 want;
    };
    const Case cases[] = {
        {"conduit smc", [] { fake_fw.conduit = SMCCC_CONDUIT_SMC; }, smccc_patch_fw_mitigation_conduit, NOP,
         0xd4000003},
        {"conduit hvc", [] { fake_fw.conduit = SMCCC_CONDUIT_HVC; }, smccc_patch_fw_mitigation_conduit, NOP,
         0xd4000002},
        {"no conduit keeps the nop", [] {}, smccc_patch_fw_mitigation_conduit, NOP, NOP},
        {"loop count into w30", [] { arm64_spectre.max_bhb_k = 8; }, spectre_bhb_patch_loop_iter, MOV_W30_32,
         0x5280011e},
        {"loop count into x5", [] { arm64_spectre.max_bhb_k = 24; }, spectre_bhb_patch_loop_iter, MOV_X5_1,
         0xd2800305},
        {"loop in use", [] { arm64_spectre.bhb_mitigations = 1U << BHB_LOOP; },
         spectre_bhb_patch_loop_mitigation_enable, BRANCH, NOP},
        {"loop not in use", [] { arm64_spectre.bhb_mitigations = 1U << BHB_FW; },
         spectre_bhb_patch_loop_mitigation_enable, BRANCH, BRANCH},
        {"firmware in use", [] { arm64_spectre.bhb_mitigations = 1U << BHB_FW; },
         spectre_bhb_patch_fw_mitigation_enabled, BRANCH, NOP},
        {"firmware not in use", [] {}, spectre_bhb_patch_fw_mitigation_enabled, BRANCH, BRANCH},
        {"wa3 number into w3", [] { arm64_spectre.bhb_mitigations = 1U << BHB_FW; }, spectre_bhb_patch_wa3,
         0x52800003, 0x32013be3},
        {"wa3 without firmware", [] {}, spectre_bhb_patch_wa3, 0x52800003, 0x52800003},
        {"v4 dynamic: call may be needed",
         [] { arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_DYNAMIC; },
         spectre_v4_patch_fw_mitigation_enable, BRANCH, NOP},
        {"v4 forced on: no per-task call",
         [] { arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_ENABLED; },
         spectre_v4_patch_fw_mitigation_enable, BRANCH, BRANCH},
        {"v4 with SSBS: no firmware",
         [] {
             arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
             cpu_hwcaps[ARM64_SSBS / 64] |= 1ULL << (ARM64_SSBS % 64);
         },
         spectre_v4_patch_fw_mitigation_enable, BRANCH, BRANCH},
        {"v4 with mitigations=off",
         [] {
             arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
             host_mitigations_off = true;
         },
         spectre_v4_patch_fw_mitigation_enable, BRANCH, BRANCH},
    };
    for (const Case &c : cases) {
        SetUp();
        c.setup();
        u32 orig = c.orig, out = c.orig;
        c.cb(nullptr, &orig, &out, 1);
        EXPECT_EQ(out, c.want) << c.what;
        EXPECT_EQ(orig, c.orig) << c.what; // only the write alias changes
    }
    take_log();

    // CLRBHB and its ISB stay only where the instruction is the mitigation.
    for (const bool insn : {false, true}) {
        SetUp();
        arm64_spectre.bhb_mitigations = insn ? 1U << BHB_INSN : 1U << BHB_LOOP;
        u32 orig[2] = {0xd50322df, 0xd5033fdf}, out[2] = {orig[0], orig[1]};
        spectre_bhb_patch_clearbhb(nullptr, orig, out, 2);
        EXPECT_EQ(out[0], insn ? orig[0] : NOP);
        EXPECT_EQ(out[1], insn ? orig[1] : NOP);
    }
}
