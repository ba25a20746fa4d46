// Debug exceptions: breakpoints, single steps, watchpoints and BRK
// instructions. Kernel BRKs are dispatched on their immediate.

#include <kovra/printk.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/ptrace.h>

int bug_handler(pt_regs *regs, unsigned long esr);

namespace {

constexpr unsigned BUG_BRK_IMM = 0x800;
constexpr unsigned FAULT_BRK_IMM = 0x100;

struct break_hook {
    unsigned imm;
    int (*fn)(pt_regs *, unsigned long);
};

int reserved_fault_handler(pt_regs *regs, unsigned long esr)
{
    pr_err("%s generated an invalid instruction at %pS!\n", "Kernel text patching",
           reinterpret_cast<void *>(regs->pc));
    return 1;
}

constexpr break_hook kernel_break_hooks[] = {
    {BUG_BRK_IMM, bug_handler},
    {FAULT_BRK_IMM, reserved_fault_handler},
};

int call_break_hook(pt_regs *regs, unsigned long esr)
{
    const unsigned imm = esr & ESR_ELx_BRK64_ISS_COMMENT_MASK;
    for (const break_hook &h : kernel_break_hooks)
        if (h.imm == imm)
            return h.fn(regs, esr);
    return 1;
}

bool user_mode(const pt_regs *regs)
{
    return (regs->pstate & 0xf) == 0;
}

} // namespace

void do_debug_exception(unsigned long addr, unsigned long esr, pt_regs *regs)
{
    if (ESR_ELx_EC(esr) == ESR_ELx_EC_BRK64 && !user_mode(regs) && !call_break_hook(regs, esr))
        return;
    if (user_mode(regs)) {
        bad_el0_sync(regs, 0, esr);
        return;
    }
    pr_emerg("Unexpected kernel %s exception at EL1\n", esr_get_class_string(esr));
    die("Oops - debug exception", regs, esr);
    (void)addr;
}
