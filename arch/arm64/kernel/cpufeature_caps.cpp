// Capabilities: which optional features the whole system uses, decided from
// the sanitised registers (system scope) or a CPU's own registers (local
// and boot-CPU scope), and the checks on CPUs that come up afterwards.

#define pr_fmt(fmt) "CPU features: " fmt

#include "cpufeature_internal.h"

#include <kovra/bug.h>
#include <kovra/cpumask.h>
#include <kovra/percpu.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/stop_machine.h>
#include <asm/alternative.h>
#include <asm/mmu.h>
#include <asm/sysreg.h>
#include <asm/uaccess.h>

u64 cpu_hwcaps[2];
u64 boot_cpucaps[2];

namespace {

const cpu_capability *cpucap_ptrs[ARM64_NCAPS];

bool test_cap(const u64 *set, unsigned n) { return (set[n / 64] >> (n % 64)) & 1; }

void set_cap(u64 *set, unsigned n)
{
    if (n >= ARM64_NCAPS) {
        pr_warn("Attempt to set an illegal CPU capability (%d >= %d)\n", n, ARM64_NCAPS);
        return;
    }
    __atomic_fetch_or(&set[n / 64], 1ULL << (n % 64), __ATOMIC_RELAXED);
}

u64 read_scoped_sysreg(const cpu_capability *entry, int scope)
{
    WARN_ON(scope == SCOPE_LOCAL_CPU && preemptible());
    if (scope == SCOPE_SYSTEM)
        return read_sanitised_ftr_reg(entry->sys_reg);
    return read_cpu_sysreg(entry->sys_reg);
}

bool feature_matches(u64 reg, const cpu_capability *entry)
{
    const int width = entry->field_width ? entry->field_width : 4;
    const s64 val = entry->sign
                        ? cpuid_feature_extract_signed_field_width(reg, entry->field_pos, width)
                        : cpuid_feature_extract_unsigned_field_width(reg, entry->field_pos, width);
    return val >= entry->min_field_value;
}

bool has_cpuid_feature(const cpu_capability *entry, int scope)
{
    return feature_matches(read_scoped_sysreg(entry, scope), entry);
}

bool has_always(const cpu_capability *, int) { return true; }

bool cpucap_multi_entry_cap_matches(const cpu_capability *entry, int scope)
{
    for (const cpu_capability *c = entry->match_list; c->matches; c++)
        if (c->matches(c, scope))
            return true;
    return false;
}

// Address authentication must be identical on every CPU: a late CPU is held
// to the boot CPU's value, not just to the minimum.
bool has_address_auth_cpucap(const cpu_capability *entry, int scope)
{
    WARN_ON(scope == SCOPE_SYSTEM);
    const u64 sanitised = read_sanitised_ftr_reg(entry->sys_reg);
    const s64 boot_val =
        cpuid_feature_extract_unsigned_field_width(sanitised, entry->field_pos, 4);
    if (scope & SCOPE_BOOT_CPU)
        return boot_val >= entry->min_field_value;
    const s64 sec_val = cpuid_feature_extract_unsigned_field_width(
        read_cpu_sysreg(entry->sys_reg), entry->field_pos, 4);
    return sec_val >= entry->min_field_value && sec_val == boot_val;
}

bool has_32bit_el0(const cpu_capability *entry, int scope)
{
    if (!has_cpuid_feature(entry, scope))
        return allow_mismatched_32bit_el0_enabled();
    if (scope == SCOPE_SYSTEM)
        pr_info("detected: 32-bit EL0 Support\n");
    return true;
}

bool has_cache_idc(const cpu_capability *, int scope)
{
    if (scope == SCOPE_SYSTEM)
        return read_sanitised_ftr_reg(SYS_CTR_EL0) & CTR_IDC;
    return effective_ctr(read_cpu_sysreg(SYS_CTR_EL0), read_cpu_sysreg(SYS_CLIDR_EL1)) & CTR_IDC;
}

bool has_cache_dic(const cpu_capability *, int scope)
{
    const u64 ctr = scope == SCOPE_SYSTEM ? read_sanitised_ftr_reg(SYS_CTR_EL0)
                                          : read_cpu_sysreg(SYS_CTR_EL0);
    return ctr & (1ULL << 29);
}

bool has_useable_cnp(const cpu_capability *entry, int scope)
{
    return has_cpuid_feature(entry, scope) && !cpus_have_cap(79);
}

bool has_no_fpsimd(const cpu_capability *, int)
{
    return read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1) & (1ULL << 19);
}

