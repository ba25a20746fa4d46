// The system-wide view of the CPUs' ID registers, the optional features the
// system uses, and the ELF hardware-capability words built from them.
#pragma once

#include <kovra/types.h>
#include <asm/alternative.h>
#include <asm/cpucaps.h>

struct pt_regs;

// Capability scopes and late-CPU rules (the `type` of a capability entry).
#define SCOPE_LOCAL_CPU 0x1
#define SCOPE_SYSTEM 0x2
#define SCOPE_BOOT_CPU 0x4
#define SCOPE_MASK 0x7
#define SCOPE_ALL (SCOPE_LOCAL_CPU | SCOPE_SYSTEM | SCOPE_BOOT_CPU)
#define PERMITTED_FOR_LATE_CPU 0x10
#define OPTIONAL_FOR_LATE_CPU 0x20
#define PANIC_ON_CONFLICT 0x40
#define ARM64_CPUCAP_SYSTEM_FEATURE 0x12
#define ARM64_CPUCAP_BOOT_CPU_FEATURE 0x14
#define ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE 0x44
#define ARM64_CPUCAP_LOCAL_CPU_ERRATUM 0x21
#define ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE 0x31

// One optional feature or erratum the system decides on.
struct midr_range {
    u32 model;
    u32 rv_min;
    u32 rv_max;
};

struct cpu_capability {
    const char *desc;
    u16 capability;
    u16 type;
    bool (*matches)(const cpu_capability *cap, int scope);
    void (*cpu_enable)(const cpu_capability *cap);
    // ID-register tests
    u32 sys_reg;
    u8 field_pos;
    u8 field_width;
    u8 min_field_value;
    u8 hwcap_type; // 1 native bit number, 2 COMPAT_HWCAP mask, 3 COMPAT_HWCAP2 mask
    bool sign;
    u64 hwcap;
    // errata
    midr_range midr;
    const midr_range *midr_range_list;
    const cpu_capability *match_list;
};

#define CAP_HWCAP 1
#define CAP_COMPAT_HWCAP 2
#define CAP_COMPAT_HWCAP2 3

// How two CPUs' values of one field combine into the system value.
enum ftr_type : u32 {
    FTR_EXACT = 0,          // differing values give the field's safe value
    FTR_LOWER_SAFE = 1,     // the smaller value is safe
    FTR_HIGHER_SAFE = 2,    // the larger value is safe
    FTR_HIGHER_OR_ZERO_SAFE = 3, // the larger, but 0 wins
};

// One field of an ID register; a list ends with a width of 0.
struct id_field_desc {
    bool sign;     // signed 4-bit quantity
    bool visible;  // EL0 may see the real value
    bool strict;   // a difference between CPUs is reported
    ftr_type type;
    u8 shift;
    u8 width;
    s64 safe_val;
};

// Fields forced from the command line; see idreg-override.cpp.
struct id_reg_override {
    u64 val;
    u64 mask;
};

struct id_reg_state {
    const char *name;
    u64 strict_mask;
    u64 user_mask; // bits of the fields EL0 sees as they are
    u64 sys_val;   // the sanitised system value
    u64 user_val;  // what EL0 sees in the hidden fields
    id_reg_override *override;
    const id_field_desc *ftr_bits;
};

// The per-CPU snapshot of the registers the sanitised view is built from.
struct cpuinfo_32bit {
    u32 reg_id_dfr0, reg_id_dfr1, reg_id_isar0, reg_id_isar1, reg_id_isar2, reg_id_isar3,
        reg_id_isar4, reg_id_isar5, reg_id_isar6, reg_id_mmfr0, reg_id_mmfr1, reg_id_mmfr2,
        reg_id_mmfr3, reg_id_mmfr4, reg_id_mmfr5, reg_id_pfr0, reg_id_pfr1, reg_id_pfr2,
        reg_mvfr0, reg_mvfr1, reg_mvfr2;
};

struct cpuinfo_arm64 {
    u64 reg_ctr, reg_cntfrq, reg_dczid, reg_midr, reg_revidr, reg_gmid, reg_smidr;
    u64 reg_id_aa64dfr0, reg_id_aa64dfr1, reg_id_aa64isar0, reg_id_aa64isar1,
        reg_id_aa64isar2, reg_id_aa64mmfr0, reg_id_aa64mmfr1, reg_id_aa64mmfr2,
        reg_id_aa64pfr0, reg_id_aa64pfr1, reg_id_aa64zfr0, reg_id_aa64smfr0;
    cpuinfo_32bit aarch32;
    u64 reg_zcr, reg_smcr;
};

