// First-level handling of exceptions: the vector stubs call one handler per
// vector, which dispatches synchronous exceptions on their class and wraps
// interrupts and errors in the right entry and exit bookkeeping.

#include <kovra/context_tracking.h>
#include <kovra/errno.h>
#include <kovra/percpu-defs.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/signal.h>
#include <kovra/softirq.h>
#include <kovra/uaccess.h>
#include <asm/asm-offsets.h>
#include <asm/cpucaps.h>
#include <asm/cpufeature.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>

static_assert(offsetof(pt_regs, regs[30]) == S_LR);
static_assert(offsetof(task_struct, thread_info) + offsetof(thread_info, flags) == TSK_TI_FLAGS);
static_assert(offsetof(task_struct, thread_info) + offsetof(thread_info, preempt_count) == TSK_TI_PREEMPT);
static_assert((1UL << THREAD_SHIFT) == THREAD_SIZE);

DEFINE_PER_CPU(task_struct *, entry_task) = &init_task;
DEFINE_PER_CPU_ALIGNED(unsigned long, overflow_stack[OVERFLOW_STACK_SIZE / sizeof(long)], 16);
DEFINE_PER_CPU(unsigned long *, irq_stack_ptr);
DEFINE_PER_CPU(pt_regs *, irq_regs);

