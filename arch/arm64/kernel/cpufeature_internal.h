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

// Instruction-cache policies seen on any CPU (bits of __icache_flags).
#define ICACHEF_ALIASING 0
#define ICACHEF_VPIPT 1
extern unsigned long __icache_flags;
#define CTR_IDC (1ULL << 28)
// CTR_EL0 as the kernel treats it: IDC when no level needs cleaning.
u64 effective_ctr(u64 ctr, u64 clidr);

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

// The speculation mitigations' system-wide state and options.
#include <asm/spectre.h>
struct spectre_state {
    mitigation_state v2_state = SPECTRE_UNAFFECTED;
    mitigation_state v4_state = SPECTRE_UNAFFECTED;
    mitigation_state bhb_state = SPECTRE_UNAFFECTED;
    bool meltdown_safe = true;
    bool all_cpus_bhb_safe = true;
    u8 max_bhb_k = 0;
    u32 bhb_mitigations = 0;
    bool nospectre_v2 = false, nospectre_bhb = false;
    spectre_v4_policy ssbd_policy = SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
    s32 kpti_forced = 0; // 1 on, -1 off
    bool ssbs_hook_registered = false;
    // Messages printed once.
    bool v2_off_reported = false, v4_off_reported = false, bhb_off_reported = false,
         kpti_reported = false;
};
extern spectre_state arm64_spectre;
bool spectre_v4_mitigations_dynamic();

// Machine access, stood in for on the host.
#define SYS_CLIDR_EL1 sys_reg(3, 1, 0, 0, 1)
bool gic_sre_settable();
// Read-modify-write of this CPU's SCTLR_EL1 and TCR_EL1, then ISB.
void sysreg_clear_set_sctlr(u64 clear, u64 set);
void sysreg_clear_set_tcr(u64 clear, u64 set);
#define SCTLR_EL1_UCT (1ULL << 15)
#define SCTLR_EL1_UCI (1ULL << 26)
#define SCTLR_EL1_TIDCP (1ULL << 63)
#define TCR_E0PD1 (1ULL << 56)
bool current_el_is_el2();
[[noreturn]] void cpu_die_early();
[[noreturn]] void cpu_park_loop();

// What a late CPU reports back to the CPU that started it.
#define CPU_KILL_ME 1
#define CPU_STUCK_IN_KERNEL 2
#define CPU_PANIC_KERNEL 3
extern int cpu_boot_status;
