// Stand-ins for the firmware conduit, the exception-level and register
// writes, and the kernel image address under the speculation mitigations.

#include "spectre_env.h"

#include <cstdarg>
#include <cstdio>

#include <kovra/cpu_device.h>
#include <kovra/of.h>
#include <kovra/sysfs.h>
#include <asm/boot.h>
#include <asm/mmu.h>
#include <asm/pgtable-hwdef.h>
#include <asm/spectre.h>
#include <asm/traps.h>
#include <kovra/percpu-defs.h>

#include "../../../arch/arm64/kernel/cpufeature_internal.h"

fake_firmware fake_fw;
fake_machine_state fake_machine;
u64 kimage_vaddr = KIMAGE_VADDR;

void reset_spectre_env()
{
    fake_fw = {};
    fake_machine = {};
    kimage_vaddr = KIMAGE_VADDR;
    arm64_spectre = {};
    host_mitigations_off = false;
    arm64_use_ng_mappings = false;
    *this_cpu_bp_hardening() = {};
    this_cpu_var(this_cpu_vector) = 0;
    this_cpu_var(this_cpu_vector_slot_pcpu) = 0;
}

bool host_mitigations_off;
bool cpu_mitigations_off() { return host_mitigations_off; }

fw_conduit_kind arm_smccc_1_1_get_conduit() { return fake_fw.conduit; }

static void fake_call(unsigned long a0, unsigned long a1, arm_smccc_res *res)
{
    *res = {};
    if (a0 == ARM_SMCCC_ARCH_FEATURES_FUNC_ID) {
        auto it = fake_fw.features.find(static_cast<u32>(a1));
        res->a0 = static_cast<unsigned long>(it == fake_fw.features.end() ? SMCCC_RET_NOT_SUPPORTED : it->second);
    } else if (a0 == ARM_SMCCC_ARCH_WORKAROUND_2) {
        fake_fw.workaround_2_calls++;
        fake_fw.workaround_2_last = a1;
    }
}

extern "C" void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long, unsigned long, unsigned long,
                                unsigned long, unsigned long, unsigned long, arm_smccc_res *res)
{
    fake_call(a0, a1, res);
}

extern "C" void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long, unsigned long, unsigned long,
                                unsigned long, unsigned long, unsigned long, arm_smccc_res *res)
{
    fake_call(a0, a1, res);
}

bool is_hyp_mode_available() { return fake_machine.hyp_mode; }
void register_undef_hook(undef_hook *) { fake_machine.undef_hooks++; }

void sysreg_clear_set_sctlr(u64 clear, u64 set) { fake_machine.sctlr = (fake_machine.sctlr & ~clear) | set; }
void sysreg_clear_set_tcr(u64 clear, u64 set) { fake_machine.tcr = (fake_machine.tcr & ~clear) | set; }
void spectre_set_ssbs(bool on) { fake_machine.ssbs = on; }
void spectre_set_sctlr_dssbs() { fake_machine.sctlr |= 1ULL << 44; }
bool spectre_unpriv_ebpf_enabled() { return fake_machine.unpriv_ebpf; }
extern "C" void qcom_link_stack_sanitisation() {}
unsigned long spectre_vector_base(u32 slot, bool kpti) { return (kpti ? 0x10000UL : 0x20000UL) + slot * 0x800UL; }
void spectre_install_vbar(unsigned long base) { fake_machine.vbar = base; }
u64 swapper_pg_dir[PTRS_PER_TABLE];
void cpu_replace_ttbr1(const u64 *) {}
void kpti_rewrite_kernel_tables() { fake_machine.ng_rewrites++; }

// The sysfs and /proc text helpers the reports are written with.

int sysfs_emit(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int len = std::vsnprintf(buf, 4096, fmt, args);
    va_end(args);
    return len;
}

unsigned long loops_per_jiffy = 4096;
DEFINE_PER_CPU(cpuinfo_arm64, cpu_data);

// No CPU devices and no device tree: the cache levels come from CLIDR_EL1
// alone.

device *get_cpu_device(unsigned int) { return nullptr; }
int __of_parse_phandle_with_args(const device_node *, const char *, const char *, int, int, of_phandle_args *)
{
    return -2;
}
int of_property_read_u32_index(const device_node *, const char *, u32, u32 *) { return -22; }
