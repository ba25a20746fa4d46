// Snapshots of a CPU's identification registers, and the start-up step that
// builds the system's view of the CPUs from the boot CPU's snapshot.

#include "cpufeature_internal.h"

#include <kovra/init.h>
#include <kovra/bug.h>
#include <kovra/cpu_device.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/kobject.h>
#include <kovra/sysfs.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <asm/alternative.h>
#include <asm/irqflags.h>
#include <asm/sysreg.h>

void init_feature_override(u64 boot_status);

namespace {

#define SYSREG_READERS(X)                                                                     \
    X(SYS_ID_PFR0_EL1, s3_0_c0_c1_0) X(SYS_ID_PFR1_EL1, s3_0_c0_c1_1)                         \
    X(SYS_ID_DFR0_EL1, s3_0_c0_c1_2) X(SYS_ID_MMFR0_EL1, s3_0_c0_c1_4)                        \
    X(SYS_ID_MMFR1_EL1, s3_0_c0_c1_5) X(SYS_ID_MMFR2_EL1, s3_0_c0_c1_6)                       \
    X(SYS_ID_MMFR3_EL1, s3_0_c0_c1_7) X(SYS_ID_ISAR0_EL1, s3_0_c0_c2_0)                       \
    X(SYS_ID_ISAR1_EL1, s3_0_c0_c2_1) X(SYS_ID_ISAR2_EL1, s3_0_c0_c2_2)                       \
    X(SYS_ID_ISAR3_EL1, s3_0_c0_c2_3) X(SYS_ID_ISAR4_EL1, s3_0_c0_c2_4)                       \
    X(SYS_ID_ISAR5_EL1, s3_0_c0_c2_5) X(SYS_ID_MMFR4_EL1, s3_0_c0_c2_6)                       \
    X(SYS_ID_ISAR6_EL1, s3_0_c0_c2_7) X(SYS_MVFR0_EL1, s3_0_c0_c3_0)                          \
    X(SYS_MVFR1_EL1, s3_0_c0_c3_1) X(SYS_MVFR2_EL1, s3_0_c0_c3_2)                             \
    X(SYS_ID_PFR2_EL1, s3_0_c0_c3_4) X(SYS_ID_DFR1_EL1, s3_0_c0_c3_5)                         \
    X(SYS_ID_MMFR5_EL1, s3_0_c0_c3_6) X(SYS_ID_AA64PFR0_EL1, s3_0_c0_c4_0)                    \
    X(SYS_ID_AA64PFR1_EL1, s3_0_c0_c4_1) X(SYS_ID_AA64ZFR0_EL1, s3_0_c0_c4_4)                 \
    X(SYS_ID_AA64SMFR0_EL1, s3_0_c0_c4_5) X(SYS_ID_AA64DFR0_EL1, s3_0_c0_c5_0)                \
    X(SYS_ID_AA64DFR1_EL1, s3_0_c0_c5_1) X(SYS_ID_AA64ISAR0_EL1, s3_0_c0_c6_0)                \
    X(SYS_ID_AA64ISAR1_EL1, s3_0_c0_c6_1) X(SYS_ID_AA64ISAR2_EL1, s3_0_c0_c6_2)               \
    X(SYS_ID_AA64MMFR0_EL1, s3_0_c0_c7_0) X(SYS_ID_AA64MMFR1_EL1, s3_0_c0_c7_1)               \
    X(SYS_ID_AA64MMFR2_EL1, s3_0_c0_c7_2) X(SYS_CTR_EL0, s3_3_c0_c0_1)                        \
    X(SYS_DCZID_EL0, s3_3_c0_c0_7) X(SYS_CNTFRQ_EL0, s3_3_c14_c0_0)                           \
    X(SYS_CLIDR_EL1, s3_1_c0_c0_1) X(SYS_MIDR_EL1, s3_0_c0_c0_0)                              \
    X(SYS_REVIDR_EL1, s3_0_c0_c0_6)

bool aarch32_el0(u64 pfr0) { return ((pfr0 >> 0) & 0xf) == 2; }

constexpr const char *icache_policy_str[] = {"VPIPT", "RESERVED/UNKNOWN", "VIPT", "PIPT"};

void cpuinfo_detect_icache_policy(const cpuinfo_arm64 *info, int cpu)
{
    const unsigned l1ip = (info->reg_ctr >> 14) & 3;
    if (l1ip == 0)
        __atomic_fetch_or(&__icache_flags, 1UL << ICACHEF_VPIPT, __ATOMIC_RELAXED);
    else if (l1ip != 3)
        __atomic_fetch_or(&__icache_flags, 1UL << ICACHEF_ALIASING, __ATOMIC_RELAXED);
    pr_info("Detected %s I-cache on CPU%d\n", icache_policy_str[l1ip], cpu);
}

void __cpuinfo_store_cpu(cpuinfo_arm64 *info)
{
    info->reg_ctr = effective_ctr(read_cpu_sysreg(SYS_CTR_EL0), read_cpu_sysreg(SYS_CLIDR_EL1));
    info->reg_cntfrq = read_cpu_sysreg(SYS_CNTFRQ_EL0) & 0xffffffffULL;
    info->reg_dczid = read_cpu_sysreg(SYS_DCZID_EL0);
    info->reg_midr = read_cpuid_id() & 0xffffffffULL;
    info->reg_revidr = read_cpu_sysreg(SYS_REVIDR_EL1);
    info->reg_id_aa64dfr0 = read_cpu_sysreg(SYS_ID_AA64DFR0_EL1);
    info->reg_id_aa64dfr1 = read_cpu_sysreg(SYS_ID_AA64DFR1_EL1);
    info->reg_id_aa64isar0 = read_cpu_sysreg(SYS_ID_AA64ISAR0_EL1);
    info->reg_id_aa64isar1 = read_cpu_sysreg(SYS_ID_AA64ISAR1_EL1);
    info->reg_id_aa64isar2 = read_cpu_sysreg(SYS_ID_AA64ISAR2_EL1);
    info->reg_id_aa64mmfr0 = read_cpu_sysreg(SYS_ID_AA64MMFR0_EL1);
    info->reg_id_aa64mmfr1 = read_cpu_sysreg(SYS_ID_AA64MMFR1_EL1);
    info->reg_id_aa64mmfr2 = read_cpu_sysreg(SYS_ID_AA64MMFR2_EL1);
    info->reg_id_aa64pfr0 = read_cpu_sysreg(SYS_ID_AA64PFR0_EL1);
    info->reg_id_aa64pfr1 = read_cpu_sysreg(SYS_ID_AA64PFR1_EL1);
    info->reg_id_aa64zfr0 = read_cpu_sysreg(SYS_ID_AA64ZFR0_EL1);
    info->reg_id_aa64smfr0 = read_cpu_sysreg(SYS_ID_AA64SMFR0_EL1);

    if (aarch32_el0(info->reg_id_aa64pfr0)) {
        cpuinfo_32bit &a = info->aarch32;
        a.reg_id_dfr0 = static_cast<u32>(read_cpu_sysreg(SYS_ID_DFR0_EL1));
        a.reg_id_dfr1 = static_cast<u32>(read_cpu_sysreg(SYS_ID_DFR1_EL1));
        a.reg_id_isar0 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR0_EL1));
        a.reg_id_isar1 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR1_EL1));
        a.reg_id_isar2 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR2_EL1));
        a.reg_id_isar3 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR3_EL1));
        a.reg_id_isar4 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR4_EL1));
        a.reg_id_isar5 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR5_EL1));
        a.reg_id_isar6 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR6_EL1));
        a.reg_id_mmfr0 = static_cast<u32>(read_cpu_sysreg(SYS_ID_MMFR0_EL1));
        a.reg_id_mmfr1 = static_cast<u32>(read_cpu_sysreg(SYS_ID_MMFR1_EL1));
        a.reg_id_mmfr2 = static_cast<u32>(read_cpu_sysreg(SYS_ID_MMFR2_EL1));
        a.reg_id_mmfr3 = static_cast<u32>(read_cpu_sysreg(SYS_ID_MMFR3_EL1));
        a.reg_id_mmfr4 = static_cast<u32>(read_cpu_sysreg(SYS_ID_MMFR4_EL1));
        a.reg_id_mmfr5 = static_cast<u32>(read_cpu_sysreg(SYS_ID_MMFR5_EL1));
        a.reg_id_pfr0 = static_cast<u32>(read_cpu_sysreg(SYS_ID_PFR0_EL1));
        a.reg_id_pfr1 = static_cast<u32>(read_cpu_sysreg(SYS_ID_PFR1_EL1));
        a.reg_id_pfr2 = static_cast<u32>(read_cpu_sysreg(SYS_ID_PFR2_EL1));
        a.reg_mvfr0 = static_cast<u32>(read_cpu_sysreg(SYS_MVFR0_EL1));
        a.reg_mvfr1 = static_cast<u32>(read_cpu_sysreg(SYS_MVFR1_EL1));
        a.reg_mvfr2 = static_cast<u32>(read_cpu_sysreg(SYS_MVFR2_EL1));
    }
    // SVE, SME and MTE state are not kept by this kernel, so ZCR, SMCR and
    // GMID stay zero in the snapshot.
    cpuinfo_detect_icache_policy(info, smp_processor_id());
}

} // namespace

