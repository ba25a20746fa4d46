// Oops reports and register dumps: what reaches the console when the kernel
// itself faults.

#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/vsprintf.h>
#include <asm/exception.h>
#include <asm/ptrace.h>

namespace {

int die_counter;

char flag(u64 pstate, unsigned bit, char upper)
{
    return (pstate & (1ULL << bit)) ? upper : static_cast<char>(upper | 0x20);
}

char sign(u64 pstate, unsigned bit)
{
    return (pstate & (1ULL << bit)) ? '+' : '-';
}

void print_pstate(u64 pstate)
{
    static constexpr const char *btypes[] = {"--", "jc", "-c", "j-"};
    pr_emerg("pstate: %08llx (%c%c%c%c %c%c%c%c %cPAN %cUAO %cTCO %cDIT %cSSBS BTYPE=%s)\n",
             pstate, flag(pstate, 31, 'N'), flag(pstate, 30, 'Z'), flag(pstate, 29, 'C'),
             flag(pstate, 28, 'V'), flag(pstate, 9, 'D'), flag(pstate, 8, 'A'), flag(pstate, 7, 'I'),
             flag(pstate, 6, 'F'), sign(pstate, 22), sign(pstate, 23), sign(pstate, 25),
             sign(pstate, 24), sign(pstate, 12), btypes[(pstate >> 10) & 3]);
}

bool user_mode(const pt_regs *regs)
{
    return (regs->pstate & 0xf) == 0;
}

extern "C" char _stext[], _etext[], _sinittext[], _einittext[];

// Only text is read: a wild pc must not fault inside the report.
bool pc_in_text(unsigned long pc)
{
    const auto in = [pc](const char *s, const char *e) {
        return pc >= reinterpret_cast<unsigned long>(s) + 16 && pc + 4 <= reinterpret_cast<unsigned long>(e);
    };
    return !(pc & 3) && (in(_stext, _etext) || in(_sinittext, _einittext));
}

void dump_kernel_instr(const pt_regs *regs)
{
    if (!pc_in_text(regs->pc)) {
        pr_emerg("Code: %s\n", "bad PC value");
        return;
    }
    char text[5 * 11 + 1];
    int n = 0;
    const u32 *pc = reinterpret_cast<const u32 *>(regs->pc);
    for (int i = -4; i <= 0; i++)
        n += scnprintf(text + n, sizeof(text) - n, i == 0 ? "(%08x) " : "%08x ", pc[i]);
    pr_emerg("Code: %s\n", text);
}

} // namespace

void __show_regs(pt_regs *regs)
{
    print_pstate(regs->pstate);
    if (user_mode(regs)) {
        pr_emerg("pc : %016llx\n", regs->pc);
        pr_emerg("lr : %016llx\n", regs->regs[30]);
    } else {
        pr_emerg("pc : %pS\n", reinterpret_cast<void *>(regs->pc));
        pr_emerg("lr : %pS\n", reinterpret_cast<void *>(regs->regs[30]));
    }
    pr_emerg("sp : %016llx\n", regs->sp);
    for (int i = 29; i >= 0;) {
        char line[96];
        int n = 0;
        do {
            n += scnprintf(line + n, sizeof(line) - n, "%sx%-2d: %016llx", n ? " " : "", i,
                           regs->regs[i]);
        } while (i-- % 3);
        pr_emerg("%s\n", line);
    }
}

void die(const char *str, pt_regs *regs, unsigned long err)
{
    oops_enter();
    pr_emerg("Internal error: %s: %016lx [#%d] PREEMPT_RT SMP\n", str, err, ++die_counter);
    __show_regs(regs);
    if (!user_mode(regs))
        dump_kernel_instr(regs);
    oops_exit();
    if (current->thread_info.preempt_count & (HARDIRQ_MASK | NMI_MASK))
        panic("%s: Fatal exception in interrupt", str);
    // Without tasks to kill, an oops in the start-up path ends the boot.
    panic("%s: Fatal exception", str);
}
