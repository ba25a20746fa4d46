// Speculative-execution vulnerabilities: which CPUs are affected, what the
// firmware offers, the system-wide state of each mitigation (only ever
// moving towards "vulnerable"), the decision on kernel page-table
// isolation, the store-bypass prctl and the reports in sysfs.

#define pr_fmt(fmt) "CPU features: " fmt

#include "cpufeature_internal.h"

#include <kovra/arm-smccc.h>
#include <kovra/bug.h>
#include <kovra/cpu.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kstrtox.h>
#include <kovra/percpu-defs.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/sysfs.h>
#include <asm/alternative.h>
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/traps.h>

spectre_state arm64_spectre;
// The vector table this CPU runs with while user code runs (0: vectors).
DEFINE_PER_CPU(unsigned long, this_cpu_vector);
DEFINE_PER_CPU(u32, this_cpu_vector_slot_pcpu);
// This CPU needs the firmware store-bypass call on every entry and exit of
// user mode; read by the entry code.
DEFINE_PER_CPU(bool, arm64_ssbd_callback_required);
// Kernel mappings are non-global, so a user-space page table can leave the
// kernel out.
bool arm64_use_ng_mappings;

namespace {

DEFINE_PER_CPU(bp_hardening_data, bp_hardening_data_pcpu);
DEFINE_RAW_SPINLOCK(ssbs_hook_lock);

constexpr u64 PSR_SSBS_BIT = 1ULL << 12;
constexpr u64 PSR_AA32_SSBS_BIT = 1ULL << 23;

constexpr u32 rv(u32 variant, u32 revision) { return (variant << 20) | revision; }
constexpr midr_range all(u32 model) { return {model, rv(0, 0), rv(15, 15)}; }

u32 this_midr() { return static_cast<u32>(read_cpuid_id()); }

bool midr_listed(const midr_range *list) { return is_midr_in_range_list(this_midr(), list); }

u64 field(u64 reg, int shift) { return (reg >> shift) & 0xf; }

void update_mitigation_state(mitigation_state *oldp, mitigation_state new_state)
{
    mitigation_state state = __atomic_load_n(oldp, __ATOMIC_RELAXED);
    do {
        if (new_state <= state)
            return;
    } while (!__atomic_compare_exchange_n(oldp, &state, new_state, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
}

// ---- Firmware ----

// ARCH_FEATURES through the firmware conduit; false without one.
bool smccc_arch_features(u32 workaround, long *ret)
{
    arm_smccc_res res = {};
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_HVC:
        __arm_smccc_hvc(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, workaround, 0, 0, 0, 0, 0, 0, &res);
        break;
    case SMCCC_CONDUIT_SMC:
        __arm_smccc_smc(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, workaround, 0, 0, 0, 0, 0, 0, &res);
        break;
    default:
        return false;
    }
    // The result is a 32-bit signed value in w0.
    *ret = static_cast<s32>(res.a0);
    return true;
}

mitigation_state fw_state_1_or_3(u32 workaround)
{
    long ret;
    if (!smccc_arch_features(workaround, &ret))
        return SPECTRE_VULNERABLE;
    if (ret == 0)
        return SPECTRE_MITIGATED;
    if (ret == 1)
        return SPECTRE_UNAFFECTED;
    return SPECTRE_VULNERABLE;
}

mitigation_state spectre_v2_get_cpu_fw_mitigation_state()
{
    return fw_state_1_or_3(ARM_SMCCC_ARCH_WORKAROUND_1);
}

mitigation_state spectre_bhb_get_cpu_fw_mitigation_state()
{
    return fw_state_1_or_3(ARM_SMCCC_ARCH_WORKAROUND_3);
}

mitigation_state spectre_v4_get_cpu_fw_mitigation_state()
{
    long ret;
    if (!smccc_arch_features(ARM_SMCCC_ARCH_WORKAROUND_2, &ret))
        return SPECTRE_VULNERABLE;
    if (ret == 0)
        return SPECTRE_MITIGATED;
    if (ret == 1 || ret == SMCCC_RET_NOT_REQUIRED)
        return SPECTRE_UNAFFECTED;
    return SPECTRE_VULNERABLE;
}

void call_arch_workaround_2(unsigned long enable)
{
    arm_smccc_res res = {};
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_HVC:
        __arm_smccc_hvc(ARM_SMCCC_ARCH_WORKAROUND_2, enable, 0, 0, 0, 0, 0, 0, &res);
        break;
    case SMCCC_CONDUIT_SMC:
        __arm_smccc_smc(ARM_SMCCC_ARCH_WORKAROUND_2, enable, 0, 0, 0, 0, 0, 0, &res);
        break;
    default:
        break;
    }
}

} // namespace

