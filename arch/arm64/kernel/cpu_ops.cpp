// Choosing each CPU's enable method from its device-tree node.

#include "cpu_ops.h"

#include <kovra/errno.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <asm/setup.h>
#include <asm/sysreg.h>

namespace {

const cpu_operations *cpu_ops[NR_CPUS_LOGICAL_MAP];

constexpr const cpu_operations *dt_supported_cpu_ops[] = {&cpu_psci_ops};

const cpu_operations *cpu_get_ops(const char *name)
{
    for (const cpu_operations *ops : dt_supported_cpu_ops)
        if (!strcmp(name, ops->name))
            return ops;
    return nullptr;
}

device_node *of_get_cpu_node_by_index(int cpu)
{
    for (device_node *dn = of_get_next_cpu_node(nullptr); dn; dn = of_get_next_cpu_node(dn))
        if (of_get_cpu_hwid(dn, 0) == __cpu_logical_map[cpu])
            return dn;
    return nullptr;
}

const char *cpu_read_enable_method(int cpu)
{
    device_node *dn = of_get_cpu_node_by_index(cpu);
    if (!dn) {
        if (!cpu)
            pr_err("Failed to find device node for boot cpu\n");
        return nullptr;
    }
    const char *method = static_cast<const char *>(of_get_property(dn, "enable-method", nullptr));
    // The boot CPU may legitimately lack one: it is already running.
    if (!method && cpu)
        pr_err("%pOF: missing enable-method property\n", dn);
    return method;
}

} // namespace

int init_cpu_ops(int cpu)
{
    const char *method = cpu_read_enable_method(cpu);
    if (!method)
        return -ENODEV;
    cpu_ops[cpu] = cpu_get_ops(method);
    if (!cpu_ops[cpu]) {
        pr_warn("Unsupported enable-method: %s\n", method);
        return -EOPNOTSUPP;
    }
    return 0;
}

const cpu_operations *get_cpu_ops(int cpu)
{
    return cpu_ops[cpu];
}
