// The activity-monitor counters and the rates they are scaled by, read
// through one table so that the frequency-invariance arithmetic can run on
// counters that are not the hardware's.
#pragma once

#include <kovra/cpumask.h>
#include <kovra/types.h>

struct amu_counter_ops {
    // Processor cycles and constant-frequency cycles of the running CPU.
    u64 (*read_corecnt)();
    u64 (*read_constcnt)();
    // The frequency driver's hardware maximum for a CPU, in kHz (0: unknown).
    unsigned int (*hw_max_freq_khz)(unsigned int cpu);
    // The architected timer's frequency in Hz.
    u32 (*ref_rate)();
};

extern const amu_counter_ops *amu_ops;

// ACPI's description of a register (packed, as the tables lay it out).
struct __attribute__((packed)) cpc_reg {
    u8 descriptor;
    u16 length;
    u8 space_id;
    u8 bit_width;
    u8 bit_offset;
    u8 access_width;
    u64 address;
};
static_assert(sizeof(cpc_reg) == 15);

#define CPUFREQ_CREATE_POLICY 0

extern cpumask amu_cpus;
extern cpumask fie_counter_cpus;
extern u64 core_cycles_prev[NR_CPUMASK_BITS];
extern u64 const_cycles_prev[NR_CPUMASK_BITS];
extern u64 max_freq_ratio[NR_CPUMASK_BITS];

bool cpu_has_amu_feat(unsigned int cpu);
unsigned int get_cpu_with_amu_feat();
// Records the running CPU in the AMU mask when it implements the counters.
void amu_detect_this_cpu();
void update_freq_counters_refs();
void amu_scale_freq_tick();
extern "C" int init_amu_fie();
// The policy notifier's work for a policy with these related CPUs.
int init_amu_fie_callback(unsigned long event, const cpumask *related_cpus);
void cpu_read_corecnt(void *val);
void cpu_read_constcnt(void *val);
bool cpc_ffh_supported();
int cpc_read_ffh(int cpu, const cpc_reg *reg, u64 *val);
int cpc_write_ffh(int cpu, const cpc_reg *reg, u64 val);