void call_smc_arch_workaround_1()
{
    arm_smccc_res res;
    __arm_smccc_smc(ARM_SMCCC_ARCH_WORKAROUND_1, 0, 0, 0, 0, 0, 0, 0, &res);
}

void call_hvc_arch_workaround_1()
{
    arm_smccc_res res;
    __arm_smccc_hvc(ARM_SMCCC_ARCH_WORKAROUND_1, 0, 0, 0, 0, 0, 0, 0, &res);
}

namespace {

// ---- Options ----

int parse_nospectre_v2(char *)
{
    arm64_spectre.nospectre_v2 = true;
    return 0;
}
early_param("nospectre_v2", parse_nospectre_v2);

int parse_nospectre_bhb(char *)
{
    arm64_spectre.nospectre_bhb = true;
    return 0;
}
early_param("nospectre_bhb", parse_nospectre_bhb);

// ---- Spectre v2 ----

constexpr midr_range spectre_v2_safe_list[] = {
    all(0x410fd040), all(0x410fd030), all(0x410fd050), all(0x420f1000),
    all(0x480fd010), all(0x510f8010), all(0x510f8030), all(0x510f8050), {}};

mitigation_state spectre_v2_get_cpu_hw_mitigation_state()
{
    if (field(read_cpu_sysreg(SYS_ID_AA64PFR0_EL1), 56) || midr_listed(spectre_v2_safe_list))
        return SPECTRE_UNAFFECTED;
    return SPECTRE_VULNERABLE;
}

bool spectre_v2_mitigations_off()
{
    const bool off = arm64_spectre.nospectre_v2 || cpu_mitigations_off();
    if (off && !arm64_spectre.v2_off_reported) {
        arm64_spectre.v2_off_reported = true;
        pr_info("spectre-v2 mitigation disabled by command line option\n");
    }
    return off;
}

void install_bp_hardening_cb(bp_hardening_cb_t fn)
{
    bp_hardening_data &d = this_cpu_var(bp_hardening_data_pcpu);
    d.fn = fn;
    // A hypervisor below would have to mitigate on its own vectors too.
    if (is_hyp_mode_available())
        d.slot = 1;
}

mitigation_state spectre_v2_enable_fw_mitigation()
{
    const mitigation_state state = spectre_v2_get_cpu_fw_mitigation_state();
    if (state != SPECTRE_MITIGATED)
        return state;
    if (spectre_v2_mitigations_off())
        return SPECTRE_VULNERABLE;
    bp_hardening_cb_t cb;
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_HVC:
        cb = call_hvc_arch_workaround_1;
        break;
    case SMCCC_CONDUIT_SMC:
        cb = call_smc_arch_workaround_1;
        break;
    default:
        return SPECTRE_VULNERABLE;
    }
    // Falkor's return stack is cheaper to scrub by hand than by firmware.
    if ((this_midr() & 0xff0fbff0) == 0x510f8000)
        cb = qcom_link_stack_sanitisation;
    install_bp_hardening_cb(cb);
    return SPECTRE_MITIGATED;
}

// ---- Spectre v4 ----

constexpr midr_range spectre_v4_safe_list[] = {
    all(0x410fd040), all(0x410fd030), all(0x410fd050),
    all(0x420f1000), all(0x510f8030), all(0x510f8050), {}};

mitigation_state spectre_v4_get_cpu_hw_mitigation_state()
{
    if (midr_listed(spectre_v4_safe_list))
        return SPECTRE_UNAFFECTED;
    if (this_cpu_has_cap(ARM64_SSBS))
        return SPECTRE_MITIGATED;
    return SPECTRE_VULNERABLE;
}

bool spectre_v4_mitigations_off()
{
    const bool off = cpu_mitigations_off() ||
                     arm64_spectre.ssbd_policy == SPECTRE_V4_POLICY_MITIGATION_DISABLED;
    if (off && !arm64_spectre.v4_off_reported) {
        arm64_spectre.v4_off_reported = true;
        pr_info("spectre-v4 mitigation disabled by command-line option\n");
    }
    return off;
}


