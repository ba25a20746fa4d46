// Memory aborts. Kernel accesses that may fault are listed in the exception
// table with a fixup; anything else is a kernel bug.

#include <kovra/panic.h>
#include <kovra/printk.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/extable.h>
#include <asm/ptrace.h>

namespace {

bool user_mode(const pt_regs *regs)
{
    return (regs->pstate & 0xf) == 0;
}

const char *fault_name(unsigned long esr)
{
    const unsigned fsc = ESR_ELx_FSC(esr);
    if (fsc >= 0x04 && fsc <= 0x07)
        return "translation fault";
    if (fsc >= 0x09 && fsc <= 0x0b)
        return "access flag fault";
    if (fsc >= 0x0d && fsc <= 0x0f)
        return "permission fault";
    if (fsc == 0x21)
        return "alignment fault";
    return "unknown fault";
}

[[noreturn]] void die_kernel_fault(const char *msg, unsigned long addr, unsigned long esr, pt_regs *regs)
{
    pr_emerg("Unable to handle kernel %s at virtual address %016lx\n", msg, addr);
    pr_emerg("Mem abort info:\n");
    pr_emerg("  ESR = 0x%016lx\n", esr);
    pr_emerg("  EC = 0x%02lx: %s, IL = %u bits\n", ESR_ELx_EC(esr), esr_get_class_string(esr),
             (esr & ESR_ELx_IL) ? 32 : 16);
    pr_emerg("  FSC = 0x%02lx: %s\n", ESR_ELx_FSC(esr), fault_name(esr));
    die("Oops", regs, esr);
    panic("%s", msg);
}

} // namespace

void do_mem_abort(unsigned long far, unsigned long esr, pt_regs *regs)
{
    if (!user_mode(regs)) {
        // A faulting user access from the kernel resumes at its fixup.
        if (fixup_exception(regs))
            return;
        die_kernel_fault(far < 4096 ? "NULL pointer dereference" : "paging request", far, esr, regs);
    }
    bad_el0_sync(regs, 0, esr);
}