bool is_midr_in_range(u32 midr, const midr_range &r)
{
    const u32 model_mask = 0xff0ffff0;
    const u32 rv = midr & 0x00f0000f;
    return (midr & model_mask) == (r.model & model_mask) && rv >= r.rv_min && rv <= r.rv_max;
}

bool has_no_hw_prefetch(const cpu_capability *, int)
{
    return is_midr_in_range(static_cast<u32>(read_cpuid_id()), {0x430f0a10, 0, 0x0010000f});
}

bool has_useable_gicv3_cpuif(const cpu_capability *entry, int scope)
{
    if (!has_cpuid_feature(entry, scope))
        return false;
    if (gic_sre_settable())
        return true;
    pr_warn_once("%s present but disabled by higher exception level\n", entry->desc);
    return false;
}

bool runs_at_el2(const cpu_capability *, int) { return current_el_is_el2(); }

// Hardware dirty-bit management is broken on a few cores.
constexpr midr_range dbm_broken[] = {
    {0x410fd050, 0, 0x00f0000f},
    {0x510f8050, 0x0000000e, 0x0000000e},
    {0x410fd460, 0, 2},
};

bool cpu_can_use_dbm()
{
    if (cpuid_feature_extract_unsigned_field_width(read_cpu_sysreg(SYS_ID_AA64MMFR1_EL1), 0, 4) < 2)
        return false;
    const u32 midr = static_cast<u32>(read_cpuid_id());
    for (const midr_range &r : dbm_broken)
        if (is_midr_in_range(midr, r))
            return false;
    return true;
}

bool has_hw_dbm(const cpu_capability *, int)
{
    static bool detected;
    if (!detected && cpu_can_use_dbm()) {
        pr_info("detected: Hardware dirty bit management\n");
        detected = true;
    }
    return true;
}

// EL0 accesses to the kernel half fault in constant time, as if unmapped.
void cpu_enable_e0pd(const cpu_capability *)
{
    if (this_cpu_has_cap(ARM64_HAS_E0PD))
        sysreg_clear_set_tcr(0, TCR_E0PD1);
}

// Kernel loads and stores to user memory fault from here on, outside the
// unprivileged copy routines and the windows uaccess_enable() opens; every
// exception into the kernel sets PAN again.
void cpu_enable_pan(const cpu_capability *)
{
    WARN_ON(preemptible());
    sysreg_clear_set_sctlr(SCTLR_EL1_SPAN, 0);
    set_pstate_pan(true);
}

// TLB entries may be shared between CPUs that run the same table and ASID:
// TTBR1 gets the bit here, TTBR0 on every switch to a user table.
void cpu_enable_cnp(const cpu_capability *)
{
    cpu_replace_ttbr1(swapper_pg_dir);
}

// EL0 use of IMPLEMENTATION DEFINED system registers traps.
void cpu_trap_el0_impdef(const cpu_capability *)
{
    sysreg_clear_set_sctlr(0, SCTLR_EL1_TIDCP);
}

constexpr cpu_capability id_cap(const char *desc, u16 n, u16 type, u32 reg, u8 pos, u8 min,
                                bool (*m)(const cpu_capability *, int) = has_cpuid_feature)
{
    cpu_capability c{};
    c.desc = desc;
    c.capability = n;
    c.type = type;
    c.matches = m;
    c.sys_reg = reg;
    c.field_pos = pos;
    c.field_width = 4;
    c.min_field_value = min;
    return c;
}

constexpr cpu_capability fn_cap(const char *desc, u16 n, u16 type,
                                bool (*m)(const cpu_capability *, int))
{
    cpu_capability c{};
    c.desc = desc;
    c.capability = n;
    c.type = type;
    c.matches = m;
    return c;
}

constexpr cpu_capability list_cap(u16 n, u16 type, const cpu_capability *list)
{
    cpu_capability c = fn_cap(nullptr, n, type, cpucap_multi_entry_cap_matches);
    c.match_list = list;
    return c;
}

constexpr cpu_capability with_enable(cpu_capability c, void (*enable)(const cpu_capability *))
{
    c.cpu_enable = enable;
    return c;
}

