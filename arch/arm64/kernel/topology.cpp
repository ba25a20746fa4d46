// CPU devices and topology records for every CPU, and frequency invariance
// from the activity monitors: the scheduler's per-CPU frequency scale taken
// from the ratio of processor cycles to constant-rate cycles at each tick.

#include "topology_amu.h"

#include <kovra/arch_topology.h>
#include <kovra/bug.h>
#include <kovra/cpu_device.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/smp.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/sysreg.h>

cpumask amu_cpus;
cpumask fie_counter_cpus;
u64 core_cycles_prev[NR_CPUMASK_BITS];
u64 const_cycles_prev[NR_CPUMASK_BITS];
u64 max_freq_ratio[NR_CPUMASK_BITS];

namespace {

#ifndef KOVRA_HOST
u64 read_amevcntr00() { return read_sysreg(s3_3_c13_c4_0); }
u64 read_amevcntr01() { return read_sysreg(s3_3_c13_c4_1); }
// No frequency driver reports a hardware maximum yet.
unsigned int no_hw_max_freq(unsigned int) { return 0; }
u32 cntfrq() { return static_cast<u32>(read_sysreg(cntfrq_el0)); }

constexpr amu_counter_ops hw_amu_ops = {
    .read_corecnt = read_amevcntr00,
    .read_constcnt = read_amevcntr01,
    .hw_max_freq_khz = no_hw_max_freq,
    .ref_rate = cntfrq,
};
#endif

u64 read_constcnt_checked()
{
    // That erratum makes the constant counter count wrongly: treat it as off.
    if (this_cpu_has_cap(ARM64_WORKAROUND_2457168))
        return 0;
    return amu_ops->read_constcnt();
}

const scale_freq_data amu_sfd = {
    .source = SCALE_FREQ_SOURCE_ARCH,
    .set_freq_scale = amu_scale_freq_tick,
};

// Ratio of the reference rate to the CPU's maximum, 20 fractional bits;
// 0 when it cannot be used.
u64 freq_ratio_of(unsigned int cpu)
{
    const u64 max_rate = static_cast<u64>(amu_ops->hw_max_freq_khz(cpu)) * 1000;
    const u64 ref_rate = amu_ops->ref_rate();
    if (!max_rate || !ref_rate) {
        pr_debug("AMU: CPU%d: invalid maximum or reference frequency.\n", cpu);
        return 0;
    }
    const u64 ratio = (ref_rate << 20) / max_rate;
    if (!ratio)
        WARN_ONCE(true, "Reference frequency too low.\n");
    return ratio;
}

bool amu_fie_setup(const cpumask *cpus)
{
    if (cpumask_subset(cpus, &fie_counter_cpus))
        return false;
    int c;
    for_each_cpu(c, cpus) {
        const unsigned int cpu = static_cast<unsigned int>(c);
        if (!cpumask_test_cpu(cpu, cpu_present_mask))
            return false;
        if (!cpu_has_amu_feat(cpu)) {
            pr_debug("AMU: CPU%d: counters are not supported.\n", cpu);
            return false;
        }
        if (!core_cycles_prev[cpu] || !const_cycles_prev[cpu]) {
            pr_debug("AMU: CPU%d: cycle counters are not enabled.\n", cpu);
            return false;
        }
        const u64 ratio = freq_ratio_of(cpu);
        if (!ratio)
            return false;
        max_freq_ratio[cpu] = ratio;
    }
    cpumask_or(&fie_counter_cpus, &fie_counter_cpus, cpus);
    topology_set_scale_freq_source(&amu_sfd, &fie_counter_cpus);
    pr_debug("AMU: CPUs[%*pbl]: counters will be used for FIE.", static_cast<int>(nr_cpu_ids), cpumask_bits(cpus));
    return true;
}

} // namespace

#ifndef KOVRA_HOST
const amu_counter_ops *amu_ops = &hw_amu_ops;
#else
// Host tests install counters of their own.
const amu_counter_ops *amu_ops;
#endif

bool cpu_has_amu_feat(unsigned int cpu)
{
    return cpumask_test_cpu(cpu, &amu_cpus);
}

unsigned int get_cpu_with_amu_feat()
{
    return cpumask_first(&amu_cpus);
}

void amu_detect_this_cpu()
{
    const u64 pfr0 = read_cpu_sysreg(SYS_ID_AA64PFR0_EL1);
    if ((pfr0 >> 44) & 0xf) {
        cpumask_set_cpu(smp_processor_id(), &amu_cpus);
        update_freq_counters_refs();
    }
}