bool spectre_v4_mitigations_on()
{
    return !spectre_v4_mitigations_off() &&
           arm64_spectre.ssbd_policy == SPECTRE_V4_POLICY_MITIGATION_ENABLED;
}

int parse_spectre_v4_param(char *str)
{
    if (!str || !str[0])
        return -EINVAL;
    if (!strcmp(str, "force-on"))
        arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_ENABLED;
    else if (!strcmp(str, "force-off"))
        arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_DISABLED;
    else if (!strcmp(str, "kernel"))
        arm64_spectre.ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
    else
        return -EINVAL;
    return 0;
}
early_param("ssbd", parse_spectre_v4_param);

// EL0 MSR SSBS, #imm on a CPU whose SSBS write may not trap cleanly.
int ssbs_emulation_handler(pt_regs *regs, u32 instr)
{
    // Only an AArch64 task at EL0 (mode bits all clear).
    if (regs->pstate & 0x1f)
        return 1;
    if (instr & (1U << 8))
        regs->pstate |= PSR_SSBS_BIT;
    else
        regs->pstate &= ~PSR_SSBS_BIT;
    arm64_skip_faulting_instruction(regs, 4);
    return 0;
}

undef_hook ssbs_emulation_hook = {
    .node = {},
    .instr_mask = 0xfffffeff,
    .instr_val = 0xd503403f,
    .pstate_mask = 0,
    .pstate_val = 0,
    .fn = ssbs_emulation_handler,
};

mitigation_state spectre_v4_enable_hw_mitigation()
{
    const bool off = spectre_v4_mitigations_off();
    {
        const unsigned long flags = raw_spin_lock_irqsave(&ssbs_hook_lock);
        if (!arm64_spectre.ssbs_hook_registered) {
            register_undef_hook(&ssbs_emulation_hook);
            arm64_spectre.ssbs_hook_registered = true;
        }
        raw_spin_unlock_irqrestore(&ssbs_hook_lock, flags);
    }
    if (off) {
        spectre_set_sctlr_dssbs();
        spectre_set_ssbs(true);
        return SPECTRE_VULNERABLE;
    }
    spectre_set_ssbs(false);
    return SPECTRE_MITIGATED;
}

mitigation_state spectre_v4_enable_fw_mitigation()
{
    const mitigation_state state = spectre_v4_get_cpu_fw_mitigation_state();
    if (state != SPECTRE_MITIGATED)
        return state;
    if (spectre_v4_mitigations_off()) {
        call_arch_workaround_2(0);
        return SPECTRE_VULNERABLE;
    }
    call_arch_workaround_2(1);
    if (spectre_v4_mitigations_dynamic())
        this_cpu_var(arm64_ssbd_callback_required) = true;
    return SPECTRE_MITIGATED;
}

// ---- Spectre BHB ----

constexpr midr_range bhb_safe_list[] = {
    all(0x410fd040), all(0x410fd030), all(0x410fd050), all(0x410fd460), all(0x410fd800),
    all(0x420f1000), all(0x510f8010), all(0x510f8030), all(0x510f8050), {}};

struct bhb_k_list {
    u8 k;
    midr_range cpus[11];
};

constexpr bhb_k_list bhb_k_lists[] = {
    {132, {all(0x410fd4e0), all(0x410fd4f0), {}}},
    {38, {all(0x410fd4d0), all(0x410fd810), {}}},
    {32, {all(0x410fd410), all(0x410fd420), all(0x410fd4b0), all(0x410fd440), all(0x410fd4c0),
          all(0x410fd470), all(0x410fd480), all(0x410fd490), all(0x410fd400), all(0x480fd010), {}}},
    {24, {all(0x410fd0b0), all(0x410fd0e0), all(0x410fd0d0), all(0x410fd0c0), all(0x510f8040),
          all(0x480fd020), {}}},
    {11, {all(0xc00fac30), {}}},
    {8, {all(0x410fd080), all(0x410fd070), {}}},
};

u8 spectre_bhb_loop_affected()
{
    for (const bhb_k_list &l : bhb_k_lists)
        if (midr_listed(l.cpus))
            return l.k;
    return 0;
}