constexpr u16 SYS = ARM64_CPUCAP_SYSTEM_FEATURE, BOOT = ARM64_CPUCAP_BOOT_CPU_FEATURE,
              STRICT_BOOT = ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE,
              LOCAL = ARM64_CPUCAP_LOCAL_CPU_ERRATUM, WEAK = ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE;

constexpr cpu_capability ptr_auth_caps[] = {
    id_cap("Address authentication (architected QARMA3 algorithm)", 6, BOOT,
           SYS_ID_AA64ISAR2_EL1, 12, 1, has_address_auth_cpucap),
    id_cap("Address authentication (architected QARMA5 algorithm)", 7, BOOT,
           SYS_ID_AA64ISAR1_EL1, 4, 1, has_address_auth_cpucap),
    id_cap("Address authentication (IMP DEF algorithm)", 8, BOOT, SYS_ID_AA64ISAR1_EL1, 8, 1,
           has_address_auth_cpucap),
    {},
};

constexpr cpu_capability generic_auth_caps[] = {
    id_cap("Generic authentication (architected QARMA3 algorithm)", 21, SYS,
           SYS_ID_AA64ISAR2_EL1, 8, 1),
    id_cap("Generic authentication (architected QARMA5 algorithm)", 22, SYS,
           SYS_ID_AA64ISAR1_EL1, 24, 1),
    id_cap("Generic authentication (IMP DEF algorithm)", 23, SYS, SYS_ID_AA64ISAR1_EL1, 28, 1),
    {},
};

constexpr cpu_capability cap_cache_bit(const char *desc, u16 n, bool (*m)(const cpu_capability *, int))
{
    cpu_capability c = fn_cap(desc, n, SYS, m);
    c.sys_reg = SYS_CTR_EL0;
    return c;
}

// Enable steps are run only where the rest of the kernel is ready for them:
// BTI in the kernel and hardware dirty bits are detected only.
constinit const cpu_capability arm64_features[] = {
    fn_cap(nullptr, ARM64_ALWAYS_BOOT, BOOT, has_always),
    fn_cap(nullptr, ARM64_ALWAYS_SYSTEM, SYS, has_always),
    id_cap("Branch Target Identification", 2, SYS, SYS_ID_AA64PFR1_EL1, 0, 1),
    id_cap(nullptr, 3, SYS, SYS_ID_AA64PFR0_EL1, 0, 2, has_32bit_el0),
    list_cap(5, BOOT, ptr_auth_caps),
    ptr_auth_caps[0], ptr_auth_caps[1], ptr_auth_caps[2],
    fn_cap(nullptr, 9, WEAK, has_always),
    id_cap("ARMv8.4 Translation Table Level", 10, SYS, SYS_ID_AA64MMFR2_EL1, 48, 1),
    cap_cache_bit("Instruction cache invalidation not required for I/D coherence", 11, has_cache_dic),
    cap_cache_bit("Data cache clean to the PoU not required for I/D coherence", 12, has_cache_idc),
    with_enable(id_cap("Common not Private translations", 13, SYS, SYS_ID_AA64MMFR2_EL1, 0, 1, has_useable_cnp),
                cpu_enable_cnp),
    id_cap("CRC32 instructions", 14, SYS, SYS_ID_AA64ISAR0_EL1, 16, 1),
    id_cap("Data cache clean to Point of Deep Persistence", 15, SYS, SYS_ID_AA64ISAR1_EL1, 0, 2),
    id_cap("Data cache clean to Point of Persistence", 16, SYS, SYS_ID_AA64ISAR1_EL1, 0, 1),
    with_enable(id_cap("E0PD", 17, SYS, SYS_ID_AA64MMFR2_EL1, 60, 1), cpu_enable_e0pd),
    id_cap("Enhanced Counter Virtualization", 18, SYS, SYS_ID_AA64MMFR0_EL1, 60, 1),
    id_cap("Enhanced Privileged Access Never", 19, SYS, SYS_ID_AA64MMFR1_EL1, 20, 3),
    list_cap(20, SYS, generic_auth_caps),
    generic_auth_caps[0], generic_auth_caps[1], generic_auth_caps[2],
    id_cap("RCpc load-acquire (LDAPR)", 25, SYS, SYS_ID_AA64ISAR1_EL1, 20, 1),
    id_cap("LSE atomic instructions", 26, SYS, SYS_ID_AA64ISAR0_EL1, 20, 2),
    fn_cap(nullptr, 27, LOCAL, has_no_fpsimd),
    fn_cap("Software prefetching using PRFM", 28, WEAK, has_no_hw_prefetch),
    with_enable(id_cap("Privileged Access Never", 29, SYS, SYS_ID_AA64MMFR1_EL1, 20, 1), cpu_enable_pan),
    id_cap("RAS Extension Support", 30, SYS, SYS_ID_AA64PFR0_EL1, 28, 1),
    id_cap("Random Number Generator", 31, SYS, SYS_ID_AA64ISAR0_EL1, 60, 1),
    id_cap("Speculation barrier (SB)", 32, SYS, SYS_ID_AA64ISAR1_EL1, 36, 1),
    id_cap("Stage-2 Force Write-Back", 33, SYS, SYS_ID_AA64MMFR2_EL1, 40, 1),
    id_cap("GIC system register CPU interface", 34, STRICT_BOOT, SYS_ID_AA64PFR0_EL1, 24, 1,
           has_useable_gicv3_cpuif),
    with_enable(id_cap("Trap EL0 IMPLEMENTATION DEFINED functionality", 35, SYS, SYS_ID_AA64MMFR1_EL1, 52, 1),
                cpu_trap_el0_impdef),
    id_cap("TLB range maintenance instructions", 36, SYS, SYS_ID_AA64ISAR0_EL1, 56, 2),
    fn_cap("Virtualization Host Extensions", 37, STRICT_BOOT, runs_at_el2),
    id_cap("WFx with timeout", 38, SYS, SYS_ID_AA64ISAR2_EL1, 0, 2),
    fn_cap(nullptr, ARM64_HW_DBM, WEAK, has_hw_dbm),
    with_enable(fn_cap("Kernel page table isolation (KPTI)", ARM64_UNMAP_KERNEL_AT_EL0, LOCAL, unmap_kernel_at_el0),
                kpti_install_ng_mappings),
    id_cap("Speculative Store Bypassing Safe (SSBS)", 50, SYS, SYS_ID_AA64PFR1_EL1, 4, 1),
    id_cap("Scalable Vector Extension", ARM64_SVE, SYS, SYS_ID_AA64PFR0_EL1, 32, 1),
};

} // namespace

