// Traps: undefined instructions, system-register traps, SErrors, the BUG
// break hook, and the reports of exceptions nobody handles.

#include <abi/signal.h>
#include <abi/signal_codes.h>
#include <kovra/bug.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/signal_force.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/cpufeature.h>
#include <asm/traps.h>
#include <kovra/init.h>
#include <kovra/spinlock.h>
#include <kovra/uaccess.h>
#include <kovra/smp.h>
#include <kovra/cpumask.h>
#include <asm/uaccess.h>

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

// A trap in user mode nothing handles: the task gets the signal the
// exception class calls for, at the address that faulted.
void fatal_user_trap(const char *what, pt_regs *regs, unsigned long esr)
{
    if (print_fatal_signals)
        pr_info("%s[%d]: unhandled %s at 0x%016llx, ESR 0x%016lx -- %s\n", current->comm, current->pid,
                what, regs->pc, esr, esr_get_class_string(esr));
    current->thread.last_fault_address = 0;
    current->thread.last_fault_esr = esr;
    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_PC_ALIGN:
        force_sig_fault(SIGBUS, BUS_ADRALN, regs->pc);
        break;
    case ESR_ELx_EC_SP_ALIGN:
        force_sig_fault(SIGBUS, BUS_ADRALN, regs->sp);
        break;
    default:
        force_sig_fault(SIGILL, ILL_ILLOPC, regs->pc);
        break;
    }
}

constexpr u64 PSR_BTYPE_MASK = 0xc00;

DEFINE_RAW_SPINLOCK(undef_lock);
LIST_HEAD(undef_hook_list);

// Fetches the instruction that trapped; false when it cannot be read,
// which leaves it to the undefined-instruction report.
bool fetch_instruction(const pt_regs *regs, u32 *insn)
{
    if (!user_mode(regs)) {
        *insn = *reinterpret_cast<const u32 *>(regs->pc);
        return true;
    }
    return get_user(*insn, reinterpret_cast<const u32 __user *>(regs->pc)) == 0;
}

// Hooks are added at the head; among several that match, the one registered
// first (the last found) wins.
int call_undef_hook(pt_regs *regs)
{
    u32 insn;
    if (!fetch_instruction(regs, &insn))
        return 1;
    int (*fn)(pt_regs *, u32) = nullptr;
    const unsigned long flags = raw_spin_lock_irqsave(&undef_lock);
    for (list_head *p = undef_hook_list.next; p != &undef_hook_list; p = p->next) {
        const undef_hook *hook = container_of(p, &undef_hook::node);
        if ((insn & hook->instr_mask) == hook->instr_val &&
            (regs->pstate & hook->pstate_mask) == hook->pstate_val)
            fn = hook->fn;
    }
    raw_spin_unlock_irqrestore(&undef_lock, flags);
    return fn ? fn(regs, insn) : 1;
}

u32 esr_rt(unsigned long esr) { return (esr >> 5) & 0x1f; }

void write_rt(pt_regs *regs, u32 rt, u64 val)
{
    if (rt != 31)
        regs->regs[rt] = val;
}

void ctr_read_handler(unsigned long esr, pt_regs *regs)
{
    const id_reg_state *ctr = get_arm64_ftr_reg(SYS_CTR_EL0);
    write_rt(regs, esr_rt(esr), ctr ? arm64_ftr_reg_user_value(ctr) : 0);
    arm64_skip_faulting_instruction(regs, 4);
}

void cntvct_read_handler(unsigned long esr, pt_regs *regs)
{
    write_rt(regs, esr_rt(esr), read_sysreg(cntvct_el0));
    arm64_skip_faulting_instruction(regs, 4);
}

void cntfrq_read_handler(unsigned long esr, pt_regs *regs)
{
    write_rt(regs, esr_rt(esr), read_sysreg(cntfrq_el0) & 0xffffffffULL);
    arm64_skip_faulting_instruction(regs, 4);
}

// The ISS of a trapped MRS orders the operand fields differently from the
// instruction.
void mrs_handler(unsigned long esr, pt_regs *regs)
{
    const u32 op0 = (esr >> 20) & 3, op2 = (esr >> 17) & 7, op1 = (esr >> 14) & 7,
              crn = (esr >> 10) & 15, crm = (esr >> 1) & 15;
    if (do_emulate_mrs(regs, sys_reg(op0, op1, crn, crm, op2), esr_rt(esr)))
        fatal_user_trap("undefined instruction", regs, esr);
}

void wfi_handler(unsigned long, pt_regs *regs)
{
    arm64_skip_faulting_instruction(regs, 4);
}

// EL0 cache maintenance by address, performed here on the task's behalf
// when SCTLR_EL1.UCI is clear (cores whose own user maintenance is unsafe).
// Clean and clean-to-PoU are both done as clean-and-invalidate to PoC, the
// strongest form, which is what those cores need.
constexpr u64 USER_ADDR_MAX = (1ULL << 48) - 1;

// Each operation may fault on the user address: the exception table then
// leaves -EFAULT in x9 and resumes after it.
#define USER_CACHE_OP(op)                                                                      \
    [](unsigned long addr) {                                                                   \
        register long err asm("x9") = 0;                                                       \
        __asm__ volatile("1: " op ", %1\n"                                                     \
                         "2:\n"                                                                \
                         ".pushsection __ex_table, \"a\"\n"                                     \
                         ".align 2\n"                                                          \
                         ".long 1b - ., 2b - .\n"                                              \
                         ".short 2, (31 << 5) | 9\n"                                           \
                         ".popsection\n"                                                       \
                         : "+r"(err)                                                           \
                         : "r"(addr)                                                           \
                         : "memory");                                                          \
        return err;                                                                            \
    }

