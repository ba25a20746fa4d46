// Panic and oops bookkeeping.

#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/reboot.h>
#include <kovra/vsprintf.h>

int panic_timeout;
int panic_on_oops;

namespace {
char panic_buf[1024];
bool panicking;
} // namespace

void oops_enter() {}

void oops_exit()
{
    pr_warn("---[ end trace %016llx ]---\n", 0ULL);
}

void panic(const char *fmt, ...)
{
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
    if (panicking)
        machine_halt();
    panicking = true;

    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(panic_buf, sizeof(panic_buf), fmt, args);
    va_end(args);
    if (len && panic_buf[len - 1] == '\n')
        panic_buf[--len] = '\0';
    pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

    if (panic_timeout != 0)
        machine_restart(nullptr);
    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
    machine_halt();
}
