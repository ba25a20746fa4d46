// Restart, halt and power-off: the common sequence, then the architecture.

#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/reboot.h>

void (*pm_power_off)();
reboot_mode reboot_mode_setting = REBOOT_COLD;

namespace {

constexpr int MAX_RESTART_HANDLERS = 8;

struct restart_handler {
    int (*fn)(reboot_mode);
    int priority;
};

restart_handler restart_handlers[MAX_RESTART_HANDLERS];
int nr_restart_handlers;

void do_kernel_restart()
{
    for (int i = 0; i < nr_restart_handlers; i++)
        restart_handlers[i].fn(reboot_mode_setting);
}

} // namespace

int register_restart_handler_fn(int (*fn)(reboot_mode), int priority)
{
    if (nr_restart_handlers == MAX_RESTART_HANDLERS)
        return -ENOMEM;
    int i = nr_restart_handlers++;
    for (; i > 0 && restart_handlers[i - 1].priority < priority; i--)
        restart_handlers[i] = restart_handlers[i - 1];
    restart_handlers[i] = {fn, priority};
    return 0;
}

void kernel_power_off()
{
    pr_emerg("reboot: Power down\n");
    machine_power_off();
}

void kernel_restart(const char *cmd)
{
    if (cmd)
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    else
        pr_emerg("reboot: Restarting system\n");
    machine_restart(cmd);
}

void kernel_halt()
{
    pr_emerg("reboot: System halted\n");
    machine_halt();
}

void machine_power_off()
{
    if (pm_power_off)
        pm_power_off();
    machine_halt();
}

void machine_restart(const char *)
{
    do_kernel_restart();
    pr_emerg("Reboot failed -- System halted\n");
    machine_halt();
}
