// The sanitised ID registers: one system-wide value per register that every
// CPU can live with, built from the boot CPU and moved towards safety as
// other CPUs join; and EL0 reads of ID registers answered from it.

#define pr_fmt(fmt) "CPU features: " fmt

#include "cpufeature_internal.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>

cpuinfo_arm64 boot_cpu_data;

namespace {

bool allow_mismatched_32bit_el0;
bool boot_cpu_32bit_regs_overridden;

int parse_32bit_el0_param(char *)
{
    allow_mismatched_32bit_el0 = true;
    return 0;
}
early_param("allow_mismatched_32bit_el0", parse_32bit_el0_param);

id_reg_state *search_ftr_reg(u32 sys_id)
{
    size_t lo = 0, hi = arm64_ftr_regs_count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (arm64_ftr_regs[mid].sys_id == sys_id)
            return &arm64_ftr_regs[mid].reg;
        if (arm64_ftr_regs[mid].sys_id < sys_id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

template <typename F> void for_each_field(const id_reg_state *reg, F &&fn)
{
    for (const id_field_desc *f = reg->ftr_bits; f->width != 0; f++)
        fn(*f);
}

void update_cpu_ftr_reg(id_reg_state *reg, u64 new_val)
{
    for_each_field(reg, [&](const id_field_desc &f) {
        const s64 ftr_cur = arm64_ftr_value(f, reg->sys_val);
        const s64 ftr_new = arm64_ftr_value(f, new_val);
        if (ftr_cur == ftr_new)
            return;
        reg->sys_val = arm64_ftr_set_value(f, reg->sys_val, arm64_ftr_safe_value(f, ftr_new, ftr_cur));
    });
}

// The 21 AArch32 registers, in the order of the snapshot's AArch32 block.
constexpr u32 aarch32_regs[] = {
    SYS_ID_DFR0_EL1,  SYS_ID_DFR1_EL1,  SYS_ID_ISAR0_EL1, SYS_ID_ISAR1_EL1, SYS_ID_ISAR2_EL1,
    SYS_ID_ISAR3_EL1, SYS_ID_ISAR4_EL1, SYS_ID_ISAR5_EL1, SYS_ID_ISAR6_EL1, SYS_ID_MMFR0_EL1,
    SYS_ID_MMFR1_EL1, SYS_ID_MMFR2_EL1, SYS_ID_MMFR3_EL1, SYS_ID_MMFR4_EL1, SYS_ID_MMFR5_EL1,
    SYS_ID_PFR0_EL1,  SYS_ID_PFR1_EL1,  SYS_ID_PFR2_EL1,  SYS_MVFR0_EL1,    SYS_MVFR1_EL1,
    SYS_MVFR2_EL1,
};
static_assert(sizeof(cpuinfo_32bit) == sizeof(aarch32_regs));

u32 aarch32_value(const cpuinfo_32bit &regs, size_t i)
{
    return reinterpret_cast<const u32 *>(&regs)[i];
}

void init_32bit_cpu_features(const cpuinfo_32bit &info)
{
    for (size_t i = 0; i < sizeof(aarch32_regs) / sizeof(aarch32_regs[0]); i++)
        init_cpu_ftr_reg(aarch32_regs[i], aarch32_value(info, i));
}

bool id_aa64pfr0_32bit_el0(u64 pfr0)
{
    return cpuid_feature_extract_unsigned_field_width(pfr0, 0, 4) == 2;
}

void relax_cpu_ftr_reg(u32 sys_id, int field)
{
    id_reg_state *reg = get_arm64_ftr_reg(sys_id);
    if (!reg)
        return;
    for (const id_field_desc *f = reg->ftr_bits; f->width != 0; f++) {
        if (f->shift == field) {
            reg->strict_mask &= ~arm64_ftr_mask(*f);
            return;
        }
    }
    WARN(1, "%s has no feature at shift %d\n", reg->name, field);
}

int update_32bit_cpu_features(int cpu, cpuinfo_32bit *info, cpuinfo_32bit *boot)
{
    // A late AArch32-capable CPU behind an AArch64-only boot CPU provides
    // the AArch32 view the first time one comes up.
    if (allow_mismatched_32bit_el0 && !id_aa64pfr0_32bit_el0(boot_cpu_data.reg_id_aa64pfr0) &&
        !boot_cpu_32bit_regs_overridden) {
        *boot = *info;
        init_32bit_cpu_features(*boot);
        boot_cpu_32bit_regs_overridden = true;
    }

    // Without AArch32 at EL1 these only describe what EL0 can see of the
    // AArch32 state, which the kernel does not depend on.
    const u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);
    if (cpuid_feature_extract_unsigned_field_width(pfr0, 4, 4) != 2) {
        relax_cpu_ftr_reg(SYS_ID_ISAR4_EL1, 12);
        static constexpr int pfr1_relaxed[] = {24, 20, 12, 4, 0};
        for (int shift : pfr1_relaxed)
            relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, shift);
    }

    int taint = 0;
    for (size_t i = 0; i < sizeof(aarch32_regs) / sizeof(aarch32_regs[0]); i++)
        taint |= check_update_ftr_reg(aarch32_regs[i], cpu, aarch32_value(*info, i),
                                      aarch32_value(*boot, i));
    return taint;
}

struct boot_reg {
    u32 sys_id;
    u64 cpuinfo_arm64::*field;
};

// The AArch64 registers every CPU is checked on, in the order they are merged.
constexpr boot_reg aarch64_regs[] = {
    {SYS_CTR_EL0, &cpuinfo_arm64::reg_ctr},
    {SYS_DCZID_EL0, &cpuinfo_arm64::reg_dczid},
    {SYS_CNTFRQ_EL0, &cpuinfo_arm64::reg_cntfrq},
    {SYS_ID_AA64DFR0_EL1, &cpuinfo_arm64::reg_id_aa64dfr0},
    {SYS_ID_AA64DFR1_EL1, &cpuinfo_arm64::reg_id_aa64dfr1},
    {SYS_ID_AA64ISAR0_EL1, &cpuinfo_arm64::reg_id_aa64isar0},
    {SYS_ID_AA64ISAR1_EL1, &cpuinfo_arm64::reg_id_aa64isar1},
    {SYS_ID_AA64ISAR2_EL1, &cpuinfo_arm64::reg_id_aa64isar2},
    {SYS_ID_AA64MMFR0_EL1, &cpuinfo_arm64::reg_id_aa64mmfr0},
    {SYS_ID_AA64MMFR1_EL1, &cpuinfo_arm64::reg_id_aa64mmfr1},
    {SYS_ID_AA64MMFR2_EL1, &cpuinfo_arm64::reg_id_aa64mmfr2},
    {SYS_ID_AA64PFR0_EL1, &cpuinfo_arm64::reg_id_aa64pfr0},
    {SYS_ID_AA64PFR1_EL1, &cpuinfo_arm64::reg_id_aa64pfr1},
    {SYS_ID_AA64ZFR0_EL1, &cpuinfo_arm64::reg_id_aa64zfr0},
    {SYS_ID_AA64SMFR0_EL1, &cpuinfo_arm64::reg_id_aa64smfr0},
};

bool sanitised_sve()
{
    return cpuid_feature_extract_unsigned_field_width(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1),
                                                      32, 4) != 0;
}

} // namespace