bool supports_csv2p3(int scope)
{
    const u64 pfr0 = scope == SCOPE_LOCAL_CPU ? read_cpu_sysreg(SYS_ID_AA64PFR0_EL1)
                                              : read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);
    return field(pfr0, 56) == 3;
}

bool supports_clearbhb() { return field(read_cpu_sysreg(SYS_ID_AA64ISAR2_EL1), 28) != 0; }

bool supports_ecbhb() { return field(read_cpu_sysreg(SYS_ID_AA64MMFR1_EL1), 60) != 0; }

// The vector table a CPU returns to user space through: the slot's table of
// the hardened set, or of the trampoline, which installs it on the way out.
void this_cpu_set_vectors(u32 slot)
{
    const bool kpti = arm64_kernel_unmapped_at_el0();
    const unsigned long base = spectre_vector_base(slot, kpti);
    this_cpu_var(this_cpu_vector) = base;
    this_cpu_var(this_cpu_vector_slot_pcpu) = slot + 1;
    if (!kpti)
        spectre_install_vbar(base);
}

// ---- Meltdown ----

constexpr midr_range kpti_safe_list[] = {
    all(0x430f0af0), all(0x420f5160), all(0x420f1000), all(0x410fd040), all(0x410fd030),
    all(0x410fd050), all(0x410fd070), all(0x410fd080), all(0x410fd090), all(0x480fd010),
    all(0x4e0f0040), all(0x510f8000), all(0x510f8010), all(0x510f8030), all(0x510f8050), {}};

constexpr midr_range cavium_27456_list[] = {
    {0x430f0a10, rv(0, 0), rv(1, 1)}, {0x430f0a20, rv(0, 0), rv(0, 0)}, {}};

int parse_kpti(char *str)
{
    bool enabled;
    if (!str || kstrtobool(str, &enabled))
        return -EINVAL;
    arm64_spectre.kpti_forced = enabled ? 1 : -1;
    return 0;
}
early_param("kpti", parse_kpti);

} // namespace

// ---- Exported state and callbacks ----

// The per-task store-bypass switch is in play: the policy leaves it to
// each task and mitigations are not off.
bool spectre_v4_mitigations_dynamic()
{
    return !spectre_v4_mitigations_off() &&
           arm64_spectre.ssbd_policy == SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
}

mitigation_state arm64_get_spectre_v2_state() { return arm64_spectre.v2_state; }
mitigation_state arm64_get_spectre_v4_state() { return arm64_spectre.v4_state; }
mitigation_state arm64_get_spectre_bhb_state() { return arm64_spectre.bhb_state; }

mitigation_state arm64_get_meltdown_state()
{
    if (arm64_spectre.meltdown_safe)
        return SPECTRE_UNAFFECTED;
    // Deciding on isolation protects nothing until the kernel runs with
    // non-global mappings and leaves them behind on the way to user space.
    if (cpus_have_cap(ARM64_UNMAP_KERNEL_AT_EL0) && arm64_use_ng_mappings)
        return SPECTRE_MITIGATED;
    return SPECTRE_VULNERABLE;
}

u8 get_spectre_bhb_loop_value() { return arm64_spectre.max_bhb_k; }
bool is_spectre_bhb_fw_mitigated() { return arm64_spectre.bhb_mitigations & (1U << BHB_FW); }

bp_hardening_data *this_cpu_bp_hardening() { return &this_cpu_var(bp_hardening_data_pcpu); }
u32 this_cpu_vector_slot() { return this_cpu_var(this_cpu_vector_slot_pcpu); }

bool arm64_kernel_unmapped_at_el0()
{
    return arm64_use_ng_mappings && cpus_have_cap(ARM64_UNMAP_KERNEL_AT_EL0);
}

bool has_spectre_v2(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    if (spectre_v2_get_cpu_hw_mitigation_state() == SPECTRE_UNAFFECTED)
        return false;
    return spectre_v2_get_cpu_fw_mitigation_state() != SPECTRE_UNAFFECTED;
}

void spectre_v2_enable_mitigation(const cpu_capability *)
{
    WARN_ON(preemptible());
    mitigation_state state = spectre_v2_get_cpu_hw_mitigation_state();
    if (state == SPECTRE_VULNERABLE)
        state = spectre_v2_enable_fw_mitigation();
    update_mitigation_state(&arm64_spectre.v2_state, state);
}

constexpr midr_range spectre_v3a_list[] = {all(0x410fd070), all(0x410fd080), {}};