using user_cache_op = long (*)(unsigned long addr);

user_cache_op user_cache_op_for(u32 crm)
{
    switch (crm) {
    case 10: // DC CVAC
    case 11: // DC CVAU
    case 14: // DC CIVAC
        return USER_CACHE_OP("dc civac");
    case 5: // IC IVAU
        return USER_CACHE_OP("ic ivau");
    case 12: // DC CVAP
        return USER_CACHE_OP("sys #3, c7, c12, #1");
    case 13: // DC CVADP
        return USER_CACHE_OP("sys #3, c7, c13, #1");
    default:
        return nullptr;
    }
}
#undef USER_CACHE_OP

void user_cache_maint_handler(unsigned long esr, pt_regs *regs)
{
    const u32 rt = esr_rt(esr);
    // The tag byte is not part of the address.
    const unsigned long address = rt == 31 ? 0 : regs->regs[rt] & ((1UL << 56) - 1);
    const user_cache_op op = user_cache_op_for((esr >> 1) & 0xf);
    if (!op) {
        force_sig_fault(SIGILL, ILL_ILLOPC, regs->pc);
        return;
    }
    if (address > USER_ADDR_MAX) {
        arm64_notify_segfault(address);
        return;
    }
    uaccess_enable();
    const long err = op(address);
    uaccess_disable();
    if (err)
        arm64_notify_segfault(address);
    else
        arm64_skip_faulting_instruction(regs, 4);
}

// "kovra_user_cache_trap" traps and emulates EL0 cache maintenance on every
// CPU, as an affected core would: it lets the emulation run on any core.
bool user_cache_trap_forced;

int user_cache_trap_setup(char *)
{
    user_cache_trap_forced = true;
    return 1;
}

void clear_sctlr_uci(void *)
{
    cpu_enable_cache_maint_trap(nullptr);
}

struct sys64_hook {
    unsigned long esr_mask;
    unsigned long esr_val;
    void (*handler)(unsigned long esr, pt_regs *regs);
};

constexpr sys64_hook sys64_hooks[] = {
    {0x3FFC01, 0x12DC00, user_cache_maint_handler},
    {0x3FFC1F, 0x32C001, ctr_read_handler},
    {0x3FFC1F, 0x34F801, cntvct_read_handler},
    {0x3FFC1F, 0x3CF801, cntvct_read_handler},
    {0x3FFC1F, 0x30F801, cntfrq_read_handler},
    {0x31FC01, 0x300001, mrs_handler},
    {0xFC000001, 0x04000000, wfi_handler},
};

} // namespace

// Enable callback of the errata capability for cores whose own EL0 cache
// maintenance is unsafe: from now on it traps to the emulation above.
void cpu_enable_cache_maint_trap(const cpu_capability *)
{
    constexpr u64 SCTLR_EL1_UCI = 1ULL << 26;
    write_sysreg(read_sysreg(sctlr_el1) & ~SCTLR_EL1_UCI, sctlr_el1);
    isb();
}

__setup("kovra_user_cache_trap", user_cache_trap_setup);

extern "C" int user_cache_trap_init()
{
    if (user_cache_trap_forced) {
        on_each_cpu(clear_sctlr_uci, nullptr, true);
        pr_info("traps: EL0 cache maintenance trapped and emulated on %u CPUs\n", num_online_cpus());
    }
    return 0;
}
arch_initcall(user_cache_trap_init);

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
    if (call_undef_hook(regs) == 0)
        return;
    if (!user_mode(regs))
        die("Oops - Undefined instruction", regs, esr);
    else
        fatal_user_trap("undefined instruction", regs, esr);
}

void do_sysinstr(unsigned long esr, pt_regs *regs)
{
    for (const sys64_hook &hook : sys64_hooks) {
        if ((esr & hook.esr_mask) == hook.esr_val) {
            hook.handler(esr, regs);
            return;
        }
    }
    // Nothing here emulates it: perhaps a hook claims the instruction.
    do_undefinstr(regs, esr);
}

void register_undef_hook(undef_hook *hook)
{
    const unsigned long flags = raw_spin_lock_irqsave(&undef_lock);
    list_add(&hook->node, &undef_hook_list);
    raw_spin_unlock_irqrestore(&undef_lock, flags);
}

void unregister_undef_hook(undef_hook *hook)
{
    const unsigned long flags = raw_spin_lock_irqsave(&undef_lock);
    list_del(&hook->node);
    raw_spin_unlock_irqrestore(&undef_lock, flags);
}

void arm64_skip_faulting_instruction(pt_regs *regs, unsigned long size)
{
    regs->pc += size;
    // AArch32 state is never entered by this kernel; an AArch64 step
    // only has to forget the branch type of the skipped instruction.
    regs->pstate &= ~PSR_BTYPE_MASK;
}

namespace {

int mrs_emulation_hook(pt_regs *regs, u32 insn)
{
    return emulate_mrs(regs, insn);
}

undef_hook mrs_hook = {
    .node = {},
    .instr_mask = 0xffff0000,
    .instr_val = 0xd5380000,
    .pstate_mask = 0x1f, // PSR_AA32_MODE_MASK
    .pstate_val = 0,     // AArch64 EL0t
    .fn = mrs_emulation_hook,
};

} // namespace

extern "C" int enable_mrs_emulation()
{
    register_undef_hook(&mrs_hook);
    return 0;
}
core_initcall(enable_mrs_emulation);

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