void init_cpucap_indirect_list()
{
    for (auto &p : cpucap_ptrs)
        p = nullptr;
    auto add = [](const cpu_capability *caps, size_t n) {
        for (size_t i = 0; i < n; i++) {
            const cpu_capability *c = &caps[i];
            if (c->capability >= ARM64_NCAPS) {
                WARN(1, "Invalid capability %d\n", c->capability);
                continue;
            }
            if (cpucap_ptrs[c->capability]) {
                WARN(1, "Duplicate entry for capability %d\n", c->capability);
                continue;
            }
            cpucap_ptrs[c->capability] = c;
        }
    };
    add(arm64_features, sizeof(arm64_features) / sizeof(arm64_features[0]));
    add(arm64_errata, arm64_errata_count);
}

void update_cpu_capabilities(u16 scope_mask)
{
    scope_mask &= SCOPE_MASK;
    for (unsigned i = 0; i < ARM64_NCAPS; i++) {
        const cpu_capability *caps = cpucap_ptrs[i];
        if (!caps || !(caps->type & scope_mask) || test_cap(cpu_hwcaps, i) ||
            !caps->matches(caps, caps->type & SCOPE_MASK))
            continue;
        if (caps->desc)
            pr_info("detected: %s\n", caps->desc);
        set_cap(cpu_hwcaps, i);
        if ((scope_mask & SCOPE_BOOT_CPU) && (caps->type & SCOPE_BOOT_CPU))
            set_cap(boot_cpucaps, i);
    }
}

namespace {

// Runs the enable step of every detected capability of these scopes on
// this CPU.
void enable_detected_capabilities(u16 scope_mask)
{
    for (unsigned i = 0; i < ARM64_NCAPS; i++) {
        const cpu_capability *cap = cpucap_ptrs[i];
        if (cap && (cap->type & scope_mask) && test_cap(cpu_hwcaps, i) && cap->cpu_enable)
            cap->cpu_enable(cap);
    }
}

// Runs on every online CPU at once, so each changes its own PSTATE and
// system registers; the callbacks update shared state with atomics.
int cpu_enable_non_boot_scope_capabilities(void *)
{
    enable_detected_capabilities(SCOPE_LOCAL_CPU | SCOPE_SYSTEM);
    return 0;
}

} // namespace