bool has_spectre_v3a(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    return midr_listed(spectre_v3a_list);
}

void spectre_v3a_enable_mitigation(const cpu_capability *cap)
{
    if (this_cpu_has_cap(cap->capability))
        this_cpu_var(bp_hardening_data_pcpu).slot += 2;
}

bool has_spectre_v4(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    const mitigation_state state = spectre_v4_get_cpu_hw_mitigation_state();
    if (state == SPECTRE_VULNERABLE)
        return spectre_v4_get_cpu_fw_mitigation_state() != SPECTRE_UNAFFECTED;
    return state == SPECTRE_MITIGATED;
}

void spectre_v4_enable_mitigation(const cpu_capability *)
{
    WARN_ON(preemptible());
    mitigation_state state = spectre_v4_get_cpu_hw_mitigation_state();
    if (state == SPECTRE_MITIGATED && this_cpu_has_cap(ARM64_SSBS))
        state = spectre_v4_enable_hw_mitigation();
    if (state == SPECTRE_VULNERABLE)
        state = spectre_v4_enable_fw_mitigation();
    update_mitigation_state(&arm64_spectre.v4_state, state);
}

bool is_spectre_bhb_affected(const cpu_capability *, int scope)
{
    if (scope != SCOPE_LOCAL_CPU)
        return !supports_csv2p3(scope) && !arm64_spectre.all_cpus_bhb_safe;
    WARN_ON(preemptible());
    if (supports_csv2p3(scope) || midr_listed(bhb_safe_list))
        return false;
    arm64_spectre.all_cpus_bhb_safe = false;
    // A CPU that can clear the history does not need the loop.
    if (!supports_clearbhb()) {
        const u8 k = spectre_bhb_loop_affected();
        u8 cur = __atomic_load_n(&arm64_spectre.max_bhb_k, __ATOMIC_RELAXED);
        while (k > cur &&
               !__atomic_compare_exchange_n(&arm64_spectre.max_bhb_k, &cur, k, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        }
    }
    return true;
}

void spectre_bhb_enable_mitigation(const cpu_capability *entry)
{
    if (!is_spectre_bhb_affected(entry, SCOPE_LOCAL_CPU))
        return;
    bp_hardening_data &data = this_cpu_var(bp_hardening_data_pcpu);
    mitigation_state state = SPECTRE_VULNERABLE;
    auto use = [](int bit) { __atomic_fetch_or(&arm64_spectre.bhb_mitigations, 1U << bit, __ATOMIC_SEQ_CST); };

    if (arm64_get_spectre_v2_state() == SPECTRE_VULNERABLE) {
        // Mitigating the history alone would leave the predictor open.
    } else if (cpu_mitigations_off() || arm64_spectre.nospectre_bhb) {
        if (!arm64_spectre.bhb_off_reported) {
            arm64_spectre.bhb_off_reported = true;
            pr_info("spectre-bhb mitigation disabled by command line option\n");
        }
    } else if (supports_ecbhb()) {
        state = SPECTRE_MITIGATED;
        use(BHB_HW);
    } else if (supports_clearbhb()) {
        if (!data.slot)
            data.slot = 2;
        this_cpu_set_vectors(EL1_VECTOR_BHB_CLEAR_INSN);
        state = SPECTRE_MITIGATED;
        use(BHB_INSN);
    } else if (spectre_bhb_loop_affected()) {
        if (!data.slot)
            data.slot = 2;
        this_cpu_set_vectors(EL1_VECTOR_BHB_LOOP);
        state = SPECTRE_MITIGATED;
        use(BHB_LOOP);
    } else if (arm_smccc_1_1_get_conduit() != SMCCC_CONDUIT_NONE &&
               spectre_bhb_get_cpu_fw_mitigation_state() == SPECTRE_MITIGATED) {
        if (data.slot == 0)
            data.slot = 1;
        else if (data.slot == 2)
            data.slot = 3;
        this_cpu_set_vectors(EL1_VECTOR_BHB_FW);
        // The firmware call in the vectors does the work of the v2 one,
        // unless the CPU has its own sequence.
        if (data.fn != qcom_link_stack_sanitisation)
            data.fn = nullptr;
        state = SPECTRE_MITIGATED;
        use(BHB_FW);
    }
    update_mitigation_state(&arm64_spectre.bhb_state, state);
}

bool kaslr_requires_kpti()
{
    // E0PD keeps EL0 from timing kernel addresses without isolation.
    if (field(read_sanitised_ftr_reg(SYS_ID_AA64MMFR2_EL1), 60))
        return false;
    // These cores cannot run with non-global kernel mappings.
    if (midr_listed(cavium_27456_list))
        return false;
    return kimage_vaddr != KIMAGE_VADDR;
}

// Decided before the kernel tables are built, from the boot CPU's raw
// registers: with KASLR (and no "kpti=0") swapper_pg_dir is non-global from
// the start. Otherwise it is rewritten once isolation is decided.
bool kpti_wanted_early()
{
    if (midr_listed(cavium_27456_list) || arm64_spectre.kpti_forced < 0)
        return false;
    return !field(read_cpu_sysreg(SYS_ID_AA64MMFR2_EL1), 60) && kimage_vaddr != KIMAGE_VADDR;
}

void kpti_install_ng_mappings(const cpu_capability *)
{
    if (!__atomic_load_n(&arm64_use_ng_mappings, __ATOMIC_ACQUIRE)) {
        kpti_rewrite_kernel_tables();
        __atomic_store_n(&arm64_use_ng_mappings, true, __ATOMIC_RELEASE);
    }
    if (!this_cpu_var(this_cpu_vector))
        this_cpu_set_vectors(EL1_VECTOR_KPTI);
}

bool unmap_kernel_at_el0(const cpu_capability *, int scope)
{
    const char *str = "kpti command line option";
    const bool meltdown_safe = midr_listed(kpti_safe_list) ||
                               field(read_cpu_sysreg(SYS_ID_AA64PFR0_EL1), 60) >= 1;
    if (!meltdown_safe)
        arm64_spectre.meltdown_safe = false;

    if (this_cpu_has_cap(ARM64_WORKAROUND_CAVIUM_27456)) {
        str = "ARM64_WORKAROUND_CAVIUM_27456";
        arm64_spectre.kpti_forced = -1;
    }
    if (kaslr_requires_kpti() && !arm64_spectre.kpti_forced) {
        str = "KASLR";
        arm64_spectre.kpti_forced = 1;
    }
    if (cpu_mitigations_off() && !arm64_spectre.kpti_forced) {
        str = "mitigations=off";
        arm64_spectre.kpti_forced = -1;
    }
    if (arm64_spectre.kpti_forced) {
        if (!arm64_spectre.kpti_reported) {
            arm64_spectre.kpti_reported = true;
            pr_info("kernel page table isolation forced %s by %s\n",
                    arm64_spectre.kpti_forced > 0 ? "ON" : "OFF", str);
        }
        return arm64_spectre.kpti_forced > 0;
    }
    return !meltdown_safe;
}

// ---- Store-bypass prctl ----

void spectre_v4_enable_task_mitigation(spec_ssb_task *task)
{
    if (!task->pstate)
        return;
    const u64 ssbs = task->compat ? PSR_AA32_SSBS_BIT : PSR_SSBS_BIT;
    bool set;
    if (spectre_v4_mitigations_off())
        set = true;
    else if (spectre_v4_mitigations_dynamic() && !task->kthread)
        set = !task->tif_ssbd;
    else
        set = false;
    if (set)
        *task->pstate |= ssbs;
    else
        *task->pstate &= ~ssbs;
}

namespace {

int ssb_prctl_set(spec_ssb_task *task, unsigned long ctrl)
{
    switch (ctrl) {
    case PR_SPEC_ENABLE:
        if (task->force_disable || spectre_v4_mitigations_on())
            return -EPERM;
        task->disable = false;
        task->noexec = false;
        task->tif_ssbd = false;
        break;
    case PR_SPEC_FORCE_DISABLE:
        if (spectre_v4_mitigations_off())
            return -EPERM;
        task->force_disable = true;
        [[fallthrough]];
    case PR_SPEC_DISABLE:
        if (spectre_v4_mitigations_off())
            return -EPERM;
        task->noexec = false;
        task->disable = true;
        task->tif_ssbd = true;
        break;
    case PR_SPEC_DISABLE_NOEXEC:
        if (task->force_disable || spectre_v4_mitigations_off() || spectre_v4_mitigations_on())
            return -EPERM;
        task->disable = true;
        task->tif_ssbd = true;
        task->noexec = true;
        break;
    default:
        return -ERANGE;
    }
    spectre_v4_enable_task_mitigation(task);
    return 0;
}

int ssb_prctl_get(const spec_ssb_task *task)
{
    switch (arm64_spectre.v4_state) {
    case SPECTRE_UNAFFECTED:
        return PR_SPEC_NOT_AFFECTED;
    case SPECTRE_MITIGATED:
        if (spectre_v4_mitigations_on())
            return PR_SPEC_NOT_AFFECTED;
        if (spectre_v4_mitigations_dynamic()) {
            if (task->force_disable)
                return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
            if (task->noexec)
                return PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC;
            if (task->disable)
                return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
            return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
        }
        break;
    case SPECTRE_VULNERABLE:
        break;
    }
    return PR_SPEC_ENABLE;
}

} // namespace

int arch_prctl_spec_ctrl_set(spec_ssb_task *task, unsigned long which, unsigned long ctrl)
{
    if (which != PR_SPEC_STORE_BYPASS)
        return -ENODEV;
    return ssb_prctl_set(task, ctrl);
}

int arch_prctl_spec_ctrl_get(const spec_ssb_task *task, unsigned long which)
{
    if (which != PR_SPEC_STORE_BYPASS)
        return -ENODEV;
    return ssb_prctl_get(task);
}

void unpriv_ebpf_notify(int new_state)
{
    if (arm64_spectre.v2_state == SPECTRE_VULNERABLE ||
        arm64_spectre.bhb_state != SPECTRE_MITIGATED)
        return;
    if (!new_state)
        pr_err("WARNING: %s", "Unprivileged eBPF is enabled, data leaks possible via Spectre v2 BHB attacks!\n");
}

// ---- Reports ----

ssize_t cpu_show_meltdown(device *, dev_attr *, char *buf)
{
    switch (arm64_get_meltdown_state()) {
    case SPECTRE_UNAFFECTED:
        return sysfs_emit(buf, "Not affected\n");
    case SPECTRE_MITIGATED:
        return sysfs_emit(buf, "Mitigation: PTI\n");
    default:
        return sysfs_emit(buf, "Vulnerable\n");
    }
}

ssize_t cpu_show_spectre_v1(device *, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "Mitigation: __user pointer sanitization\n");
}