DEFINE_PER_CPU(cpuinfo_arm64, cpu_data);
unsigned long __icache_flags;

void cpuinfo_store_cpu()
{
    const int cpu = smp_processor_id();
    cpuinfo_arm64 *info = &per_cpu(cpu_data, cpu);
    __cpuinfo_store_cpu(info);
    update_cpu_features(cpu, info, &boot_cpu_data);
}

void cpuinfo_store_boot_cpu()
{
    cpuinfo_arm64 *info = &per_cpu(cpu_data, 0);
    __cpuinfo_store_cpu(info);
    boot_cpu_data = *info;
    init_cpu_features(&boot_cpu_data);
}

u64 read_cpu_sysreg(u32 sys_id)
{
    switch (sys_id) {
#define READ_ONE(id, name)                                                                    \
    case id:                                                                                   \
        return read_sysreg(name);
        SYSREG_READERS(READ_ONE)
#undef READ_ONE
    }
    WARN(1, "read_cpu_sysreg: no reader for 0x%x\n", sys_id);
    return 0;
}

u64 read_cpuid_id()
{
    return read_sysreg(midr_el1);
}

bool current_el_is_el2()
{
    return ((read_sysreg(CurrentEL) >> 2) & 3) == 2;
}

void sysreg_clear_set_sctlr(u64 clear, u64 set)
{
    write_sysreg((read_sysreg(sctlr_el1) & ~clear) | set, sctlr_el1);
    isb();
}

