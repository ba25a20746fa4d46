// Known CPU errata, recognised by MIDR_EL1 (and REVIDR_EL1 where a fixed
// revision exists); other code selects its work-around by number.

#include "cpufeature_internal.h"

#include <kovra/bug.h>
#include <kovra/preempt.h>
#include <asm/traps.h>
#include <asm/module.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>

namespace {

constexpr u32 MIDR_VARIANT_SHIFT = 20;

constexpr u32 rv(u32 variant, u32 revision) { return (variant << MIDR_VARIANT_SHIFT) | revision; }

constexpr midr_range all(u32 model) { return {model, rv(0, 0), rv(15, 15)}; }

bool is_affected_midr_range_list(const cpu_capability *entry, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    return is_midr_in_range_list(static_cast<u32>(read_cpuid_id()), entry->midr_range_list);
}

// Any Kryo core, whatever its part number's low bits.
bool is_kryo_midr(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    return (read_cpuid_id() & 0xff0ff000) == 0x510f2000;
}

// Fixed revisions of an affected range: REVIDR says the fix is in.
struct fixed_rev {
    u32 midr_rv;
    u32 revidr_mask;
};

bool in_range_unfixed(const midr_range &r, const fixed_rev *fixed)
{
    const u32 midr = static_cast<u32>(read_cpuid_id());
    const midr_range list[] = {r, {}};
    if (!is_midr_in_range_list(midr, list))
        return false;
    const u32 revidr = static_cast<u32>(read_cpu_sysreg(SYS_REVIDR_EL1));
    for (; fixed && fixed->revidr_mask; fixed++)
        if ((midr & 0x00f0000f) == fixed->midr_rv && (revidr & fixed->revidr_mask))
            return false;
    return true;
}

constexpr cpu_capability erratum(const char *desc, u16 n, u16 type, const midr_range *list,
                                 bool (*m)(const cpu_capability *, int) = is_affected_midr_range_list)
{
    cpu_capability c{};
    c.desc = desc;
    c.capability = n;
    c.type = type;
    c.matches = m;
    c.midr_range_list = list;
    return c;
}

constexpr u16 LOCAL = ARM64_CPUCAP_LOCAL_CPU_ERRATUM, WEAK = ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE;

constexpr midr_range range(u32 model, u32 v0, u32 r0, u32 v1, u32 r1)
{
    return {model, rv(v0, r0), rv(v1, r1)};
}

// Falkor r0p0 or any Kryo.
bool is_falkor_or_kryo(const cpu_capability *entry, int scope)
{
    return is_affected_midr_range_list(entry, scope) || is_kryo_midr(entry, scope);
}

// r0p4 with REVIDR bit 8 has the fix.
bool has_843419(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    static constexpr fixed_rev fixed[] = {{rv(0, 4), 1u << 8}, {}};
    return in_range_unfixed(range(0x410fd030, 0, 0, 0, 4), fixed) ||
           in_range_unfixed(range(0x420f1000, 0, 0, 0, 0), nullptr);
}

// Module loading must then keep ADRP out of the last two words of a page.
void enable_843419(const cpu_capability *)
{
    arm64_workaround_843419 = true;
}

bool has_2658417(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    static constexpr fixed_rev fixed[] = {{rv(1, 1), 1u << 25}, {}};
    return in_range_unfixed(range(0x410fd460, 0, 0, 1, 1), fixed);
}

// BF16 results are wrong on these cores: EL0 must not be told it has it.
void cpu_clear_bf16_from_user_emulation(const cpu_capability *)
{
    if (id_reg_state *isar1 = get_arm64_ftr_reg(SYS_ID_AA64ISAR1_EL1))
        isar1->user_mask &= ~(0xfULL << 44);
}

constexpr cpu_capability with_enable(cpu_capability c, void (*enable)(const cpu_capability *))
{
    c.cpu_enable = enable;
    return c;
}

// Only matters when the kernel itself runs at EL2.
bool has_1463225(const cpu_capability *entry, int scope)
{
    return is_affected_midr_range_list(entry, scope) && current_el_is_el2();
}

// This CPU's cache type differs from the system's on bits that matter,
// also once a missing IDC is derived from its cache levels.
bool has_mismatched_cache_type(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    const id_reg_state *reg = get_arm64_ftr_reg(SYS_CTR_EL0);
    if (!reg)
        return false;
    const u64 mask = reg->strict_mask;
    const u64 sys = reg->sys_val & mask;
    const u64 raw = read_cpu_sysreg(SYS_CTR_EL0);
    const u64 effective = effective_ctr(raw, read_cpu_sysreg(SYS_CLIDR_EL1));
    return (raw & mask) != sys && (effective & mask) != sys;
}

// Neoverse-N1 with DIC: EL0 must clean by itself, so it is told no DIC.
bool has_neoverse_n1_erratum_1542419(const cpu_capability *, int scope)
{
    WARN_ON(scope != SCOPE_LOCAL_CPU || preemptible());
    const midr_range n1[] = {all(0x410fd0c0), {}};
    return is_midr_in_range_list(static_cast<u32>(read_cpuid_id()), n1) &&
           (read_cpu_sysreg(SYS_CTR_EL0) & (1ULL << 29));
}

// EL0 reads of CTR_EL0 trap and are answered with the sanitised value.
void cpu_enable_trap_ctr_access(const cpu_capability *cap)
{
    const id_reg_state *reg = get_arm64_ftr_reg(SYS_CTR_EL0);
    const u64 mask = reg ? reg->strict_mask : ~0ULL;
    const bool differs = (read_cpu_sysreg(SYS_CTR_EL0) & mask) != (read_sanitised_ftr_reg(SYS_CTR_EL0) & mask);
    if (differs || cap->capability == ARM64_WORKAROUND_1542419)
        sysreg_clear_set_sctlr(SCTLR_EL1_UCT, 0);
}

constexpr midr_range list_1742098[] = {range(0x410fd070, 0, 1, 15, 15), all(0x410fd080), {}};
constexpr midr_range list_ssbs[] = {
    all(0x410fd0b0), all(0x410fd0d0), all(0x410fd410), all(0x410fd4b0), all(0x410fd470),
    all(0x410fd4d0), all(0x410fd810), all(0x410fd870), all(0x410fd440), all(0x410fd4c0),
    all(0x410fd480), all(0x410fd4e0), all(0x410fd820), all(0x410fd850), all(0x410fd0c0),
    all(0x410fd490), all(0x410fd8e0), all(0x410fd400), all(0x410fd4f0), all(0x410fd840),
    all(0x410fd830), {}};
constexpr midr_range list_832075[] = {range(0x410fd070, 0, 0, 1, 2), {}};
constexpr midr_range list_845719[] = {range(0x410fd030, 0, 0, 0, 4), range(0x420f1000, 0, 0, 0, 0),
                                      range(0x510f8010, 10, 4, 10, 4), {}};
constexpr midr_range list_23154[] = {all(0x430f0a10), all(0x430f0a20), all(0x430f0a30),
                                     all(0x430f0b10), all(0x430f0b20), all(0x430f0b30),
                                     all(0x430f0b40), all(0x430f0b50), all(0x430f0b60), {}};
constexpr midr_range list_27456[] = {range(0x430f0a10, 0, 0, 1, 1), range(0x430f0a20, 0, 0, 0, 0), {}};
constexpr midr_range list_30115[] = {range(0x430f0a10, 0, 0, 1, 2), range(0x430f0a20, 0, 0, 0, 2),
                                     range(0x430f0a30, 0, 0, 0, 0), {}};
constexpr midr_range list_falkor[] = {range(0x510f8000, 0, 0, 0, 0), {}};
constexpr midr_range list_tlbi[] = {
    range(0x510f8000, 0, 0, 0, 0), range(0x410fd0b0, 0, 0, 3, 0), range(0x510f8040, 12, 14, 15, 14),
    all(0x410fd050), range(0x410fd460, 0, 0, 1, 1), all(0x410fd900), all(0x410fd8c0),
    all(0x410fd0b0), all(0x410fd0e0), all(0x410fd0d0), all(0x410fd410), all(0x410fd420),
    all(0x410fd4b0), all(0x410fd470), all(0x410fd440), all(0x410fd4c0), all(0x410fd480),
    all(0x410fd4e0), all(0x410fd820), all(0x410fd850), all(0x410fd0c0), all(0x410fd490),
    all(0x410fd400), all(0x410fd4f0), all(0x410fd840), all(0x410fd830), all(0x4e0f0100),
    all(0x6d0fd490), {}};
constexpr midr_range list_858921[] = {all(0x410fd090), {}};
constexpr midr_range list_1418040[] = {range(0x410fd0b0, 0, 0, 3, 1), range(0x410fd0c0, 0, 0, 3, 1),
                                       range(0x510f8040, 12, 14, 15, 15), {}};
constexpr midr_range list_1165522[] = {range(0x410fd0b0, 0, 0, 2, 0), all(0x410fd070),
                                       all(0x410fd080), range(0x410fd050, 0, 0, 2, 0),
                                       range(0x510f8050, 13, 14, 13, 14), {}};
constexpr midr_range list_1463225[] = {range(0x410fd0b0, 0, 0, 3, 1),
                                       range(0x510f8040, 12, 14, 15, 15), {}};
constexpr midr_range list_tx2_219[] = {all(0x420f5160), all(0x430f0af0), {}};
constexpr midr_range list_1508412[] = {range(0x410fd0d0, 0, 0, 1, 0), {}};
constexpr midr_range list_carmel[] = {all(0x4e0f0040), {}};
constexpr midr_range list_trbe_overwrite[] = {all(0x410fd490), all(0x6d0fd490), all(0x410fd470),
                                              range(0x410fd480, 0, 0, 2, 0), {}};
constexpr midr_range list_tsb_flush[] = {all(0x410fd490), all(0x6d0fd490), all(0x410fd470), {}};
constexpr midr_range list_2077057[] = {range(0x410fd460, 0, 0, 0, 2), {}};
constexpr midr_range list_2457168[] = {range(0x410fd460, 0, 0, 1, 1), {}};
constexpr midr_range list_1902691[] = {range(0x410fd460, 0, 0, 0, 1), {}};
constexpr midr_range list_2966298[] = {range(0x410fd800, 0, 0, 0, 1), {}};
constexpr midr_range list_ac03_cpu_38[] = {all(0xc00fac30), {}};
constexpr midr_range list_819472[] = {range(0x410fd030, 0, 0, 0, 2), range(0x410fd030, 0, 0, 0, 1), {}};

} // namespace