ssize_t cpu_show_spectre_v2(device *, dev_attr *, char *buf)
{
    const mitigation_state bhb = arm64_spectre.bhb_state;
    const char *v2_str = "Branch predictor hardening";
    const char *bhb_str = "";
    if (bhb == SPECTRE_MITIGATED)
        bhb_str = ", BHB";
    else if (bhb == SPECTRE_VULNERABLE)
        bhb_str = ", but not BHB";

    switch (arm64_spectre.v2_state) {
    case SPECTRE_UNAFFECTED:
        if (bhb == SPECTRE_UNAFFECTED)
            return sysfs_emit(buf, "Not affected\n");
        // Safe from the predictor, but the history still needs handling.
        v2_str = "CSV2";
        [[fallthrough]];
    case SPECTRE_MITIGATED:
        if (bhb == SPECTRE_MITIGATED && spectre_unpriv_ebpf_enabled())
            return sysfs_emit(buf, "Vulnerable: Unprivileged eBPF enabled\n");
        return sysfs_emit(buf, "Mitigation: %s%s\n", v2_str, bhb_str);
    default:
        return sysfs_emit(buf, "Vulnerable\n");
    }
}

ssize_t cpu_show_spec_store_bypass(device *, dev_attr *, char *buf)
{
    switch (arm64_spectre.v4_state) {
    case SPECTRE_UNAFFECTED:
        return sysfs_emit(buf, "Not affected\n");
    case SPECTRE_MITIGATED:
        return sysfs_emit(buf, "Mitigation: Speculative Store Bypass disabled via prctl\n");
    default:
        return sysfs_emit(buf, "Vulnerable\n");
    }
}