// Field helpers. Fields are 4 bits unless stated.
constexpr u64 arm64_ftr_mask(const id_field_desc &f)
{
    return (f.width == 64 ? ~0ULL : ((1ULL << f.width) - 1)) << f.shift;
}

constexpr s64 cpuid_feature_extract_unsigned_field_width(u64 reg, int shift, int width)
{
    return static_cast<s64>((reg >> shift) & ((width == 64) ? ~0ULL : ((1ULL << width) - 1)));
}

constexpr s64 cpuid_feature_extract_signed_field_width(u64 reg, int shift, int width)
{
    return static_cast<s64>(reg << (64 - width - shift)) >> (64 - width);
}

constexpr s64 cpuid_feature_extract_field(u64 reg, int shift, bool sign)
{
    return sign ? cpuid_feature_extract_signed_field_width(reg, shift, 4)
                : cpuid_feature_extract_unsigned_field_width(reg, shift, 4);
}

constexpr s64 arm64_ftr_value(const id_field_desc &f, u64 val)
{
    return f.sign ? cpuid_feature_extract_signed_field_width(val, f.shift, f.width)
                  : cpuid_feature_extract_unsigned_field_width(val, f.shift, f.width);
}

constexpr u64 arm64_ftr_set_value(const id_field_desc &f, u64 reg, s64 ftr_val)
{
    const u64 mask = arm64_ftr_mask(f);
    return (reg & ~mask) | ((static_cast<u64>(ftr_val) << f.shift) & mask);
}

s64 arm64_ftr_safe_value(const id_field_desc &f, s64 new_val, s64 cur);

// The register records, looked up by encoding; nullptr (with a warning) for
// a register that is not sanitised.
id_reg_state *get_arm64_ftr_reg(u32 sys_id);
u64 read_sanitised_ftr_reg(u32 id);
// The value EL0 is shown: the visible fields as they are, the safe values in
// the others.
u64 arm64_ftr_reg_user_value(const id_reg_state *reg);

// Each CPU's snapshot, taken as it comes up.
#include <kovra/percpu-defs.h>
DECLARE_PER_CPU(cpuinfo_arm64, cpu_data);
void cpuinfo_store_boot_cpu();
// On a secondary CPU: its snapshot, merged into the sanitised registers.
void cpuinfo_store_cpu();

// /proc/cpuinfo: the paragraph of one CPU, and all online CPUs' for the
// calling reader (AArch32 names for a 32-bit personality).
struct seq_buf;
struct cpuinfo_hwcaps {
    u64 elf_hwcap[2];
    unsigned int compat_hwcap, compat_hwcap2;
};
void cpuinfo_show_cpu(seq_buf *m, unsigned int cpu, u32 midr, const cpuinfo_hwcaps &caps, bool compat,
                      unsigned long lpj);
void cpuinfo_show(seq_buf *m, bool compat);
bool cpuinfo_reader_is_compat();

void init_cpu_features(cpuinfo_arm64 *info);
void update_cpu_features(int cpu, cpuinfo_arm64 *info, cpuinfo_arm64 *boot);
void setup_cpu_features();
void check_local_cpu_capabilities();

// EL0 MRS of an ID register: writes register rt (unless 31) and steps over
// the instruction; -EINVAL leaves it undefined.
int do_emulate_mrs(pt_regs *regs, u32 sys_reg, u32 rt);
int emulate_mrs(pt_regs *regs, u32 insn);

// Capabilities.
bool cpus_have_cap(unsigned int num);
bool this_cpu_has_cap(unsigned int num);

// The system pass of alternatives applies capability 1's records, which
// flips this test: from then on late CPUs are verified, not detected.
[[gnu::always_inline]] static inline bool system_capabilities_finalized()
{
    return alternative_has_cap_likely(ARM64_ALWAYS_SYSTEM);
}

// For hot paths: one patched instruction once the system has decided, the
// bitmap before that (early start-up and the secondaries' bring-up).
[[gnu::always_inline]] static inline bool cpus_have_final_cap(unsigned int num)
{
    if (system_capabilities_finalized())
        return alternative_has_cap_unlikely(num);
    return cpus_have_cap(num);
}
// The capability bits, for a crash report.
void dump_cpu_features();
void cpu_set_feature(unsigned int num);
bool cpu_have_feature(unsigned int num);
unsigned long cpu_get_elf_hwcap();
unsigned long cpu_get_elf_hwcap2();
extern unsigned int compat_elf_hwcap, compat_elf_hwcap2;

// The live registers of the running CPU; a stand-in on the host.
u64 read_cpuid_id();
u64 read_cpu_sysreg(u32 sys_id);
