// Reports of exceptions the kernel cannot handle.

#include <kovra/printk.h>
#include <kovra/reboot.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>

namespace {

constexpr const char *vector_names[] = {
    "Synchronous (EL1t)", "IRQ (EL1t)", "FIQ (EL1t)", "SError (EL1t)",
    "Synchronous (EL1h)", "IRQ (EL1h)", "FIQ (EL1h)", "SError (EL1h)",
    "Synchronous (EL0 64-bit)", "IRQ (EL0 64-bit)", "FIQ (EL0 64-bit)", "SError (EL0 64-bit)",
    "Synchronous (EL0 32-bit)", "IRQ (EL0 32-bit)", "FIQ (EL0 32-bit)", "SError (EL0 32-bit)",
};

} // namespace

extern "C" [[noreturn]] void bad_mode(unsigned long vector, pt_regs *regs)
{
    const u64 esr = read_sysreg(esr_el1);
    pr_crit("Bad mode in %s handler detected, code 0x%08x\n", vector_names[vector & 15],
            static_cast<u32>(esr));
    pr_crit("pc : %016llx lr : %016llx sp : %016llx\n", regs->pc, regs->regs[30], regs->sp);
    pr_crit("far : %016llx pstate : %08llx\n", read_sysreg(far_el1), regs->pstate);
    pr_emerg("Kernel panic - not syncing: bad mode\n");
    machine_halt();
}
