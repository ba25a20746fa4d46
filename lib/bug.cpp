// The warning-site table and the decision the trap handler acts on: print a
// warning and continue, stay silent for a one-time warning already shown, or
// report a fatal bug.

#include <kovra/bug.h>
#include <kovra/printk.h>
#include <kovra/dump_stack.h>
#include <kovra/vsprintf.h>

// Bounds of the image's table, placed by the linker; absent when no site
// was compiled in.
extern "C" bug_table_entry __start___bug_table[] __attribute__((weak));
extern "C" bug_table_entry __stop___bug_table[] __attribute__((weak));

namespace {

unsigned long bug_addr(const bug_table_entry *bug)
{
    return reinterpret_cast<unsigned long>(&bug->bug_addr_disp) + static_cast<long>(bug->bug_addr_disp);
}

const char *bug_file(const bug_table_entry *bug)
{
    if (!bug->file_disp)
        return nullptr;
    return reinterpret_cast<const char *>(&bug->file_disp) + bug->file_disp;
}

} // namespace

void bug_get_file_line(const bug_table_entry *bug, const char **file, unsigned int *line)
{
    *file = bug_file(bug);
    *line = bug->line;
}

const bug_table_entry *find_bug(unsigned long bugaddr)
{
    for (bug_table_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        if (bugaddr == bug_addr(bug))
            return bug;
    return nullptr;
}

void generic_bug_clear_once()
{
    for (bug_table_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        bug->flags &= ~BUGFLAG_DONE;
}

bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs)
{
    bug_table_entry *bug = const_cast<bug_table_entry *>(find_bug(bugaddr));
    if (!bug)
        return BUG_TRAP_TYPE_NONE;

    const char *file;
    unsigned int line;
    bug_get_file_line(bug, &file, &line);

    const bool warning = bug->flags & BUGFLAG_WARNING;
    const bool once = bug->flags & BUGFLAG_ONCE;
    const bool done = bug->flags & BUGFLAG_DONE;
    const bool no_cut = bug->flags & BUGFLAG_NO_CUT_HERE;

    if (warning && once) {
        if (done)
            return BUG_TRAP_TYPE_WARN;
        // The trapping CPU is the only writer of this flag.
        bug->flags |= BUGFLAG_DONE;
    }

    if (!no_cut)
        printk(KERN_DEFAULT "------------[ cut here ]------------\n");

    if (warning) {
        __warn(file, static_cast<int>(line), reinterpret_cast<void *>(bugaddr), BUG_GET_TAINT(bug),
               regs, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }

    if (file)
        printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
    else
        printk(KERN_CRIT "Kernel BUG at %pB [verbose debug info unavailable]\n",
               reinterpret_cast<void *>(bugaddr));
    return BUG_TRAP_TYPE_BUG;
}

// Stand-ins until the panic code provides the full warning printer (loaded
// modules, registers, taint, panic on warning).
__weak void __warn(const char *file, int line, void *caller, unsigned int, pt_regs *, warn_args *)
{
    if (file)
        printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, 0, file, line, caller);
    else
        printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n", 0, 0, caller);
    dump_stack();
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);
}

__weak void __warn_printk(const char *fmt, ...)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

#ifdef KOVRA_HOST
void kovra_host_bug_trap(unsigned long bugaddr)
{
    if (report_bug(bugaddr, nullptr) == BUG_TRAP_TYPE_BUG)
        __builtin_trap();
}
#endif