#ifndef KOVRA_HOST
// Overwrites the return stack with harmless entries: sixteen calls to the
// next instruction, with the link register kept.
extern "C" void qcom_link_stack_sanitisation()
{
    __asm__ volatile("mov x9, x30\n"
                     ".rept 16\n"
                     "bl . + 4\n"
                     ".endr\n"
                     "mov x30, x9\n" ::: "x9", "x30", "memory");
}

void spectre_set_ssbs(bool on)
{
    if (on)
        __asm__ volatile(".inst 0xd503413f" ::: "memory"); // MSR SSBS, #1
    else
        __asm__ volatile(".inst 0xd503403f" ::: "memory"); // MSR SSBS, #0
    // Loads after this point must not bypass older stores speculatively.
    if (cpus_have_cap(ARM64_HAS_SB))
        __asm__ volatile(".inst 0xd50330ff" ::: "memory"); // SB
    else
        __asm__ volatile("dsb nsh\n\tisb" ::: "memory");
}

extern "C" char __bp_harden_el1_vectors[];

unsigned long spectre_vector_base(u32 slot, bool kpti)
{
    const unsigned long base = kpti ? TRAMP_VALIAS : reinterpret_cast<unsigned long>(__bp_harden_el1_vectors);
    return base + slot * 0x800UL;
}