namespace {

void default_handle_irq(pt_regs *)
{
    panic("IRQ taken without a root IRQ handler\n");
}

void default_handle_fiq(pt_regs *)
{
    panic("FIQ taken without a root FIQ handler\n");
}

void (*root_irq_handler)(pt_regs *) = default_handle_irq;
void (*root_fiq_handler)(pt_regs *) = default_handle_fiq;

u64 read_esr()
{
    return read_sysreg(esr_el1);
}

void local_daif_restore(u64 daif)
{
    __asm__ volatile("msr daif, %0" ::"r"(daif) : "memory");
}

void local_daif_mask()
{
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
}

// Process context: everything unmasked.
void local_daif_process()
{
    __asm__ volatile("msr daifclr, #0xf" ::: "memory");
}

constexpr u64 DAIF_PROCCTX_NOIRQ = 0xc0;   // IRQ and FIQ masked
constexpr u64 DAIF_ERRCTX = 0x1c0;         // SError, IRQ and FIQ masked

u64 &preempt_word()
{
    return current->thread_info.preempt_count;
}

// Kernel stacks are 16 KiB: is sp within the current task's?
bool on_task_stack(unsigned long sp)
{
    const unsigned long base = reinterpret_cast<unsigned long>(current->stack);
    return sp >= base && sp < base + THREAD_SIZE;
}

// An exception taken in an extended quiescent state (idle) makes RCU watch
// the CPU while it runs, and lets the CPU go back on the way out.
void enter_from_kernel_mode(pt_regs *regs)
{
    regs->rcu_exit_needed = 0;
    if (!rcu_is_watching_curr_cpu()) {
        ct_irq_enter();
        regs->rcu_exit_needed = 1;
    }
}

void exit_to_kernel_mode(pt_regs *regs)
{
    if (regs->rcu_exit_needed)
        ct_irq_exit();
}

// On a CPU that tracks user mode, RCU stops watching while user code runs:
// it must watch again before any kernel code does.
void enter_from_user_mode(pt_regs *)
{
    user_exit_irqoff();
}

// The return-to-user check: run pending work with exceptions masked, then
// leave the kernel as far as context tracking is concerned.
void exit_to_user_mode(pt_regs *regs)
{
    local_daif_mask();
    const unsigned long flags = READ_ONCE(current->thread_info.flags);
    if (flags & TIF_WORK_MASK)
        do_notify_resume(regs, flags);
    user_enter_irqoff();
}

void el1_abort(pt_regs *regs, u64 esr)
{
    const unsigned long far = read_sysreg(far_el1);
    enter_from_kernel_mode(regs);
    local_daif_restore(regs->pstate & 0x3c0);
    do_mem_abort(far, esr, regs);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

void el1_pc(pt_regs *regs, u64 esr)
{
    const unsigned long far = read_sysreg(far_el1);
    enter_from_kernel_mode(regs);
    local_daif_restore(regs->pstate & 0x3c0);
    do_sp_pc_abort(far, esr, regs);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

void el1_undef(pt_regs *regs, u64 esr)
{
    enter_from_kernel_mode(regs);
    local_daif_restore(regs->pstate & 0x3c0);
    do_undefinstr(regs, esr);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

void el1_dbg(pt_regs *regs, u64 esr)
{
    // Debug context for RCU only: a BUG or WARN trap is ordinary process
    // context as far as the preemption count is concerned.
    const unsigned long far = read_sysreg(far_el1);
    do_debug_exception(far, esr, regs);
}

void el1_interrupt(pt_regs *regs, void (*handler)(pt_regs *))
{
    local_daif_restore(DAIF_PROCCTX_NOIRQ);
    enter_from_kernel_mode(regs);
    irq_enter_rcu();
    do_interrupt_handler(regs, handler);
    irq_exit_rcu();
    // Preempt the interrupted kernel code when the count is zero and a
    // reschedule is pending: the combined word then reads zero.
    if (READ_ONCE(current->thread_info.preempt_count) == 0 && !regs->rcu_exit_needed)
        preempt_schedule_irq();
    exit_to_kernel_mode(regs);
}

// User code that branches to a kernel address may be training the branch
// predictor against the kernel: scrub it before the kernel runs on.
void arm64_apply_bp_hardening()
{
    if (!cpus_have_final_cap(ARM64_SPECTRE_V2))
        return;
    const bp_hardening_data *d = this_cpu_bp_hardening();
    if (d->fn)
        d->fn();
}

bool above_user_limit(unsigned long addr, bool compat)
{
    return addr >= (compat ? 0xfffff000UL : TASK_SIZE_MAX);
}

void el0_interrupt(pt_regs *regs, void (*handler)(pt_regs *))
{
    enter_from_user_mode(regs);
    local_daif_restore(DAIF_PROCCTX_NOIRQ);
    if (regs->pc & (1UL << 55))
        arm64_apply_bp_hardening();
    irq_enter_rcu();
    do_interrupt_handler(regs, handler);
    irq_exit_rcu();
    exit_to_user_mode(regs);
}

void el0_error(pt_regs *regs)
{
    const u64 esr = read_esr();
    enter_from_user_mode(regs);
    local_daif_restore(DAIF_ERRCTX);
    arm64_enter_nmi(regs);
    do_serror(regs, esr);
    arm64_exit_nmi(regs);
    local_daif_process();
    exit_to_user_mode(regs);
}

// Common shape of the EL0 synchronous handlers: enter, unmask, handle, exit.
template <typename F>
void el0_handle(pt_regs *regs, F &&handler)
{
    enter_from_user_mode(regs);
    local_daif_process();
    handler();
    exit_to_user_mode(regs);
}

void el0_svc(pt_regs *regs)
{
    enter_from_user_mode(regs);
    do_el0_svc(regs);
    exit_to_user_mode(regs);
}

void el0_dbg(pt_regs *regs, u64 esr)
{
    const unsigned long far = read_sysreg(far_el1);
    enter_from_user_mode(regs);
    do_debug_exception(far, esr, regs);
    local_daif_process();
    exit_to_user_mode(regs);
}

void el0_sync_common(pt_regs *regs, u64 esr, bool compat)
{
    const unsigned long far = read_sysreg(far_el1);
    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_IABT_LOW:
        if (above_user_limit(far, compat))
            arm64_apply_bp_hardening();
        [[fallthrough]];
    case ESR_ELx_EC_DABT_LOW:
        el0_handle(regs, [&] { do_mem_abort(far, esr, regs); });
        return;
    case ESR_ELx_EC_PC_ALIGN:
        if (above_user_limit(regs->pc, compat))
            arm64_apply_bp_hardening();
        el0_handle(regs, [&] { do_sp_pc_abort(regs->pc, esr, regs); });
        return;
    case ESR_ELx_EC_SP_ALIGN:
        if (compat)
            break;
        el0_handle(regs, [&] { do_sp_pc_abort(regs->sp, esr, regs); });
        return;
    case ESR_ELx_EC_UNKNOWN:
        el0_handle(regs, [&] { do_undefinstr(regs, esr); });
        return;
    case ESR_ELx_EC_SYS64:
    case ESR_ELx_EC_WFx:
        if (compat)
            break;
        el0_handle(regs, [&] { do_sysinstr(esr, regs); });
        return;
    case ESR_ELx_EC_FP_ASIMD:
        el0_handle(regs, [&] { do_fpsimd_acc(esr, regs); });
        return;
    case ESR_ELx_EC_SVE:
        el0_handle(regs, [&] { do_sve_acc(esr, regs); });
        return;
    case ESR_ELx_EC_SME:
        el0_handle(regs, [&] { do_sme_acc(esr, regs); });
        return;
    case ESR_ELx_EC_FP_EXC64:
        el0_handle(regs, [&] { do_fpsimd_exc(esr, regs); });
        return;
    case ESR_ELx_EC_BREAKPT_LOW:
    case ESR_ELx_EC_SOFTSTP_LOW:
    case ESR_ELx_EC_WATCHPT_LOW:
    case ESR_ELx_EC_BRK64:
        el0_dbg(regs, esr);
        return;
    default:
        break;
    }
    el0_handle(regs, [&] { bad_el0_sync(regs, 0, esr); });
}

} // namespace

extern "C" {

void el1t_64_sync_handler(pt_regs *regs) { __panic_unhandled(regs, "64-bit el1t sync", read_esr()); }
void el1t_64_irq_handler(pt_regs *regs) { __panic_unhandled(regs, "64-bit el1t irq", read_esr()); }
void el1t_64_fiq_handler(pt_regs *regs) { __panic_unhandled(regs, "64-bit el1t fiq", read_esr()); }
void el1t_64_error_handler(pt_regs *regs) { __panic_unhandled(regs, "64-bit el1t error", read_esr()); }

void el1h_64_sync_handler(pt_regs *regs)
{
    const u64 esr = read_esr();
    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_DABT_CUR:
    case ESR_ELx_EC_IABT_CUR:
        el1_abort(regs, esr);
        break;
    case ESR_ELx_EC_PC_ALIGN:
        el1_pc(regs, esr);
        break;
    case ESR_ELx_EC_SYS64:
    case ESR_ELx_EC_UNKNOWN:
        el1_undef(regs, esr);
        break;
    case ESR_ELx_EC_BREAKPT_CUR:
    case ESR_ELx_EC_SOFTSTP_CUR:
    case ESR_ELx_EC_WATCHPT_CUR:
    case ESR_ELx_EC_BRK64:
        el1_dbg(regs, esr);
        break;
    default:
        __panic_unhandled(regs, "64-bit el1h sync", esr);
    }
}

void el1h_64_irq_handler(pt_regs *regs) { el1_interrupt(regs, root_irq_handler); }
void el1h_64_fiq_handler(pt_regs *regs) { el1_interrupt(regs, root_fiq_handler); }

void el1h_64_error_handler(pt_regs *regs)
{
    const u64 esr = read_esr();
    local_daif_restore(DAIF_ERRCTX);
    arm64_enter_nmi(regs);
    do_serror(regs, esr);
    arm64_exit_nmi(regs);
}

void el0t_64_sync_handler(pt_regs *regs)
{
    const u64 esr = read_esr();
    if (ESR_ELx_EC(esr) == ESR_ELx_EC_SVC64) {
        el0_svc(regs);
        return;
    }
    el0_sync_common(regs, esr, false);
}

void el0t_64_irq_handler(pt_regs *regs) { el0_interrupt(regs, root_irq_handler); }
void el0t_64_fiq_handler(pt_regs *regs) { el0_interrupt(regs, root_fiq_handler); }
void el0t_64_error_handler(pt_regs *regs) { el0_error(regs); }

// AArch32 tasks are not supported yet: their system calls are refused like
// any other unexpected exception.
void el0t_32_sync_handler(pt_regs *regs)
{
    const u64 esr = read_esr();
    el0_sync_common(regs, esr, true);
}

void el0t_32_irq_handler(pt_regs *regs) { el0_interrupt(regs, root_irq_handler); }
void el0t_32_fiq_handler(pt_regs *regs) { el0_interrupt(regs, root_fiq_handler); }
void el0t_32_error_handler(pt_regs *regs) { el0_error(regs); }

void asm_exit_to_user_mode(pt_regs *regs) { exit_to_user_mode(regs); }

// A new user task's first return: it tells its creator's threads library
// its own id where clone asked for it, and notices signals sent to its
// group while it was being made.
void ret_from_fork_to_user(pt_regs *regs)
{
    if (int __user *tid = current->set_child_tid)
        (void)put_user(task_pid_vnr(current), tid);
    calculate_sigpending();
    exit_to_user_mode(regs);
}

[[noreturn]] void handle_bad_stack(pt_regs *regs)
{
    const u64 esr = read_esr();
    const unsigned long far = read_sysreg(far_el1);
    arm64_enter_nmi(regs);
    panic_bad_stack(regs, esr, far);
}

} // extern "C"

void do_interrupt_handler(pt_regs *regs, void (*handler)(pt_regs *))
{
    pt_regs *old = this_cpu_read(irq_regs);
    this_cpu_write(irq_regs, regs);
    unsigned long sp;
    __asm__("mov %0, sp" : "=r"(sp));
    if (on_task_stack(sp) && this_cpu_read(irq_stack_ptr))
        call_on_irq_stack(regs, handler);
    else
        handler(regs);
    this_cpu_write(irq_regs, old);
}

int set_handle_irq(void (*handle_irq)(pt_regs *))
{
    if (root_irq_handler != default_handle_irq)
        return -EBUSY;
    root_irq_handler = handle_irq;
    pr_info("Root IRQ handler: %ps\n", reinterpret_cast<void *>(handle_irq));
    return 0;
}

int set_handle_fiq(void (*handle_fiq)(pt_regs *))
{
    if (root_fiq_handler != default_handle_fiq)
        return -EBUSY;
    root_fiq_handler = handle_fiq;
    pr_info("Root FIQ handler: %ps\n", reinterpret_cast<void *>(handle_fiq));
    return 0;
}

// NMI-like context: one NMI level and one hard-IRQ level in the preemption
// count, so everything below sees it cannot sleep.
void arm64_enter_nmi(pt_regs *)
{
    if ((preempt_word() & NMI_MASK) == NMI_MASK)
        __builtin_trap();
    preempt_word() += NMI_OFFSET + HARDIRQ_OFFSET;
}

void arm64_exit_nmi(pt_regs *)
{
    if (!(preempt_word() & NMI_MASK))
        __builtin_trap();
    preempt_word() -= NMI_OFFSET + HARDIRQ_OFFSET;
}