// Boot-scope capabilities are enabled while only the boot CPU runs (the
// others enable them as they are verified); the rest on every CPU.
void enable_cpu_capabilities(u16 scope_mask)
{
    scope_mask &= SCOPE_MASK;
    if (!(scope_mask & SCOPE_BOOT_CPU)) {
        stop_machine(cpu_enable_non_boot_scope_capabilities, nullptr, cpu_online_mask);
        return;
    }
    enable_detected_capabilities(scope_mask);
}

void dump_cpu_features()
{
    printk(KERN_EMERG "CPU features: 0x%*pb\n", ARM64_NCAPS, cpu_hwcaps);
}

u64 effective_ctr(u64 ctr, u64 clidr)
{
    // Without cache levels to clean to the point of unification the CPU
    // behaves as if it reported IDC.
    const u64 loc = (clidr >> 24) & 7, louu = (clidr >> 27) & 7, louis = (clidr >> 21) & 7;
    if (!(ctr & CTR_IDC) && (!loc || (!louu && !louis)))
        ctr |= CTR_IDC;
    return ctr;
}

bool cpus_have_cap(unsigned int num)
{
    return num < ARM64_NCAPS && test_cap(cpu_hwcaps, num);
}

bool this_cpu_has_cap(unsigned int num)
{
    if (num >= ARM64_NCAPS || !cpucap_ptrs[num])
        return false;
    WARN_ON(preemptible());
    return cpucap_ptrs[num]->matches(cpucap_ptrs[num], SCOPE_LOCAL_CPU);
}

const cpu_capability *cpucap_entry(unsigned int num)
{
    return num < ARM64_NCAPS ? cpucap_ptrs[num] : nullptr;
}

bool is_midr_in_range_list(u32 midr, const midr_range *ranges)
{
    for (const midr_range *r = ranges; r->model; r++)
        if (is_midr_in_range(midr, *r))
            return true;
    return false;
}

bool boot_cpu_has_cap(unsigned int num)
{
    return num < ARM64_NCAPS && test_cap(boot_cpucaps, num);
}

int cpu_boot_status;

namespace {

// A late CPU must agree with what the system decided: lacking a capability
// the system uses, or having one it must not, is a conflict unless the
// capability's type allows it.
void verify_local_cpu_caps(u16 scope_mask)
{
    scope_mask &= SCOPE_MASK;
    for (unsigned i = 0; i < ARM64_NCAPS; i++) {
        const cpu_capability *caps = cpucap_ptrs[i];
        if (!caps || !(caps->type & scope_mask))
            continue;
        const bool cpu_has = caps->matches(caps, SCOPE_LOCAL_CPU);
        const bool sys_has = cpus_have_cap(i);
        bool conflict;
        if (sys_has) {
            conflict = !cpu_has && !(caps->type & OPTIONAL_FOR_LATE_CPU);
            // Also a CPU without an optional capability: the callback decides.
            if (!conflict && caps->cpu_enable)
                caps->cpu_enable(caps);
        } else {
            conflict = cpu_has && !(caps->type & PERMITTED_FOR_LATE_CPU);
        }
        if (!conflict)
            continue;
        pr_crit("CPU%d: Detected conflict for capability %d (%s), System: %d, CPU: %d\n",
                smp_processor_id(), i, caps->desc ? caps->desc : "", sys_has, cpu_has);
        if (caps->type & PANIC_ON_CONFLICT) {
            cpu_boot_status = CPU_PANIC_KERNEL;
            cpu_park_loop();
        }
        cpu_die_early();
    }
}

} // namespace

void check_local_cpu_capabilities()
{
    verify_local_cpu_caps(SCOPE_BOOT_CPU);
    if (!system_capabilities_finalized()) {
        update_cpu_capabilities(SCOPE_LOCAL_CPU);
        return;
    }
    verify_local_cpu_caps(SCOPE_LOCAL_CPU | SCOPE_SYSTEM);
    if (!verify_local_elf_hwcaps(smp_processor_id()))
        cpu_die_early();
    // SVE is never offered (the kernel keeps no SVE state), so there are no
    // vector lengths to compare.
}