void spectre_install_vbar(unsigned long base)
{
    write_sysreg(base, vbar_el1);
    isb();
}

void spectre_set_sctlr_dssbs()
{
    write_sysreg(read_sysreg(sctlr_el1) | (1ULL << 44), sctlr_el1);
    isb();
}

// There is no eBPF: unprivileged programs can never be loaded.
bool spectre_unpriv_ebpf_enabled() { return false; }
#endif

// ---- Patch callbacks for the entry code ----
//
// Each rewrites one site during the system-wide alternatives pass, once
// every boot-time CPU has reported what it needs: the values they bake in
// are read nowhere at run time.

namespace {

constexpr u32 SMCCC_SMC_0 = 0xd4000003;
constexpr u32 SMCCC_HVC_0 = 0xd4000002;

} // namespace

extern "C" {

// The firmware call instruction for the conduit in use; with none the site
// keeps its NOP, and nothing reaches it.
void smccc_patch_fw_mitigation_conduit(const alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_SMC:
        *updptr = SMCCC_SMC_0;
        break;
    case SMCCC_CONDUIT_HVC:
        *updptr = SMCCC_HVC_0;
        break;
    default:
        break;
    }
}

// The per-task firmware store-bypass call is needed only with the dynamic
// policy and no SSBS to do the job without firmware.
void spectre_v4_patch_fw_mitigation_enable(const alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    if (!spectre_v4_mitigations_dynamic() || cpus_have_cap(ARM64_SSBS))
        return;
    *updptr = aarch64_insn_gen_nop();
}

// The loop count is the largest any CPU asked for, into the same register.
void spectre_bhb_patch_loop_iter(const alt_instr *, u32 *origptr, u32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    const u32 rd = aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, *origptr);
    const auto variant = (*origptr >> 31) ? AARCH64_INSN_VARIANT_64BIT : AARCH64_INSN_VARIANT_32BIT;
    *updptr = aarch64_insn_gen_movewide(rd, arm64_spectre.max_bhb_k, 0, variant, AARCH64_INSN_MOVEWIDE_ZERO);
}

void spectre_bhb_patch_loop_mitigation_enable(const alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    if (arm64_spectre.bhb_mitigations & (1U << BHB_LOOP))
        *updptr = aarch64_insn_gen_nop();
}

void spectre_bhb_patch_fw_mitigation_enabled(const alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    if (arm64_spectre.bhb_mitigations & (1U << BHB_FW))
        *updptr = aarch64_insn_gen_nop();
}

// The ARCH_WORKAROUND_3 function number, built in one instruction for the
// site's register.
void spectre_bhb_patch_wa3(const alt_instr *, u32 *origptr, u32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    if (!(arm64_spectre.bhb_mitigations & (1U << BHB_FW)))
        return;
    const u32 rd = aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, *origptr);
    const u32 insn = aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, AARCH64_INSN_VARIANT_32BIT,
                                                        AARCH64_INSN_REG_ZR, rd, ARM_SMCCC_ARCH_WORKAROUND_3);
    if (WARN_ON_ONCE(insn == AARCH64_BREAK_FAULT))
        return;
    *updptr = insn;
}

void spectre_bhb_patch_clearbhb(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 2);
    if (!(arm64_spectre.bhb_mitigations & (1U << BHB_INSN)))
        alt_cb_patch_nops(alt, origptr, updptr, nr_inst);
}

} // extern "C"
