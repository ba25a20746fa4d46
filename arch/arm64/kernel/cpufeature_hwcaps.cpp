// The ELF hardware-capability words programs receive, decided from the
// fields EL0 may see, and the final capability pass once the boot-time CPUs
// are up.

#define pr_fmt(fmt) "CPU features: " fmt

#include "cpufeature_internal.h"

#include <kovra/bug.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <asm/sysreg.h>

unsigned int compat_elf_hwcap, compat_elf_hwcap2;
u64 elf_hwcap[2];

namespace {

// A field EL0 cannot see must not be advertised either.
bool has_user_cpuid_feature(const cpu_capability *entry, int scope)
{
    const id_reg_state *reg = get_arm64_ftr_reg(entry->sys_reg);
    if (!reg)
        return false;
    const u64 mask = 0xfULL << entry->field_pos;
    if (!(reg->user_mask & mask))
        return false;
    const u64 val = scope == SCOPE_SYSTEM ? reg->sys_val : read_cpu_sysreg(entry->sys_reg);
    const s64 field = cpuid_feature_extract_field(val, entry->field_pos, entry->sign);
    return field >= entry->min_field_value;
}

bool has_cpuid_field(const cpu_capability *entry, int scope)
{
    const u64 val = scope == SCOPE_SYSTEM ? read_sanitised_ftr_reg(entry->sys_reg)
                                          : read_cpu_sysreg(entry->sys_reg);
    return cpuid_feature_extract_field(val, entry->field_pos, entry->sign) >= entry->min_field_value;
}

bool multi_matches(const cpu_capability *entry, int scope)
{
    for (const cpu_capability *c = entry->match_list; c->matches; c++)
        if (c->matches(c, scope))
            return true;
    return false;
}

constexpr cpu_capability hwcap(const char *desc, u32 reg, u8 pos, bool sign, u8 min, u8 type,
                               u64 cap, bool (*m)(const cpu_capability *, int) = has_user_cpuid_feature)
{
    cpu_capability c{};
    c.desc = desc;
    c.type = ARM64_CPUCAP_SYSTEM_FEATURE;
    c.matches = m;
    c.sys_reg = reg;
    c.field_pos = pos;
    c.field_width = 4;
    c.min_field_value = min;
    c.hwcap_type = type;
    c.sign = sign;
    c.hwcap = cap;
    return c;
}

constexpr cpu_capability native(const char *desc, u32 reg, u8 pos, u8 min, u64 bit, bool sign = false)
{
    return hwcap(desc, reg, pos, sign, min, CAP_HWCAP, bit);
}

constexpr u32 ISAR0 = SYS_ID_AA64ISAR0_EL1, ISAR1 = SYS_ID_AA64ISAR1_EL1,
              ISAR2 = SYS_ID_AA64ISAR2_EL1, PFR0 = SYS_ID_AA64PFR0_EL1,
              PFR1 = SYS_ID_AA64PFR1_EL1, ZFR0 = SYS_ID_AA64ZFR0_EL1,
              MMFR0 = SYS_ID_AA64MMFR0_EL1, MMFR1 = SYS_ID_AA64MMFR1_EL1,
              MMFR2 = SYS_ID_AA64MMFR2_EL1;

constexpr cpu_capability paca_list[] = {
    native(nullptr, ISAR1, 4, 1, 30), native(nullptr, ISAR2, 12, 1, 30),
    native(nullptr, ISAR1, 8, 1, 30), {}};
constexpr cpu_capability pacg_list[] = {
    native(nullptr, ISAR1, 24, 1, 31), native(nullptr, ISAR2, 8, 1, 31),
    native(nullptr, ISAR1, 28, 1, 31), {}};

constexpr cpu_capability multi(const char *desc, u64 bit, const cpu_capability *list)
{
    cpu_capability c = hwcap(desc, 0, 0, false, 0, CAP_HWCAP, bit, multi_matches);
    c.match_list = list;
    return c;
}

constinit const cpu_capability arm64_elf_hwcaps[] = {
    native("KERNEL_HWCAP_PMULL", ISAR0, 4, 2, 4),
    native("KERNEL_HWCAP_AES", ISAR0, 4, 1, 3),
    native("KERNEL_HWCAP_SHA1", ISAR0, 8, 1, 5),
    native("KERNEL_HWCAP_SHA2", ISAR0, 12, 1, 6),
    native("KERNEL_HWCAP_SHA512", ISAR0, 12, 2, 21),
    native("KERNEL_HWCAP_CRC32", ISAR0, 16, 1, 7),
    native("KERNEL_HWCAP_ATOMICS", ISAR0, 20, 2, 8),
    native("KERNEL_HWCAP_ASIMDRDM", ISAR0, 28, 1, 12),
    native("KERNEL_HWCAP_SHA3", ISAR0, 32, 1, 17),
    native("KERNEL_HWCAP_SM3", ISAR0, 36, 1, 18),
    native("KERNEL_HWCAP_SM4", ISAR0, 40, 1, 19),
    native("KERNEL_HWCAP_ASIMDDP", ISAR0, 44, 1, 20),
    native("KERNEL_HWCAP_ASIMDFHM", ISAR0, 48, 1, 23),
    native("KERNEL_HWCAP_FLAGM", ISAR0, 52, 1, 27),
    native("KERNEL_HWCAP_FLAGM2", ISAR0, 52, 2, 71),
    native("KERNEL_HWCAP_RNG", ISAR0, 60, 1, 80),
    native("KERNEL_HWCAP_FP", PFR0, 16, 0, 0, true),
    native("KERNEL_HWCAP_FPHP", PFR0, 16, 1, 9, true),
    native("KERNEL_HWCAP_ASIMD", PFR0, 20, 0, 1, true),
    native("KERNEL_HWCAP_ASIMDHP", PFR0, 20, 1, 10, true),
    native("KERNEL_HWCAP_DIT", PFR0, 48, 1, 24),
    native("KERNEL_HWCAP_DCPOP", ISAR1, 0, 1, 16),
    native("KERNEL_HWCAP_DCPODP", ISAR1, 0, 2, 64),
    native("KERNEL_HWCAP_JSCVT", ISAR1, 12, 1, 13),
    native("KERNEL_HWCAP_FCMA", ISAR1, 16, 1, 14),
    native("KERNEL_HWCAP_LRCPC", ISAR1, 20, 1, 15),
    native("KERNEL_HWCAP_ILRCPC", ISAR1, 20, 2, 26),
    native("KERNEL_HWCAP_FRINT", ISAR1, 32, 1, 72),
    native("KERNEL_HWCAP_SB", ISAR1, 36, 1, 29),
    native("KERNEL_HWCAP_BF16", ISAR1, 44, 1, 78),
    native("KERNEL_HWCAP_EBF16", ISAR1, 44, 2, 96),
    native("KERNEL_HWCAP_DGH", ISAR1, 48, 1, 79),
    native("KERNEL_HWCAP_I8MM", ISAR1, 52, 1, 77),
    native("KERNEL_HWCAP_USCAT", MMFR2, 32, 1, 25),
    native("KERNEL_HWCAP_SVE", PFR0, 32, 1, 22),
    native("KERNEL_HWCAP_SVE2", ZFR0, 0, 1, 65),
    native("KERNEL_HWCAP_SVEAES", ZFR0, 4, 1, 66),
    native("KERNEL_HWCAP_SVEPMULL", ZFR0, 4, 2, 67),
    native("KERNEL_HWCAP_SVEBITPERM", ZFR0, 16, 1, 68),
    native("KERNEL_HWCAP_SVEBF16", ZFR0, 20, 1, 76),
    native("KERNEL_HWCAP_SVE_EBF16", ZFR0, 20, 2, 97),
    native("KERNEL_HWCAP_SVESHA3", ZFR0, 32, 1, 69),
    native("KERNEL_HWCAP_SVESM4", ZFR0, 40, 1, 70),
    native("KERNEL_HWCAP_SVEI8MM", ZFR0, 44, 1, 73),
    native("KERNEL_HWCAP_SVEF32MM", ZFR0, 52, 1, 74),
    native("KERNEL_HWCAP_SVEF64MM", ZFR0, 56, 1, 75),
    native("KERNEL_HWCAP_SSBS", PFR1, 4, 2, 28),
    native("KERNEL_HWCAP_BTI", PFR1, 0, 1, 81),
    multi("KERNEL_HWCAP_PACA", 30, paca_list),
    multi("KERNEL_HWCAP_PACG", 31, pacg_list),
    native("KERNEL_HWCAP_ECV", MMFR0, 60, 1, 83),
    native("KERNEL_HWCAP_AFP", MMFR1, 44, 1, 84),
    native("KERNEL_HWCAP_RPRES", ISAR2, 4, 1, 85),
    native("KERNEL_HWCAP_WFXT", ISAR2, 0, 2, 95),
};

// NEON needs all three of the SIMD fields of MVFR1; the live register is
// read for a single CPU.
bool compat_has_neon(const cpu_capability *, int scope)
{
    u64 mvfr1;
    if (scope == SCOPE_SYSTEM) {
        mvfr1 = read_sanitised_ftr_reg(SYS_MVFR1_EL1);
    } else {
        WARN_ON(scope == SCOPE_LOCAL_CPU && preemptible());
        mvfr1 = read_cpu_sysreg(SYS_MVFR1_EL1);
    }
    return cpuid_feature_extract_unsigned_field_width(mvfr1, 8, 4) &&
           cpuid_feature_extract_unsigned_field_width(mvfr1, 12, 4) &&
           cpuid_feature_extract_unsigned_field_width(mvfr1, 16, 4);
}

constexpr cpu_capability compat(const char *desc, u32 reg, u8 pos, u8 min, u8 type, u64 mask,
                                bool (*m)(const cpu_capability *, int) = has_cpuid_field)
{
    return hwcap(desc, reg, pos, false, min, type, mask, m);
}

constinit const cpu_capability compat_elf_hwcaps[] = {
    compat("COMPAT_HWCAP_NEON", SYS_MVFR1_EL1, 0, 0, CAP_COMPAT_HWCAP, 0x1000, compat_has_neon),
    compat("COMPAT_HWCAP_VFPv4", SYS_MVFR1_EL1, 28, 1, CAP_COMPAT_HWCAP, 0x10000),
    compat("COMPAT_HWCAP_VFP", SYS_MVFR0_EL1, 8, 2, CAP_COMPAT_HWCAP, 0x40),
    compat("COMPAT_HWCAP_VFPv3", SYS_MVFR0_EL1, 8, 2, CAP_COMPAT_HWCAP, 0x2000),
    compat("COMPAT_HWCAP2_PMULL", SYS_ID_ISAR5_EL1, 4, 2, CAP_COMPAT_HWCAP2, 0x2),
    compat("COMPAT_HWCAP2_AES", SYS_ID_ISAR5_EL1, 4, 1, CAP_COMPAT_HWCAP2, 0x1),
    compat("COMPAT_HWCAP2_SHA1", SYS_ID_ISAR5_EL1, 8, 1, CAP_COMPAT_HWCAP2, 0x4),
    compat("COMPAT_HWCAP2_SHA2", SYS_ID_ISAR5_EL1, 12, 1, CAP_COMPAT_HWCAP2, 0x8),
    compat("COMPAT_HWCAP2_CRC32", SYS_ID_ISAR5_EL1, 16, 1, CAP_COMPAT_HWCAP2, 0x10),
};

constexpr unsigned KERNEL_HWCAP_CPUID = 11;

void cap_set_elf_hwcap(const cpu_capability *cap)
{
    switch (cap->hwcap_type) {
    case CAP_HWCAP:
        cpu_set_feature(static_cast<unsigned>(cap->hwcap));
        break;
    case CAP_COMPAT_HWCAP:
        compat_elf_hwcap |= static_cast<u32>(cap->hwcap);
        break;
    case CAP_COMPAT_HWCAP2:
        compat_elf_hwcap2 |= static_cast<u32>(cap->hwcap);
        break;
    default:
        WARN_ON(1);
    }
}

bool cpus_have_elf_hwcap(const cpu_capability *cap)
{
    switch (cap->hwcap_type) {
    case CAP_HWCAP:
        return cpu_have_feature(static_cast<unsigned>(cap->hwcap));
    case CAP_COMPAT_HWCAP:
        return compat_elf_hwcap & cap->hwcap;
    case CAP_COMPAT_HWCAP2:
        return compat_elf_hwcap2 & cap->hwcap;
    default:
        WARN_ON(1);
        return false;
    }
}

template <size_t N> void setup_hwcaps_from(const cpu_capability (&caps)[N])
{
    for (const cpu_capability &c : caps)
        if (c.matches(&c, c.type & SCOPE_MASK))
            cap_set_elf_hwcap(&c);
}

template <size_t N> bool verify_hwcaps_from(int cpu, const cpu_capability (&caps)[N])
{
    for (const cpu_capability &c : caps) {
        if (cpus_have_elf_hwcap(&c) && !c.matches(&c, SCOPE_LOCAL_CPU)) {
            pr_crit("CPU%d: missing HWCAP: %s\n", cpu, c.desc);
            return false;
        }
    }
    return true;
}

bool system_supports_32bit_el0()
{
    return cpuid_feature_extract_unsigned_field_width(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1),
                                                      0, 4) == 2;
}