bool allow_mismatched_32bit_el0_enabled() { return allow_mismatched_32bit_el0; }

s64 arm64_ftr_safe_value(const id_field_desc &f, s64 new_val, s64 cur)
{
    switch (f.type) {
    case FTR_EXACT:
        return f.safe_val;
    case FTR_LOWER_SAFE:
        return new_val < cur ? new_val : cur;
    case FTR_HIGHER_OR_ZERO_SAFE:
        if (!cur || !new_val)
            return 0;
        [[fallthrough]];
    case FTR_HIGHER_SAFE:
        return new_val > cur ? new_val : cur;
    }
    BUG();
    return 0;
}

void sort_ftr_regs()
{
    for (size_t i = 0; i < arm64_ftr_regs_count; i++) {
        const id_reg_state &reg = arm64_ftr_regs[i].reg;
        int prev_shift = -1;
        for (const id_field_desc *f = reg.ftr_bits; f->width != 0; f++) {
            const int width = f->width, shift = f->shift;
            if (shift + width > 64)
                WARN(1, "%s has invalid feature at shift %d\n", reg.name, shift);
            if (prev_shift >= 0 && shift + width > prev_shift)
                WARN(1, "%s has feature overlap at shift %d\n", reg.name, shift);
            prev_shift = shift;
        }
        if (i)
            BUG_ON(arm64_ftr_regs[i].sys_id <= arm64_ftr_regs[i - 1].sys_id);
    }
}

id_reg_state *get_arm64_ftr_reg(u32 sys_id)
{
    id_reg_state *reg = search_ftr_reg(sys_id);
    if (!reg)
        WARN(1, "%s: unknown register encoding 0x%x\n", "get_arm64_ftr_reg", sys_id);
    return reg;
}

u64 read_sanitised_ftr_reg(u32 id)
{
    const id_reg_state *reg = get_arm64_ftr_reg(id);
    return reg ? reg->sys_val : 0;
}

u64 arm64_ftr_reg_user_value(const id_reg_state *reg)
{
    return (reg->sys_val & reg->user_mask) | reg->user_val;
}

