// FP/SIMD register state of tasks. A task's registers stay live in the CPU
// for as long as nothing else needs them: the context switch only saves the
// outgoing owner's and marks the incoming task foreign unless the CPU still
// holds its state, and the reload happens on the way back to user mode. The
// kernel itself uses the general registers only, so between switches the
// live FP/SIMD registers belong to the CPU's recorded owner.

#include <abi/signal.h>
#include <abi/signal_codes.h>
#include <kovra/bitops.h>
#include <kovra/bug.h>
#include <kovra/init.h>
#include <kovra/percpu.h>
#include <kovra/percpu-defs.h>
#include <kovra/preempt.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/signal_force.h>
#include <kovra/string.h>
#include <asm/cpucaps.h>
#include <asm/cpufeature.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>

// ---- Moving the registers ----

__asm__(R"(
    .pushsection .text, "ax"
    .arch_extension fp
    .arch_extension simd
    .p2align 2
    .globl fpsimd_save_state
    .type fpsimd_save_state, %function
fpsimd_save_state:
    stp q0, q1, [x0, #0]
    stp q2, q3, [x0, #32]
    stp q4, q5, [x0, #64]
    stp q6, q7, [x0, #96]
    stp q8, q9, [x0, #128]
    stp q10, q11, [x0, #160]
    stp q12, q13, [x0, #192]
    stp q14, q15, [x0, #224]
    stp q16, q17, [x0, #256]
    stp q18, q19, [x0, #288]
    stp q20, q21, [x0, #320]
    stp q22, q23, [x0, #352]
    stp q24, q25, [x0, #384]
    stp q26, q27, [x0, #416]
    stp q28, q29, [x0, #448]
    stp q30, q31, [x0, #480]
    mrs x1, fpsr
    str w1, [x0, #512]
    mrs x1, fpcr
    str w1, [x0, #516]
    ret
    .size fpsimd_save_state, . - fpsimd_save_state

    .p2align 2
    .globl fpsimd_load_state
    .type fpsimd_load_state, %function
fpsimd_load_state:
    ldp q0, q1, [x0, #0]
    ldp q2, q3, [x0, #32]
    ldp q4, q5, [x0, #64]
    ldp q6, q7, [x0, #96]
    ldp q8, q9, [x0, #128]
    ldp q10, q11, [x0, #160]
    ldp q12, q13, [x0, #192]
    ldp q14, q15, [x0, #224]
    ldp q16, q17, [x0, #256]
    ldp q18, q19, [x0, #288]
    ldp q20, q21, [x0, #320]
    ldp q22, q23, [x0, #352]
    ldp q24, q25, [x0, #384]
    ldp q26, q27, [x0, #416]
    ldp q28, q29, [x0, #448]
    ldp q30, q31, [x0, #480]
    ldr w1, [x0, #512]
    msr fpsr, x1
    ldr w1, [x0, #516]
    msr fpcr, x1
    ret
    .size fpsimd_load_state, . - fpsimd_load_state
    .popsection
)");

// ---- The per-CPU owner ----

// The task whose state this CPU's registers last held. The SVE, ZA and
// streaming-mode pointers stay null: this kernel gives no task such state.
struct cpu_fp_state {
    fpsimd_state *st;
    void *sve_state;
    void *sme_state;
    u64 *svcr;
    unsigned int sve_vl;
    unsigned int sme_vl;
    u32 *fp_type;
    u32 to_save;
};

DEFINE_PER_CPU(cpu_fp_state, fpsimd_last_state);
// Set while kernel code works on this CPU's FP/SIMD registers or owner.
DEFINE_PER_CPU(bool, fpsimd_context_busy);

namespace {

constexpr u32 FPSIMD_CPU_NONE = NR_CPUS;

bool system_supports_fpsimd()
{
    return !cpus_have_final_cap(ARM64_HAS_NO_FPSIMD);
}

// For callers that already run with preemption disabled.
void __get_cpu_fpsimd_context()
{
    bool &busy = this_cpu_var(fpsimd_context_busy);
    WARN_ON(busy);
    WRITE_ONCE(busy, true);
}

void __put_cpu_fpsimd_context()
{
    bool &busy = this_cpu_var(fpsimd_context_busy);
    WARN_ON(!busy);
    WRITE_ONCE(busy, false);
}

bool have_cpu_fpsimd_context()
{
    return !preemptible() && this_cpu_read(fpsimd_context_busy);
}

// Claims this CPU's FP/SIMD context: no switch and no kernel-mode user can
// come between the steps of a save or a load.
class fpsimd_context_guard {
public:
    fpsimd_context_guard()
    {
        preempt_disable();
        __get_cpu_fpsimd_context();
    }
    ~fpsimd_context_guard()
    {
        __put_cpu_fpsimd_context();
        preempt_enable();
    }
    fpsimd_context_guard(const fpsimd_context_guard &) = delete;
    fpsimd_context_guard &operator=(const fpsimd_context_guard &) = delete;
};

// Stores the live registers into the owner's memory, unless the running
// task has nothing live.
void fpsimd_save()
{
    cpu_fp_state *last = &this_cpu_var(fpsimd_last_state);
    WARN_ON(!system_supports_fpsimd());
    WARN_ON(!have_cpu_fpsimd_context());
    if (test_tsk_thread_flag(current, TIF_FOREIGN_FPSTATE))
        return;
    // A task that never bound itself here (the boot task before its first
    // switch) has nothing live either.
    if (!last->st)
        return;
    // No task owns SVE state here, so the SVE form can only be a corrupt
    // record: keep the FP/SIMD registers rather than lose them.
    WARN_ON(last->to_save == FP_STATE_SVE ||
            (last->to_save == FP_STATE_CURRENT && test_tsk_thread_flag(current, TIF_SVE)));
    fpsimd_save_state(last->st);
    *last->fp_type = FP_STATE_FPSIMD;
}

void task_fpsimd_load()
{
    WARN_ON(!system_supports_fpsimd());
    WARN_ON(!have_cpu_fpsimd_context());
    WARN_ON(current->thread.fp_type != FP_STATE_FPSIMD);
    fpsimd_load_state(&current->thread.fpsimd_state);
}

// Makes the running task the owner of this CPU's registers.
void fpsimd_bind_task_to_cpu()
{
    cpu_fp_state *last = &this_cpu_var(fpsimd_last_state);
    WARN_ON(!system_supports_fpsimd());
    *last = {};
    last->st = &current->thread.fpsimd_state;
    last->fp_type = &current->thread.fp_type;
    last->to_save = FP_STATE_CURRENT;
    current->thread.fpsimd_cpu = smp_processor_id();
}

// Drops this CPU's owner: whoever runs next reloads from memory.
void fpsimd_flush_cpu_state()
{
    WARN_ON(!system_supports_fpsimd());
    this_cpu_var(fpsimd_last_state).st = nullptr;
    set_tsk_thread_flag(current, TIF_FOREIGN_FPSTATE);
}

bool may_use_simd()
{
    return !in_hardirq() && !in_nmi() && !irqs_disabled() && !this_cpu_read(fpsimd_context_busy);
}

} // namespace

// ---- Switch, return to user, fork and exec ----

// Called by the context switch with preemption off; loads nothing.
void fpsimd_thread_switch(task_struct *next)
{
    if (!system_supports_fpsimd())
        return;
    __get_cpu_fpsimd_context();
    fpsimd_save();
    // A task whose fpsimd_cpu changed ran elsewhere since it left this CPU:
    // the registers here are older than its state.
    const bool wrong_task = this_cpu_read(fpsimd_last_state.st) != &next->thread.fpsimd_state;
    const bool wrong_cpu = next->thread.fpsimd_cpu != smp_processor_id();
    if (wrong_task || wrong_cpu)
        set_tsk_thread_flag(next, TIF_FOREIGN_FPSTATE);
    else
        clear_tsk_thread_flag(next, TIF_FOREIGN_FPSTATE);
    __put_cpu_fpsimd_context();
}

void fpsimd_restore_current_state()
{
    if (!system_supports_fpsimd()) {
        clear_tsk_thread_flag(current, TIF_FOREIGN_FPSTATE);
        return;
    }
    fpsimd_context_guard g;
    if (test_and_clear_bit(TIF_FOREIGN_FPSTATE, &current->thread_info.flags)) {
        task_fpsimd_load();
        fpsimd_bind_task_to_cpu();
    }
}

// Brings the task's memory copy up to date with its live registers.
void fpsimd_preserve_current_state()
{
    if (!system_supports_fpsimd())
        return;
    fpsimd_context_guard g;
    fpsimd_save();
}

void fpsimd_signal_preserve_current_state()
{
    fpsimd_preserve_current_state();
}

// Replaces the task's state; the live registers are stale from here on and
// the return to user mode loads the new values.
void fpsimd_update_current_state(const fpsimd_state *state)
{
    if (!system_supports_fpsimd())
        return;
    fpsimd_context_guard g;
    current->thread.fpsimd_state = *state;
    current->thread.fp_type = FP_STATE_FPSIMD;
    fpsimd_flush_task_state(current);
}

// Forgets every CPU copy of t's state. The flag is set after fpsimd_cpu
// changes so a switch never sees the flag clear with a stale CPU number.
void fpsimd_flush_task_state(task_struct *t)
{
    t->thread.fpsimd_cpu = FPSIMD_CPU_NONE;
    if (!system_supports_fpsimd())
        return;
    barrier();
    set_tsk_thread_flag(t, TIF_FOREIGN_FPSTATE);
    barrier();
}

// A new program starts with every FP/SIMD register and control zero.
void fpsimd_flush_thread()
{
    if (!system_supports_fpsimd())
        return;
    fpsimd_context_guard g;
    fpsimd_flush_task_state(current);
    memset(&current->thread.fpsimd_state, 0, sizeof(current->thread.fpsimd_state));
    current->thread.fp_type = FP_STATE_FPSIMD;
}

// The registers of this CPU are about to be lost (power management): the
// owner's state goes to memory and the CPU has no owner afterwards.
void fpsimd_save_and_flush_cpu_state()
{
    if (!system_supports_fpsimd())
        return;
    WARN_ON(preemptible());
    fpsimd_context_guard g;
    fpsimd_save();
    fpsimd_flush_cpu_state();
}

// ---- Kernel-mode use ----

void kernel_neon_begin()
{
    if (WARN_ON(!system_supports_fpsimd()))
        return;
    BUG_ON(!may_use_simd());
    preempt_disable();
    __get_cpu_fpsimd_context();
    // The user state goes to memory; the task reloads it on the way out.
    fpsimd_save();
    fpsimd_flush_cpu_state();
}

void kernel_neon_end()
{
    if (!system_supports_fpsimd())
        return;
    __put_cpu_fpsimd_context();
    preempt_enable();
}

// ---- Traps from user mode ----

// This kernel keeps SVE and SME off, so no task is ever given their state.
void do_sve_acc(unsigned long, pt_regs *regs)
{
    force_sig_fault(SIGILL, ILL_ILLOPC, regs->pc);
}

void do_sme_acc(unsigned long, pt_regs *regs)
{
    force_sig_fault(SIGILL, ILL_ILLOPC, regs->pc);
}

// FP/SIMD access is never trapped (CPACR_EL1 opens it at CPU set-up).
void do_fpsimd_acc(unsigned long, pt_regs *)
{
    WARN_ON(1);
}

namespace {

constexpr int FPE_FLTDIV = 3;
constexpr int FPE_FLTOVF = 4;
constexpr int FPE_FLTUND = 5;
constexpr int FPE_FLTRES = 6;
constexpr int FPE_FLTINV = 7;
constexpr int FPE_FLTUNK = 14;

constexpr unsigned long ESR_FP_EXC_TFV = 1UL << 23;

// The first trapped exception the syndrome reports decides the code.
int fpsimd_exc_code(unsigned long esr)
{
    if (!(esr & ESR_FP_EXC_TFV))
        return FPE_FLTUNK;
    constexpr int codes[] = {FPE_FLTINV, FPE_FLTDIV, FPE_FLTOVF, FPE_FLTUND, FPE_FLTRES};
    for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); i++)
        if (esr & (1UL << i))
            return codes[i];
    return FPE_FLTUNK;
}

} // namespace

void do_fpsimd_exc(unsigned long esr, pt_regs *regs)
{
    send_sig_fault(SIGFPE, fpsimd_exc_code(esr), regs->pc, current);
}

// ---- Start-up ----

extern "C" int fpsimd_init()
{
    constexpr unsigned HWCAP_FP_BIT = 0, HWCAP_ASIMD_BIT = 1;
    if (!cpu_have_feature(HWCAP_FP_BIT))
        pr_notice("Floating-point is not implemented\n");
    if (!cpu_have_feature(HWCAP_ASIMD_BIT))
        pr_notice("Advanced SIMD is not implemented\n");
    return 0;
}
core_initcall(fpsimd_init);
