// Stand-ins for the machine under the CPU feature code.

#include "cpu_env.h"

#include <kovra/stop_machine.h>
#include "spectre_env.h"

#include <csetjmp>
#include <cstdarg>
#include <cstring>

#include <kovra/init.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/stop_machine.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/sysreg.h>

#include "../../../arch/arm64/kernel/alternative_internal.h"
#include <asm/patching.h>
#include "kernel_env.h"

// The feature code runs with interrupts off on the CPU it inspects.
static task_struct host_task;
task_struct *get_current() { return &host_task; }
unsigned long arch_local_save_flags() { return 0x80; }

fake_cpu *current_fake_cpu;
int fake_taints;
// Set by the 843419 erratum's enable hook; module loading reads it.
bool arm64_workaround_843419;
unsigned long fake_skipped;
char boot_cmdline[COMMAND_LINE_SIZE];

u64 read_cpu_sysreg(u32 sys_id)
{
    auto it = current_fake_cpu->regs.find(sys_id);
    return it == current_fake_cpu->regs.end() ? 0 : it->second;
}

u64 read_cpuid_id() { return current_fake_cpu->midr; }
bool current_el_is_el2() { return current_fake_cpu->el2; }

// The trap bit lives in a register the host cannot write; no fake core has
// the erratum anyway.
void cpu_enable_cache_maint_trap(const cpu_capability *) {}
bool gic_sre_settable() { return current_fake_cpu->sre; }
jmp_buf *fake_cpu_stop;

// A CPU that is stopped or parked never comes back: here it jumps out to
// the test that brought it up.
void cpu_die_early()
{
    if (!fake_cpu_stop)
        abort();
    longjmp(*fake_cpu_stop, 1);
}

void cpu_park_loop()
{
    if (!fake_cpu_stop)
        abort();
    longjmp(*fake_cpu_stop, 2);
}

void add_taint(unsigned int flag, lockdep_ok)
{
    if (flag == TAINT_CPU_OUT_OF_SPEC)
        fake_taints++;
}

void arm64_skip_faulting_instruction(pt_regs *regs, unsigned long size)
{
    regs->pc += size;
    fake_skipped += size;
}

cpuinfo_arm64 snapshot(const fake_cpu &cpu)
{
    fake_cpu *saved = current_fake_cpu;
    current_fake_cpu = const_cast<fake_cpu *>(&cpu);
    cpuinfo_arm64 info{};
    info.reg_ctr = read_cpu_sysreg(SYS_CTR_EL0);
    info.reg_cntfrq = read_cpu_sysreg(SYS_CNTFRQ_EL0);
    info.reg_dczid = read_cpu_sysreg(SYS_DCZID_EL0);
    info.reg_midr = cpu.midr;
    info.reg_id_aa64dfr0 = read_cpu_sysreg(SYS_ID_AA64DFR0_EL1);
    info.reg_id_aa64isar0 = read_cpu_sysreg(SYS_ID_AA64ISAR0_EL1);
    info.reg_id_aa64isar1 = read_cpu_sysreg(SYS_ID_AA64ISAR1_EL1);
    info.reg_id_aa64isar2 = read_cpu_sysreg(SYS_ID_AA64ISAR2_EL1);
    info.reg_id_aa64mmfr0 = read_cpu_sysreg(SYS_ID_AA64MMFR0_EL1);
    info.reg_id_aa64mmfr1 = read_cpu_sysreg(SYS_ID_AA64MMFR1_EL1);
    info.reg_id_aa64mmfr2 = read_cpu_sysreg(SYS_ID_AA64MMFR2_EL1);
    info.reg_id_aa64pfr0 = read_cpu_sysreg(SYS_ID_AA64PFR0_EL1);
    info.reg_id_aa64pfr1 = read_cpu_sysreg(SYS_ID_AA64PFR1_EL1);
    info.reg_id_aa64zfr0 = read_cpu_sysreg(SYS_ID_AA64ZFR0_EL1);
    info.reg_id_aa64smfr0 = read_cpu_sysreg(SYS_ID_AA64SMFR0_EL1);
    info.aarch32.reg_mvfr0 = static_cast<u32>(read_cpu_sysreg(SYS_MVFR0_EL1));
    info.aarch32.reg_mvfr1 = static_cast<u32>(read_cpu_sysreg(SYS_MVFR1_EL1));
    info.aarch32.reg_id_isar5 = static_cast<u32>(read_cpu_sysreg(SYS_ID_ISAR5_EL1));
    info.aarch32.reg_id_pfr1 = static_cast<u32>(read_cpu_sysreg(SYS_ID_PFR1_EL1));
    current_fake_cpu = saved;
    return info;
}

void reset_cpu_features()
{
    for (size_t i = 0; i < arm64_ftr_regs_count; i++) {
        id_reg_state &r = arm64_ftr_regs[i].reg;
        r.strict_mask = r.user_mask = r.sys_val = r.user_val = 0;
        *r.override = {0, 0};
    }
    cpu_hwcaps[0] = cpu_hwcaps[1] = 0;
    fake_taints = 0;
    fake_skipped = 0;
    boot_cpucaps[0] = boot_cpucaps[1] = 0;
    applied_alternatives[0] = applied_alternatives[1] = 0;
    elf_hwcap[0] = elf_hwcap[1] = 0;
    compat_elf_hwcap = compat_elf_hwcap2 = 0;
    reset_spectre_env();
    kovra_take_log();
}

std::string take_log() { return kovra_take_log(); }

alt_region fake_kernel_alt_region;
int fake_icache_syncs;

alt_region fake_vdso_alt_region;
int fake_stop_machine_calls;

alt_region kernel_alt_region() { return fake_kernel_alt_region; }
alt_region vdso_alt_region() { return fake_vdso_alt_region; }
void alt_wait_for_patcher(const bool *) {}

// Nothing else runs: a preemption point has nobody to switch to.
extern "C" void preempt_schedule() {}

// One CPU: stopping the others is running the function here.
int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *)
{
    fake_stop_machine_calls++;
    return fn(data);
}

void alt_write_text(u32 *dst, const u32 *src, int nr_inst)
{
    memcpy(dst, src, nr_inst * sizeof(u32));
}

void alt_sync_icache(bool) { fake_icache_syncs++; }

int aarch64_insn_patch_text_nosync(void *addr, u32 insn)
{
    if (reinterpret_cast<unsigned long>(addr) & 3)
        return -22;
    memcpy(addr, &insn, sizeof(insn));
    return 0;
}