void init_cpu_ftr_reg(u32 sys_reg, u64 new_val)
{
    id_reg_state *reg = get_arm64_ftr_reg(sys_reg);
    if (!reg)
        return;
    u64 val = 0, strict_mask = ~0ULL, user_mask = 0, valid_mask = 0;
    id_reg_override *ovr = reg->override;

    for_each_field(reg, [&](const id_field_desc &f) {
        const u64 mask = arm64_ftr_mask(f);
        s64 ftr_new = arm64_ftr_value(f, new_val);
        const int hi = f.shift + f.width - 1;

        if ((ovr->mask & mask) == mask) {
            const s64 ftr_ovr = arm64_ftr_value(f, ovr->val);
            const s64 tmp = arm64_ftr_safe_value(f, ftr_ovr, ftr_new);
            const char *what;
            if (tmp != ftr_ovr) {
                // Forcing a field up is never safe: drop the override.
                ovr->mask &= ~mask;
                ovr->val &= ~mask;
                what = "ignoring override";
            } else if (ftr_new != tmp) {
                ftr_new = tmp;
                what = "forced";
            } else {
                what = "already set";
            }
            pr_warn("%s[%d:%d]: %s to %llx\n", reg->name, hi, f.shift, what,
                    (unsigned long long)ftr_ovr);
        } else if ((ovr->val & mask) == mask) {
            ovr->val &= ~mask;
            pr_warn("%s[%d:%d]: impossible override, ignored\n", reg->name, hi, f.shift);
        }

        val = arm64_ftr_set_value(f, val, ftr_new);
        valid_mask |= mask;
        if (!f.strict)
            strict_mask &= ~mask;
        if (f.visible)
            user_mask |= mask;
        else
            reg->user_val = arm64_ftr_set_value(f, reg->user_val, f.safe_val);
    });

    reg->sys_val = val & valid_mask;
    reg->strict_mask = strict_mask;
    reg->user_mask = user_mask;
}

int check_update_ftr_reg(u32 sys_id, int cpu, u64 val, u64 boot)
{
    id_reg_state *reg = get_arm64_ftr_reg(sys_id);
    if (!reg)
        return 0;
    update_cpu_ftr_reg(reg, val);
    if (((boot ^ val) & reg->strict_mask) == 0)
        return 0;
    pr_warn("SANITY CHECK: Unexpected variation in %s. Boot CPU: %#016llx, CPU%d: %#016llx\n",
            reg->name, (unsigned long long)boot, cpu, (unsigned long long)val);
    return 1;
}

void init_cpu_features(cpuinfo_arm64 *info)
{
    sort_ftr_regs();

    for (const boot_reg &r : aarch64_regs)
        init_cpu_ftr_reg(r.sys_id, info->*r.field);

    if (id_aa64pfr0_32bit_el0(info->reg_id_aa64pfr0))
        init_32bit_cpu_features(info->aarch32);

    if (sanitised_sve())
        init_cpu_ftr_reg(SYS_ZCR_EL1, info->reg_zcr);

    if (cpuid_feature_extract_unsigned_field_width(info->reg_id_aa64pfr1, 8, 4) >= 2)
        init_cpu_ftr_reg(SYS_GMID_EL1, info->reg_gmid);

    init_cpucap_indirect_list();
    update_cpu_capabilities(SCOPE_BOOT_CPU | SCOPE_LOCAL_CPU);
    enable_cpu_capabilities(SCOPE_BOOT_CPU);
}

void update_cpu_features(int cpu, cpuinfo_arm64 *info, cpuinfo_arm64 *boot)
{
    int taint = 0;
    for (const boot_reg &r : aarch64_regs)
        taint |= check_update_ftr_reg(r.sys_id, cpu, info->*r.field, boot->*r.field);

    if (sanitised_sve())
        taint |= check_update_ftr_reg(SYS_ZCR_EL1, cpu, info->reg_zcr, boot->reg_zcr);

    if (id_aa64pfr0_32bit_el0(info->reg_id_aa64pfr0))
        taint |= update_32bit_cpu_features(cpu, &info->aarch32, &boot->aarch32);

    if (taint) {
        pr_warn_once("Unsupported CPU feature variation detected.\n");
        add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
    }
}

int do_emulate_mrs(pt_regs *regs, u32 sys_reg, u32 rt)
{
    if (sys_reg_Op0(sys_reg) != 3 || sys_reg_Op1(sys_reg) != 0 || sys_reg_CRn(sys_reg) != 0)
        return -EINVAL;

    u64 val;
    const u32 crm = sys_reg_CRm(sys_reg);
    if (crm == 0) {
        switch (sys_reg_Op2(sys_reg)) {
        case 0: // MIDR_EL1: the CPU this runs on, as it is
            val = read_cpuid_id() & 0xffffffffULL;
            break;
        case 5: // MPIDR_EL1: only "uniprocessor format" is meaningful to EL0
            val = 0x80000000ULL;
            break;
        case 6: // REVIDR_EL1
            val = 0;
            break;
        default:
            return -EINVAL;
        }
    } else if (crm >= 2 && crm <= 7) {
        // Unallocated ID registers in this space read as zero.
        const id_reg_state *reg = search_ftr_reg(sys_reg);
        val = reg ? arm64_ftr_reg_user_value(reg) : 0;
    } else {
        return -EINVAL;
    }

    if (rt != 31)
        regs->regs[rt] = val;
    arm64_skip_faulting_instruction(regs, 4);
    return 0;
}

int emulate_mrs(pt_regs *regs, u32 insn)
{
    // MRS keeps the register operand at bits 20:5, laid out as the encoding.
    const u32 sys_reg = insn & 0x1fffe0;
    return do_emulate_mrs(regs, sys_reg, insn & 0x1f);
}
