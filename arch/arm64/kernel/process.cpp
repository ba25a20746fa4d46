// Machine-level halt, power-off and restart.

#include <kovra/reboot.h>
#include <kovra/smp.h>

void machine_halt()
{
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
    smp_send_stop();
    for (;;)
        __asm__ volatile("wfi");
}

// ---- Task architecture state and the context switch ----

#include <kovra/percpu-defs.h>
#include <kovra/sched.h>
#include <kovra/string.h>
#include <asm/fpsimd.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>

static_assert(offsetof(task_struct, thread) + offsetof(arch_thread_state, switch_context) == THREAD_CPU_CONTEXT);
static_assert(offsetof(cpu_switch_context, sp) == CPU_CONTEXT_SP);
static_assert(offsetof(cpu_switch_context, pc) == CPU_CONTEXT_PC);

// This CPU's number; the secondary bring-up sets each CPU's copy.
DEFINE_PER_CPU(int, cpu_number);
DECLARE_PER_CPU(task_struct *, entry_task);

extern "C" task_struct *cpu_switch_to(task_struct *prev, task_struct *next);
extern "C" void ret_from_fork();

static constexpr u64 PSR_MODE_EL1h = 0x5;
static constexpr u64 SCTLR_USER_MASK = (1UL << 13) | (1UL << 27) | (1UL << 30) | (3UL << 38);

pt_regs *task_pt_regs(task_struct *p)
{
    return reinterpret_cast<pt_regs *>(static_cast<char *>(p->stack) + THREAD_SIZE) - 1;
}

static bool is_compat_thread(const task_struct *p)
{
    return test_tsk_thread_flag(p, TIF_32BIT);
}

void tls_preserve_current_state()
{
    const u64 tpidr = read_sysreg(tpidr_el0);
    if (is_compat_thread(current))
        current->thread.tls2_value = tpidr;
    else
        current->thread.tls_value = tpidr;
}

static void tls_thread_switch(task_struct *next)
{
    tls_preserve_current_state();
    if (is_compat_thread(next)) {
        write_sysreg(next->thread.tls_value, tpidrro_el0);
        write_sysreg(next->thread.tls2_value, tpidr_el0);
    } else {
        write_sysreg(0UL, tpidrro_el0);
        write_sysreg(next->thread.tls_value, tpidr_el0);
    }
}

void update_sctlr_el1(u64 sctlr)
{
    const u64 old = read_sysreg(sctlr_el1);
    const u64 val = (old & ~SCTLR_USER_MASK) | sctlr;
    if (val != old) {
        write_sysreg(val, sctlr_el1);
        isb();
    }
}

int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
    // The child copies the parent's FP/SIMD state as it is now, not as it
    // was when last saved.
    if (src == current)
        fpsimd_preserve_current_state();
    memcpy(dst, src, sizeof(*dst));
    return 0;
}

// A kernel thread starts in fn(arg) through ret_from_fork; a user task
// returns 0 from the clone in a copy of its parent's registers.
int copy_thread(task_struct *p, u64 clone_flags, unsigned long stack, unsigned long tls, int (*fn)(void *),
                void *arg)
{
    constexpr u64 CLONE_SETTLS = 0x00080000;
    pt_regs *childregs = task_pt_regs(p);

    memset(&p->thread.switch_context, 0, sizeof(p->thread.switch_context));
    // The child's state is in memory only; its first return to user mode
    // loads it.
    fpsimd_flush_task_state(p);
    if (!fn) {
        *childregs = *task_pt_regs(current);
        childregs->regs[0] = 0;
        // The parent's TLS register may be newer than its saved copy.
        const u64 tpidr = read_sysreg(tpidr_el0);
        if (is_compat_thread(p))
            p->thread.tls2_value = tpidr;
        else
            p->thread.tls_value = tpidr;
        if (stack) {
            if (is_compat_thread(p))
                childregs->regs[13] = stack;
            else
                childregs->sp = stack;
        }
        if (clone_flags & CLONE_SETTLS) {
            p->thread.tls_value = tls;
            p->thread.tpidr2_value = 0;
        }
    } else {
        memset(childregs, 0, sizeof(*childregs));
        childregs->pstate = PSR_MODE_EL1h | (1UL << 20);
        p->thread.switch_context.x19 = reinterpret_cast<u64>(fn);
        p->thread.switch_context.x20 = reinterpret_cast<u64>(arg);
    }
    p->thread.switch_context.pc = reinterpret_cast<u64>(ret_from_fork);
    p->thread.switch_context.sp = reinterpret_cast<u64>(childregs);
    p->thread.switch_context.fp = reinterpret_cast<u64>(&childregs->frame_record);
    return 0;
}

task_struct *__switch_to(task_struct *prev, task_struct *next)
{
    fpsimd_thread_switch(next);
    tls_thread_switch(next);
    write_sysreg(static_cast<u64>(static_cast<s64>(next->pid)), contextidr_el1);
    isb();
    this_cpu_write(entry_task, next);
    // Earlier accesses and maintenance by prev complete before next runs.
    dsb(ish);
    if (prev->thread.user_sctlr != next->thread.user_sctlr)
        update_sctlr_el1(next->thread.user_sctlr);
    return cpu_switch_to(prev, next);
}

// Wait for an interrupt; entered with interrupts off, returns with them on.
void arch_cpu_idle()
{
    dsb(sy);
    __asm__ volatile("wfi" ::: "memory");
    __asm__ volatile("msr daifclr, #3" ::: "memory");
}

// ---- Starting a new program ----

static constexpr u64 PSR_MODE_EL0t = 0x0;

pt_regs *current_pt_regs()
{
    return task_pt_regs(current);
}

void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp)
{
    // Nothing of the old program may leak into the new one's registers;
    // only the number of the call in progress survives.
    const s32 syscall_nr = regs->syscall_nr;
    memset(regs, 0, sizeof(*regs));
    regs->syscall_nr = syscall_nr;
    regs->pc = pc;
    regs->pstate = PSR_MODE_EL0t;
    regs->sp = sp;
}

void flush_thread()
{
    fpsimd_flush_thread();
    current->thread.tls_value = 0;
    current->thread.tls2_value = 0;
    current->thread.tpidr2_value = 0;
    write_sysreg(0UL, tpidr_el0);
    write_sysreg(0UL, tpidrro_el0);
}
