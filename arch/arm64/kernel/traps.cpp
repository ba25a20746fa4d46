// Traps: undefined instructions, system-register traps, SErrors, the BUG
// break hook, and the reports of exceptions nobody handles.

#include <kovra/bug.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>

namespace {

struct ec_name {
    u8 ec;
    const char *text;
};

constexpr ec_name esr_class_str[] = {
    {0x00, "Unknown/Uncategorized"}, {0x01, "WFI/WFE"}, {0x03, "CP15 MCR/MRC"},
    {0x04, "CP15 MCRR/MRRC"}, {0x05, "CP14 MCR/MRC"}, {0x06, "CP14 LDC/STC"},
    {0x07, "ASIMD"}, {0x08, "CP10 MRC/VMRS"}, {0x09, "PAC"}, {0x0C, "CP14 MCRR/MRRC"},
    {0x0D, "BTI"}, {0x0E, "PSTATE.IL"}, {0x11, "SVC (AArch32)"}, {0x12, "HVC (AArch32)"},
    {0x13, "SMC (AArch32)"}, {0x15, "SVC (AArch64)"}, {0x16, "HVC (AArch64)"},
    {0x17, "SMC (AArch64)"}, {0x18, "MSR/MRS (AArch64)"}, {0x19, "SVE"},
    {0x1A, "ERET/ERETAA/ERETAB"}, {0x1C, "FPAC"}, {0x1D, "SME"}, {0x1F, "EL3 IMP DEF"},
    {0x20, "IABT (lower EL)"}, {0x21, "IABT (current EL)"}, {0x22, "PC Alignment"},
    {0x24, "DABT (lower EL)"}, {0x25, "DABT (current EL)"}, {0x26, "SP Alignment"},
    {0x28, "FP (AArch32)"}, {0x2C, "FP (AArch64)"}, {0x2F, "SError"},
    {0x30, "Breakpoint (lower EL)"}, {0x31, "Breakpoint (current EL)"},
    {0x32, "Software Step (lower EL)"}, {0x33, "Software Step (current EL)"},
    {0x34, "Watchpoint (lower EL)"}, {0x35, "Watchpoint (current EL)"},
    {0x38, "BKPT (AArch32)"}, {0x3A, "Vector catch (AArch32)"}, {0x3C, "BRK (AArch64)"},
};

bool user_mode(const pt_regs *regs)
{
    return (regs->pstate & 0xf) == 0;
}

// A fatal trap in user mode: signals are not delivered yet, so the task
// cannot be told; say what happened and stop.
[[noreturn]] void fatal_user_trap(const char *what, pt_regs *regs, unsigned long esr)
{
    pr_info("%s[%d]: unhandled %s at 0x%016llx, ESR 0x%016lx -- %s\n", current->comm, 1, what,
            regs->pc, esr, esr_get_class_string(esr));
    panic("%s in user mode", what);
}

} // namespace

const char *esr_get_class_string(u64 esr)
{
    const unsigned ec = ESR_ELx_EC(esr);
    for (const ec_name &e : esr_class_str)
        if (e.ec == ec)
            return e.text;
    return "UNRECOGNIZED EC";
}

void do_undefinstr(pt_regs *regs, unsigned long esr)
{
    if (!user_mode(regs))
        die("Oops - Undefined instruction", regs, esr);
    else
        fatal_user_trap("undefined instruction", regs, esr);
}

void do_sysinstr(unsigned long esr, pt_regs *regs)
{
    do_undefinstr(regs, esr);
}

void bad_el0_sync(pt_regs *regs, int, unsigned long esr)
{
    fatal_user_trap("exception", regs, esr);
}

void do_sp_pc_abort(unsigned long addr, unsigned long esr, pt_regs *regs)
{
    if (!user_mode(regs)) {
        pr_emerg("Unable to handle kernel %s at virtual address %016lx\n", "alignment fault", addr);
        die("Oops", regs, esr);
        return;
    }
    fatal_user_trap("alignment fault", regs, esr);
}

void do_serror(pt_regs *regs, unsigned long esr)
{
    pr_crit("SError Interrupt on CPU%d, code 0x%016lx -- %s\n", 0, esr, esr_get_class_string(esr));
    __show_regs(regs);
    panic("Asynchronous SError Interrupt");
}

void __panic_unhandled(pt_regs *regs, const char *vector, unsigned long esr)
{
    arm64_enter_nmi(regs);
    pr_crit("Unhandled %s exception on CPU%d, ESR 0x%016lx -- %s\n", vector, 0, esr,
            esr_get_class_string(esr));
    __show_regs(regs);
    panic("Unhandled exception");
}

void panic_bad_stack(pt_regs *regs, unsigned long esr, unsigned long far)
{
    const unsigned long tsk = reinterpret_cast<unsigned long>(current->stack);
    pr_emerg("Insufficient stack space to handle exception!");
    pr_emerg("ESR: 0x%016lx -- %s\n", esr, esr_get_class_string(esr));
    pr_emerg("FAR: 0x%016lx\n", far);
    pr_emerg("Task stack:     [0x%016lx..0x%016lx]\n", tsk, tsk + THREAD_SIZE);
    __show_regs(regs);
    panic("kernel stack overflow");
}

// BRK #0x800 marks a WARN or BUG site; the bug table says which. A warning
// steps over the break, a bug kills; a break without an entry is not ours.
int bug_handler(pt_regs *regs, unsigned long esr)
{
    switch (report_bug(regs->pc, regs)) {
    case BUG_TRAP_TYPE_BUG:
        die("Oops - BUG", regs, esr);
        break;
    case BUG_TRAP_TYPE_WARN:
        break;
    default:
        return 1;
    }
    regs->pc += 4;
    return 0;
}