void setup_compat_hwcaps()
{
    setup_hwcaps_from(compat_elf_hwcaps);
    // The erratum makes AArch32 AES results wrong on some cores.
    if (cpus_have_cap(ARM64_HIDE_COMPAT_AES))
        compat_elf_hwcap2 &= ~0x1u;
}

} // namespace

void cpu_set_feature(unsigned int num)
{
    WARN_ON(num >= 128);
    if (num < 128)
        __atomic_fetch_or(&elf_hwcap[num / 64], 1ULL << (num % 64), __ATOMIC_RELAXED);
}

bool cpu_have_feature(unsigned int num)
{
    return num < 128 && ((elf_hwcap[num / 64] >> (num % 64)) & 1);
}

unsigned long cpu_get_elf_hwcap() { return elf_hwcap[0]; }
unsigned long cpu_get_elf_hwcap2() { return elf_hwcap[1]; }

void setup_elf_hwcaps()
{
    // EL0 reads of the ID registers are always emulated.
    cpu_set_feature(KERNEL_HWCAP_CPUID);
    setup_hwcaps_from(arm64_elf_hwcaps);
}

bool verify_local_elf_hwcaps(int cpu)
{
    if (!verify_hwcaps_from(cpu, arm64_elf_hwcaps))
        return false;
    if (cpuid_feature_extract_unsigned_field_width(read_cpu_sysreg(SYS_ID_AA64PFR0_EL1), 0, 4) == 2)
        return verify_hwcaps_from(cpu, compat_elf_hwcaps);
    return true;
}

void setup_cpu_features()
{
    {
        // Some matches read the running CPU's registers: stay on one.
        preempt_guard no_migration;
        update_cpu_capabilities(SCOPE_SYSTEM);
    }
    enable_cpu_capabilities(SCOPE_LOCAL_CPU | SCOPE_SYSTEM);

    // SSBS that does not synchronise on its own must not be used from EL0.
    if (cpus_have_cap(ARM64_HIDE_SSBS)) {
        if (id_reg_state *pfr1 = get_arm64_ftr_reg(SYS_ID_AA64PFR1_EL1))
            pfr1->user_mask &= ~(0xfULL << 4);
    }

    setup_elf_hwcaps();
    if (system_supports_32bit_el0())
        setup_compat_hwcaps();

    const u64 cwg = (read_cpu_sysreg(SYS_CTR_EL0) >> 24) & 0xf;
    if (!cwg)
        pr_warn("No Cache Writeback Granule information, assuming %d\n", 128);
}