void sysreg_clear_set_tcr(u64 clear, u64 set)
{
    write_sysreg((read_sysreg(tcr_el1) & ~clear) | set, tcr_el1);
    isb();
}

bool gic_sre_settable()
{
    u64 sre = read_sysreg(s3_0_c12_c12_5); // ICC_SRE_EL1
    if (sre & 1)
        return true;
    write_sysreg(sre | 1, s3_0_c12_c12_5);
    isb();
    sre = read_sysreg(s3_0_c12_c12_5);
    return sre & 1;
}

[[noreturn]] void cpu_park_loop()
{
    for (;;)
        __asm__ volatile("wfe\n\twfi" ::: "memory");
}

// A CPU that does not fit the system. Firmware cannot be asked to take it
// back yet, so it reports itself stuck and parks.
[[noreturn]] void cpu_die_early()
{
    pr_crit("CPU%d: will not boot\n", smp_processor_id());
    cpu_boot_status = CPU_STUCK_IN_KERNEL;
    cpu_park_loop();
}

// ---- /sys/devices/system/cpu/cpuN/regs/identification ----

namespace {

kobject cpu_regs_kobj[NR_CPUMASK_BITS];

void cpuregs_kobj_release(kobject *) {}

const kobj_type cpuregs_kobj_type = {
    .release = cpuregs_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attr_groups = nullptr,
    .child_namespace_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

const cpuinfo_arm64 *regs_snapshot(kobject *kobj)
{
    return &per_cpu(cpu_data, static_cast<unsigned int>(kobj - cpu_regs_kobj));
}

ssize_t show_id_reg(kobject *kobj, u64 cpuinfo_arm64::*field, char *buf)
{
    const cpuinfo_arm64 *info = regs_snapshot(kobj);
    // Not filled yet: the CPU never came up.
    if (!info->reg_midr)
        return 0;
    return sysfs_emit(buf, "0x%016llx\n", static_cast<unsigned long long>(info->*field));
}

ssize_t midr_el1_show(kobject *kobj, kobj_attr *, char *buf) { return show_id_reg(kobj, &cpuinfo_arm64::reg_midr, buf); }
ssize_t revidr_el1_show(kobject *kobj, kobj_attr *, char *buf) { return show_id_reg(kobj, &cpuinfo_arm64::reg_revidr, buf); }

kobj_attr cpuregs_attr_midr_el1 = {{"midr_el1", 0444}, midr_el1_show, nullptr};
kobj_attr cpuregs_attr_revidr_el1 = {{"revidr_el1", 0444}, revidr_el1_show, nullptr};

attribute *cpuregs_id_attrs[] = {&cpuregs_attr_midr_el1.attr, &cpuregs_attr_revidr_el1.attr, nullptr};

const sysfs_attr_set cpuregs_attr_group = {.name = "identification", .is_visible = nullptr,
                                           .is_bin_visible = nullptr, .attrs = cpuregs_id_attrs,
                                           .bin_attrs = nullptr};

int cpuid_cpu_online(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    if (!dev)
        return -ENODEV;
    kobject *kobj = &cpu_regs_kobj[cpu];
    int rc = kobject_add(kobj, &dev->kobj, "regs");
    if (rc)
        return rc;
    rc = sysfs_create_group(kobj, &cpuregs_attr_group);
    if (rc)
        kobject_del(kobj);
    return rc;
}

} // namespace

// CPUs are not taken down, so each online CPU gets its files once.
extern "C" int cpuinfo_regs_init()
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUMASK_BITS; cpu++) {
        if (!cpumask_test_cpu(cpu, cpu_possible_mask))
            continue;
        kobject_init(&cpu_regs_kobj[cpu], &cpuregs_kobj_type);
        if (!cpumask_test_cpu(cpu, cpu_online_mask))
            continue;
        if (int err = cpuid_cpu_online(cpu))
            pr_err("cpuinfo: CPU%u: no identification files: %d\n", cpu, err);
    }
    return 0;
}
device_initcall(cpuinfo_regs_init);

// The boot CPU's half, before any secondary starts: its snapshot seeds the
// sanitised registers and the boot-scope capabilities are patched in. The
// rest is decided in smp_cpus_done, once every boot-time CPU is counted.
extern "C" int arm64_cpu_features_init()
{
    // The checks read this CPU's own registers: stay on it.
    irqsave_guard irqs_off;
    init_feature_override(0);
    cpuinfo_store_boot_cpu();
    apply_boot_alternatives();
    return 0;
}
early_initcall(arm64_cpu_features_init);
