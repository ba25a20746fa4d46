// The "psci" enable method: firmware powers CPUs on and off.

#include "cpu_ops.h"

#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/psci.h>
#include <asm/setup.h>

namespace {

int cpu_psci_cpu_init(unsigned int)
{
    return 0;
}

int cpu_psci_cpu_prepare(unsigned int cpu)
{
    if (!psci_call_table.cpu_on) {
        pr_err("psci: no cpu_on method, not booting CPU%d\n", cpu);
        return -ENODEV;
    }
    return 0;
}

int cpu_psci_cpu_boot(unsigned int cpu)
{
    const int err = psci_call_table.cpu_on(__cpu_logical_map[cpu], secondary_entry_phys());
    if (err)
        pr_err("psci: failed to boot CPU%d (%d)\n", cpu, err);
    return err;
}

} // namespace

// Taking CPUs down again is not built: without cpu_die the hot-plug core
// never offers it.
const cpu_operations cpu_psci_ops = {
    .name = "psci",
    .cpu_init = cpu_psci_cpu_init,
    .cpu_prepare = cpu_psci_cpu_prepare,
    .cpu_boot = cpu_psci_cpu_boot,
    .cpu_postboot = nullptr,
    .cpu_can_disable = nullptr,
    .cpu_disable = nullptr,
    .cpu_die = nullptr,
    .cpu_kill = nullptr,
};
