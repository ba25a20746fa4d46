// Shared between the files of CPU feature handling; not for other users.
#pragma once

#include <asm/cpufeature.h>
#include <asm/sysreg.h>

struct id_reg_entry {
    u32 sys_id;
    id_reg_state reg;
};

// Sorted strictly ascending by encoding.
extern id_reg_entry arm64_ftr_regs[];
extern const size_t arm64_ftr_regs_count;

extern id_reg_override id_aa64mmfr1_override, id_aa64pfr0_override, id_aa64pfr1_override,
    id_aa64zfr0_override, id_aa64smfr0_override, id_aa64isar1_override, id_aa64isar2_override;

// The boot CPU's snapshot, the reference every later CPU is compared with.
extern cpuinfo_arm64 boot_cpu_data;

void init_cpu_ftr_reg(u32 sys_reg, u64 new_val);
int check_update_ftr_reg(u32 sys_id, int cpu, u64 val, u64 boot);
void sort_ftr_regs();
void init_cpucap_indirect_list();
void update_cpu_capabilities(u16 scope_mask);
void enable_cpu_capabilities(u16 scope_mask);

extern u64 cpu_hwcaps[2], boot_cpucaps[2], elf_hwcap[2];
// Capabilities whose alternatives have been applied to the kernel.
extern u64 applied_alternatives[2];
extern const cpu_capability arm64_errata[];
extern const size_t arm64_errata_count;
const cpu_capability *cpucap_entry(unsigned int num);
bool boot_cpu_has_cap(unsigned int num);
bool allow_mismatched_32bit_el0_enabled();
void setup_elf_hwcaps();
bool verify_local_elf_hwcaps(int cpu);
bool is_midr_in_range_list(u32 midr, const midr_range *ranges);

// Machine access, stood in for on the host.
#define SYS_CLIDR_EL1 sys_reg(3, 1, 0, 0, 1)
bool gic_sre_settable();
bool current_el_is_el2();
[[noreturn]] void cpu_die_early();
[[noreturn]] void cpu_park_loop();

// What a late CPU reports back to the CPU that started it.
#define CPU_KILL_ME 1
#define CPU_STUCK_IN_KERNEL 2
#define CPU_PANIC_KERNEL 3
extern int cpu_boot_status;