constinit const cpu_capability arm64_errata[] = {
    with_enable(erratum("ARM errata 826319, 827319, 824069, or 819472", 77, LOCAL, list_819472),
                cpu_enable_cache_maint_trap),
    erratum("ARM erratum 832075", 78, LOCAL, list_832075),
    with_enable(erratum("ARM erratum 843419", 54, LOCAL, nullptr, has_843419), enable_843419),
    erratum("ARM erratum 845719", 55, LOCAL, list_845719),
    erratum("Cavium errata 23154 and 38545", 72, LOCAL, list_23154),
    erratum("Cavium erratum 27456", 73, LOCAL, list_27456),
    erratum("Cavium erratum 30115", 74, LOCAL, list_30115),
    with_enable(erratum("Mismatched cache type (CTR_EL0)", ARM64_MISMATCHED_CACHE_TYPE, LOCAL, nullptr,
                        has_mismatched_cache_type),
                cpu_enable_trap_ctr_access),
    erratum("Qualcomm Technologies Falkor/Kryo erratum 1003", 80, LOCAL, list_falkor, is_falkor_or_kryo),
    erratum("Broken broadcast TLBI completion", 81, LOCAL, list_tlbi, is_falkor_or_kryo),
    erratum("ARM erratum 858921", 56, LOCAL, list_858921),
    with_enable(erratum("Spectre-v2", ARM64_SPECTRE_V2, LOCAL, nullptr, has_spectre_v2),
                spectre_v2_enable_mitigation),
    with_enable(erratum("Spectre-v3a", ARM64_SPECTRE_V3A, LOCAL, nullptr, has_spectre_v3a),
                spectre_v3a_enable_mitigation),
    with_enable(erratum("Spectre-v4", ARM64_SPECTRE_V4, LOCAL, nullptr, has_spectre_v4),
                spectre_v4_enable_mitigation),
    with_enable(erratum("Spectre-BHB", ARM64_SPECTRE_BHB, LOCAL, nullptr, is_spectre_bhb_affected),
                spectre_bhb_enable_mitigation),
    erratum("ARM erratum 1418040", 57, WEAK, list_1418040),
    erratum("ARM errata 1165522, 1319367, or 1530923", 82, LOCAL, list_1165522),
    erratum("ARM erratum 1463225", 58, LOCAL, list_1463225, has_1463225),
    erratum("Cavium ThunderX2 erratum 219 (PRFM removal)", 75, LOCAL, list_tx2_219),
    with_enable(erratum("ARM erratum 1542419 (kernel portion)", ARM64_WORKAROUND_1542419, LOCAL, nullptr,
                        has_neoverse_n1_erratum_1542419),
                cpu_enable_trap_ctr_access),
    erratum("ARM erratum 1508412 (kernel portion)", 59, LOCAL, list_1508412),
    erratum("NVIDIA Carmel CNP erratum", 79, LOCAL, list_carmel),
    erratum("ARM erratum 2119858 or 2139208", 69, WEAK, list_trbe_overwrite),
    erratum("ARM erratum 2067961 or 2054223", 70, LOCAL, list_tsb_flush),
    erratum("ARM erratum 2253138 or 2224489", 71, WEAK, list_trbe_overwrite),
    erratum("ARM erratum 2077057", 65, LOCAL, list_2077057),
    erratum("ARM erratum 2064142", 64, LOCAL, list_2077057),
    erratum("ARM erratum 2457168", 66, WEAK, list_2457168),
    erratum("ARM erratum 2038923", 63, LOCAL, list_2077057),
    erratum("ARM erratum 1902691", 62, LOCAL, list_1902691),
    erratum("ARM erratum 1742098", ARM64_HIDE_COMPAT_AES, LOCAL, list_1742098),
    with_enable(erratum("ARM erratum 2658417", 67, LOCAL, nullptr, has_2658417),
                cpu_clear_bf16_from_user_emulation),
    erratum("SSBS not fully self-synchronizing", ARM64_HIDE_SSBS, LOCAL, list_ssbs),
    erratum("ARM erratum 2966298", 84, LOCAL, list_2966298),
    erratum("AmpereOne erratum AC03_CPU_38", 68, LOCAL, list_ac03_cpu_38),
};
const size_t arm64_errata_count = sizeof(arm64_errata) / sizeof(arm64_errata[0]);
