// FP/SIMD and SVE register state of tasks.

#include <asm/exception.h>
#include <asm/ptrace.h>

// FP/SIMD is never trapped (CPACR_EL1 opens it at CPU set-up) and SVE and
// SME are not offered to tasks, so an access trap means the task used what
// it was not given.
void do_fpsimd_acc(unsigned long esr, pt_regs *regs)
{
    bad_el0_sync(regs, 0, esr);
}
