// The header printed with every stack dump: who was running where, on which
// build and hardware.

#include <kovra/dump_stack.h>
#include <kovra/version.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/stop_machine.h>
#include <kovra/vsprintf.h>

namespace {

// Build-time identity of the image, as the version banner gives it.
constexpr const char dump_stack_release[] = KOVRA_UTS_RELEASE;
constexpr const char dump_stack_version[] = KOVRA_UTS_VERSION;
constexpr const char dump_stack_package[] = " " KOVRA_UTS_PACKAGE;

char dump_stack_arch_desc_str[128];

int version_first_word_len()
{
    int n = 0;
    while (dump_stack_version[n] && dump_stack_version[n] != ' ')
        n++;
    return n;
}

struct task_identity {
    int cpu;
    int pid;
    const char *comm;
};

task_identity running_task()
{
#ifdef KOVRA_HOST
    return {0, 0, "host"};
#else
    task_struct *t = current;
    return {static_cast<int>(t->thread_info.cpu), t->pid_nr, t->comm};
#endif
}

} // namespace

void dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
    const task_identity t = running_task();
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s %s%s\n", log_lvl, t.cpu, t.pid, t.comm, "",
           "Not tainted", dump_stack_release, version_first_word_len(), dump_stack_version,
           dump_stack_package, "");
    if (dump_stack_arch_desc_str[0] != '\0')
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
#ifndef KOVRA_HOST
    // A stopper thread names the function it was running for its caller.
    print_stop_info(log_lvl, current);
#endif
}

void show_regs_print_info(const char *log_lvl)
{
    dump_stack_print_info(log_lvl);
}

void dump_stack_lvl(const char *log_lvl)
{
    // The frame walk belongs to the architecture and is not wired in yet;
    // the header alone still identifies the context.
    dump_stack_print_info(log_lvl);
}

void dump_stack()
{
    dump_stack_lvl(KERN_DEFAULT);
}
