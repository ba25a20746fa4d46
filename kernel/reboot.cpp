// Restart, halt and power-off: the common sequence, then the architecture.

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/reboot.h>
#include <kovra/smp.h>
#include <asm/irqflags.h>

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
    system_state = SYSTEM_POWER_OFF;
    pr_emerg("reboot: Power down\n");
    machine_power_off();
}

void kernel_restart(const char *cmd)
{
    system_state = SYSTEM_RESTART;
    if (cmd)
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    else
        pr_emerg("reboot: Restarting system\n");
    machine_restart(cmd);
}

void kernel_halt()
{
    system_state = SYSTEM_HALT;
    pr_emerg("reboot: System halted\n");
    machine_halt();
}

void machine_power_off()
{
    local_irq_disable();
    smp_send_stop();
    if (pm_power_off)
        pm_power_off();
    machine_halt();
}

void machine_restart(const char *)
{
    local_irq_disable();
    smp_send_stop();
    do_kernel_restart();
    pr_emerg("Reboot failed -- System halted\n");
    machine_halt();
}

// ---- The reboot system call ----

#include <abi/reboot.h>
#include <kovra/syscalls.h>
#include <kovra/sched_task.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

// 1: ctrl-alt-del restarts the machine; 0: it signals the chosen process.
int C_A_D = 1;

// Only the commands the machine can carry out are accepted. Credentials do
// not exist yet, so there is no capability to check: every caller counts
// as privileged.
long __arm64_sys_reboot(const pt_regs *regs)
{
    const unsigned int magic1 = static_cast<unsigned int>(SC_ARG(regs, 0));
    const unsigned int magic2 = static_cast<unsigned int>(SC_ARG(regs, 1));
    const unsigned int cmd = static_cast<unsigned int>(SC_ARG(regs, 2));
    if (magic1 != REBOOT_MAGIC1 || (magic2 != REBOOT_MAGIC2 && magic2 != REBOOT_MAGIC2A &&
                                    magic2 != REBOOT_MAGIC2B && magic2 != REBOOT_MAGIC2C))
        return -EINVAL;
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
        break;
    case REBOOT_CMD_HALT:
        kernel_halt();
        do_exit(0);
    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
        do_exit(0);
    case REBOOT_CMD_RESTART2: {
        char buffer[256];
        const long n = strncpy_from_user(buffer, reinterpret_cast<const char __user *>(SC_ARG(regs, 3)),
                                         sizeof(buffer) - 1);
        if (n < 0)
            return -EFAULT;
        buffer[sizeof(buffer) - 1] = '\0';
        kernel_restart(buffer);
        break;
    }
    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        return 0;
    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        return 0;
    default:
        return -EINVAL;
    }
    return 0;
}
