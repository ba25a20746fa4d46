// Speculative-execution vulnerabilities: the system-wide state of each, the
// capability callbacks that detect and enable their mitigations, and the
// reports user space reads.
#pragma once

#include <kovra/types.h>
#include <abi/prctl.h>
#include <asm/cpufeature.h>

struct device;
struct dev_attr;
struct pt_regs;

enum mitigation_state : u32 {
    SPECTRE_UNAFFECTED = 0,
    SPECTRE_MITIGATED = 1,
    SPECTRE_VULNERABLE = 2,
};

// Firmware calls of the SMC calling convention used here.
#define ARM_SMCCC_ARCH_FEATURES_FUNC_ID 0x80000001U
#define ARM_SMCCC_ARCH_WORKAROUND_1 0x80008000U
#define ARM_SMCCC_ARCH_WORKAROUND_2 0x80007fffU
#define ARM_SMCCC_ARCH_WORKAROUND_3 0x80003fffU
#define SMCCC_RET_NOT_SUPPORTED (-1L)
#define SMCCC_RET_NOT_REQUIRED (-2L)

// Called on a change from user to kernel context on a CPU whose branch
// predictor needs scrubbing.
typedef void (*bp_hardening_cb_t)();

// Per-CPU branch-predictor hardening: the hypervisor vector slot (0 none,
// 1 direct, 2 indirect, 3 Spectre indirect) and the callback.
struct bp_hardening_data {
    u32 slot;
    bp_hardening_cb_t fn;
};

// Exception-vector slots of the hardened vector table.
enum arm64_bp_harden_el1_vectors : u32 {
    EL1_VECTOR_BHB_LOOP = 0,
    EL1_VECTOR_BHB_FW = 1,
    EL1_VECTOR_BHB_CLEAR_INSN = 2,
    EL1_VECTOR_KPTI = 3,
};

// The BHB mitigations in use (bits of the set).
#define BHB_LOOP 0
#define BHB_FW 1
#define BHB_HW 2
#define BHB_INSN 3

// Store-bypass policy ("ssbd=").
enum spectre_v4_policy : u32 {
    SPECTRE_V4_POLICY_MITIGATION_DYNAMIC = 0,
    SPECTRE_V4_POLICY_MITIGATION_ENABLED = 1,
    SPECTRE_V4_POLICY_MITIGATION_DISABLED = 2,
};

// A task's store-bypass settings: the prctl's flags and the thread flag
// that the entry code and the saved PSTATE follow.
struct spec_ssb_task {
    bool disable;
    bool force_disable;
    bool noexec;
    bool tif_ssbd;
    bool kthread;
    bool compat;
    u64 *pstate; // the task's saved PSTATE, nullptr when there is none
};

extern bool arm64_use_ng_mappings;

mitigation_state arm64_get_spectre_v2_state();
mitigation_state arm64_get_spectre_v4_state();
mitigation_state arm64_get_spectre_bhb_state();
mitigation_state arm64_get_meltdown_state();
u8 get_spectre_bhb_loop_value();
bool is_spectre_bhb_fw_mitigated();
// This CPU's hardening record and the vector slot it selected (slot + 1,
// 0 for the plain vectors).
bp_hardening_data *this_cpu_bp_hardening();
u32 this_cpu_vector_slot();
#include <kovra/percpu-defs.h>
// The vector base this CPU returns to user space with; 0 for vectors.
DECLARE_PER_CPU(unsigned long, this_cpu_vector);
DECLARE_PER_CPU(u32, this_cpu_vector_slot_pcpu); // slot + 1, 0 untouched
DECLARE_PER_CPU(bool, arm64_ssbd_callback_required);

// Patch callbacks of the entry code's mitigation sequences (see
// asm/alternative.h for the form).
struct alt_instr;
extern "C" {
void smccc_patch_fw_mitigation_conduit(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_v4_patch_fw_mitigation_enable(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_bhb_patch_loop_iter(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_bhb_patch_loop_mitigation_enable(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_bhb_patch_fw_mitigation_enabled(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_bhb_patch_wa3(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_bhb_patch_clearbhb(const alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
}

// Kernel page-table isolation is in use: the kernel is unmapped while user
// code runs, and user mappings carry the odd ASID of the pair.
bool arm64_kernel_unmapped_at_el0();
// Before the kernel tables are built: whether they must be non-global.
bool kpti_wanted_early();
void kpti_install_ng_mappings(const cpu_capability *cap);
// The firmware hardening calls.
void call_smc_arch_workaround_1();
void call_hvc_arch_workaround_1();

// Capability callbacks (detection with a scope, enable on each CPU).
bool has_spectre_v2(const cpu_capability *cap, int scope);
void spectre_v2_enable_mitigation(const cpu_capability *cap);
bool has_spectre_v3a(const cpu_capability *cap, int scope);
void spectre_v3a_enable_mitigation(const cpu_capability *cap);
bool has_spectre_v4(const cpu_capability *cap, int scope);
void spectre_v4_enable_mitigation(const cpu_capability *cap);
bool is_spectre_bhb_affected(const cpu_capability *cap, int scope);
void spectre_bhb_enable_mitigation(const cpu_capability *cap);
bool unmap_kernel_at_el0(const cpu_capability *cap, int scope);
bool kaslr_requires_kpti();

// The speculation-control prctl on a task's settings: only store bypass
// (which = 0) is known, others give -ENODEV.
int arch_prctl_spec_ctrl_set(spec_ssb_task *task, unsigned long which, unsigned long ctrl);
int arch_prctl_spec_ctrl_get(const spec_ssb_task *task, unsigned long which);
// The task's saved PSTATE.SSBS from the policy and its own choice.
void spectre_v4_enable_task_mitigation(spec_ssb_task *task);

void unpriv_ebpf_notify(int new_state);

// /sys/devices/system/cpu/vulnerabilities/...
ssize_t cpu_show_meltdown(device *dev, dev_attr *attr, char *buf);
ssize_t cpu_show_spectre_v1(device *dev, dev_attr *attr, char *buf);
ssize_t cpu_show_spectre_v2(device *dev, dev_attr *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(device *dev, dev_attr *attr, char *buf);

// Machine access behind the mitigations; stood in for on the host.
void spectre_set_ssbs(bool on);        // PSTATE.SSBS, then a speculation barrier
void spectre_set_sctlr_dssbs();        // SCTLR_EL1.DSSBS: SSBS on entry to EL1
bool spectre_unpriv_ebpf_enabled();
unsigned long spectre_vector_base(u32 slot, bool kpti); // the slot's 2 KiB table
void spectre_install_vbar(unsigned long base);
void kpti_rewrite_kernel_tables(); // every kernel mapping made non-global
// The rewrite's temporary table, held across the stop-machine that runs it.
void kpti_rewrite_pages_alloc();
void kpti_rewrite_pages_free();
extern "C" void qcom_link_stack_sanitisation();
