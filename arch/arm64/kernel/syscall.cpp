// System-call dispatch: from el0_svc to the handler of the owning subsystem
// through the 451-slot table, and back.

#include <kovra/errno.h>
#include <kovra/sched.h>
#include <kovra/syscalls.h>
#include <asm/exception.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>

long __arm64_sys_ni_syscall(const pt_regs *)
{
    return -ENOSYS;
}

namespace {

bool randomize_kstack_offset = true;

// Until the random pool exists the counter's low bits stand in for it.
u16 kstack_random_bits()
{
    return static_cast<u16>(read_sysreg(cntvct_el0));
}

u32 ror32(u32 v, unsigned s)
{
    return (v >> s) | (v << (32 - s));
}

void syscall_set_return_value(pt_regs *regs, long ret)
{
    if (current->thread_info.flags & (1UL << TIF_32BIT))
        regs->regs[0] = static_cast<u32>(ret);
    else
        regs->regs[0] = static_cast<u64>(ret);
}

long call_handler(pt_regs *regs, unsigned int scno, const syscall_table &table)
{
    if (scno < __NR_syscalls) {
        // Clamp the index under speculation too.
        unsigned long idx;
        __asm__ volatile("cmp %1, %2\n\tcsel %0, %1, xzr, lo\n\tcsdb"
                         : "=r"(idx)
                         : "r"(static_cast<unsigned long>(scno)),
                           "r"(static_cast<unsigned long>(__NR_syscalls))
                         : "cc");
        return table.fn[idx](regs);
    }
    return __arm64_sys_ni_syscall(regs);
}

void invoke_syscall(pt_regs *regs, unsigned int scno, const syscall_table &table)
{
    long ret;
    if (randomize_kstack_offset) {
        // Move the stack down by 0-1008 bytes for this call only.
        const unsigned long offset = (current->kstack_random & 0x3ff) & ~15UL;
        void *volatile pad = __builtin_alloca(offset);
        (void)pad;
        ret = call_handler(regs, scno, table);
    } else {
        ret = call_handler(regs, scno, table);
    }
    syscall_set_return_value(regs, ret);
    current->kstack_random = ror32(current->kstack_random, 5) ^ kstack_random_bits();
}

void el0_svc_common(pt_regs *regs, int scno, const syscall_table &table)
{
    const unsigned long flags = READ_ONCE(current->thread_info.flags);
    regs->entry_x0 = regs->regs[0];
    regs->syscall_nr = scno;
    __asm__ volatile("msr daifclr, #0xf" ::: "memory");

    if (flags & (1UL << TIF_MTE_ASYNC_FAULT)) {
        syscall_set_return_value(regs, -ERESTARTNOINTR);
        return;
    }
    invoke_syscall(regs, static_cast<unsigned int>(scno), table);
}

} // namespace

void do_el0_svc(pt_regs *regs)
{
    el0_svc_common(regs, static_cast<int>(regs->regs[8]), syscall_handlers);
}
