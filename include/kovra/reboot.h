// Restart, halt and power-off of the whole machine.
#pragma once

enum reboot_mode {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM,
    REBOOT_HARD,
    REBOOT_SOFT,
    REBOOT_GPIO,
};

extern void (*pm_power_off)();
extern reboot_mode reboot_mode_setting;

// A restart handler of the restart chain, by priority (highest first).
int register_restart_handler_fn(int (*fn)(reboot_mode), int priority);

[[noreturn]] void kernel_power_off();
[[noreturn]] void kernel_restart(const char *cmd);
[[noreturn]] void kernel_halt();
[[noreturn]] void machine_power_off();
[[noreturn]] void machine_restart(const char *cmd);
[[noreturn]] void machine_halt();