void update_freq_counters_refs()
{
    // Both counters and both slots belong to the CPU this runs on.
    preempt_guard no_migration;
    const unsigned int cpu = smp_processor_id();
    core_cycles_prev[cpu] = amu_ops->read_corecnt();
    const_cycles_prev[cpu] = read_constcnt_checked();
}

void amu_scale_freq_tick()
{
    const unsigned int cpu = smp_processor_id();
    const u64 prev_const = const_cycles_prev[cpu];
    const u64 prev_core = core_cycles_prev[cpu];
    update_freq_counters_refs();
    const u64 const_cnt = const_cycles_prev[cpu];
    const u64 core_cnt = core_cycles_prev[cpu];
    if (core_cnt <= prev_core || const_cnt <= prev_const)
        return;
    // scale = (core cycles / const cycles) * (ref rate / max rate) * 1024,
    // with the ratio carrying 20 fractional bits.
    u64 scale = ((core_cnt - prev_core) * max_freq_ratio[cpu]) >> (20 - SCHED_CAPACITY_SHIFT);
    scale /= const_cnt - prev_const;
    if (scale > SCHED_CAPACITY_SCALE)
        scale = SCHED_CAPACITY_SCALE;
    arch_freq_scale[cpu] = static_cast<unsigned long>(scale);
}

int init_amu_fie_callback(unsigned long event, const cpumask *related_cpus)
{
    if (event == CPUFREQ_CREATE_POLICY)
        amu_fie_setup(related_cpus);
    return 0;
}

// No frequency-policy notifier chain exists yet: the set-up above runs when
// a frequency driver creates its policies.
extern "C" int init_amu_fie()
{
    cpumask_clear(&fie_counter_cpus);
    return 0;
}
core_initcall(init_amu_fie);

void cpu_read_corecnt(void *val)
{
    *static_cast<u64 *>(val) = amu_ops->read_corecnt();
}

void cpu_read_constcnt(void *val)
{
    *static_cast<u64 *>(val) = read_constcnt_checked();
}

bool cpc_ffh_supported()
{
    const unsigned int cpu = get_cpu_with_amu_feat();
    return cpu < nr_cpu_ids && cpumask_test_cpu(cpu, cpu_present_mask);
}

int cpc_read_ffh(int cpu, const cpc_reg *reg, u64 *val)
{
    smp_call_func_t read;
    switch (reg->address) {
    case 0:
        read = cpu_read_corecnt;
        break;
    case 1:
        read = cpu_read_constcnt;
        break;
    default:
        return -EOPNOTSUPP;
    }
    if (!cpu_has_amu_feat(static_cast<unsigned int>(cpu)))
        return -EOPNOTSUPP;
    // The read waits for the target CPU.
    if (WARN_ON_ONCE(irqs_disabled()))
        return -EPERM;
    smp_call_function_single(cpu, read, val, 1);
    const u64 width_mask = reg->bit_width >= 64 ? ~0ULL : (1ULL << reg->bit_width) - 1;
    *val = (*val & (width_mask << reg->bit_offset)) >> reg->bit_offset;
    return 0;
}

int cpc_write_ffh(int, const cpc_reg *, u64)
{
    return -EOPNOTSUPP;
}

// ACPI's processor topology table is not read: without it there is nothing
// to add to the device tree's description.
int parse_acpi_topology()
{
    return 0;
}

namespace {

cpu cpu_devices[NR_CPUMASK_BITS];

void store_this_cpu_topology(void *)
{
    const unsigned int cpu = smp_processor_id();
    amu_detect_this_cpu();
    store_cpu_topology(cpu);
}

} // namespace

extern "C" int topology_init()
{
    // Each CPU records its own caches and counters, so the records are
    // stored on the CPU they describe.
    init_cpu_topology();
    int online;
    for_each_online_cpu(online)
        smp_call_function_single(online, store_this_cpu_topology, nullptr, 1);

    for (unsigned int i = 0; i < nr_cpu_ids && i < NR_CPUMASK_BITS; i++) {
        if (!cpumask_test_cpu(i, cpu_possible_mask))
            continue;
        // CPUs are not taken down once up.
        cpu_devices[i].hotpluggable = 0;
        if (int err = register_cpu(&cpu_devices[i], static_cast<int>(i)))
            pr_warn("CPU%u: could not register its device: %d\n", i, err);
    }
    return 0;
}
subsys_initcall(topology_init);
