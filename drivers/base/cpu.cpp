// The CPU bus: a device per possible CPU under /sys/devices/system/cpu, the
// CPU masks at its root and the hardware vulnerability reports.

#include <kovra/cpu_device.h>
#include <kovra/cpumask.h>
#include <kovra/device/bus.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/sysfs.h>
#include <kovra/panic.h>
#include <asm/setup.h>
#include <asm/spectre.h>

namespace {

device *cpu_sys_devices[NR_CPUMASK_BITS];

void cpu_device_release(device *) {}

// The device-tree node whose hardware id is this logical CPU's.
device_node *cpu_of_node(int num)
{
    for (device_node *dn = of_get_next_cpu_node(nullptr); dn; dn = of_get_next_cpu_node(dn))
        if (of_get_cpu_hwid(dn, 0) == __cpu_logical_map[num])
            return dn;
    return nullptr;
}

// ---- Root files ----

ssize_t print_cpus_mask(const cpumask *mask, char *buf)
{
    return cpumap_print_to_pagebuf(true, buf, mask);
}

ssize_t online_show(device *, dev_attr *, char *buf) { return print_cpus_mask(cpu_online_mask, buf); }
ssize_t possible_show(device *, dev_attr *, char *buf) { return print_cpus_mask(cpu_possible_mask, buf); }
ssize_t present_show(device *, dev_attr *, char *buf) { return print_cpus_mask(cpu_present_mask, buf); }

ssize_t offline_show(device *, dev_attr *, char *buf)
{
    cpumask offline;
    cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
    return sysfs_emit(buf, "%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&offline));
}

ssize_t kernel_max_show(device *, dev_attr *, char *buf) { return sysfs_emit(buf, "%d\n", 255); }

dev_attr dev_attr_online = {{"online", 0444}, online_show, nullptr};
dev_attr dev_attr_possible = {{"possible", 0444}, possible_show, nullptr};
dev_attr dev_attr_present = {{"present", 0444}, present_show, nullptr};
dev_attr dev_attr_offline = {{"offline", 0444}, offline_show, nullptr};
dev_attr dev_attr_kernel_max = {{"kernel_max", 0444}, kernel_max_show, nullptr};

attribute *cpu_root_attrs[] = {
    &dev_attr_online.attr,  &dev_attr_possible.attr,   &dev_attr_present.attr,
    &dev_attr_offline.attr, &dev_attr_kernel_max.attr, nullptr,
};

const sysfs_attr_set cpu_root_attr_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                            .attrs = cpu_root_attrs, .bin_attrs = nullptr};

// ---- Vulnerabilities ----

// Issues that concern other architectures' CPUs only.
ssize_t cpu_show_not_affected(device *, dev_attr *, char *buf) { return sysfs_emit(buf, "Not affected\n"); }

#define VULN_ATTR(name, show) dev_attr dev_attr_##name = {{#name, 0444}, show, nullptr}
VULN_ATTR(meltdown, cpu_show_meltdown);
VULN_ATTR(spectre_v1, cpu_show_spectre_v1);
VULN_ATTR(spectre_v2, cpu_show_spectre_v2);
VULN_ATTR(spec_store_bypass, cpu_show_spec_store_bypass);
VULN_ATTR(l1tf, cpu_show_not_affected);
VULN_ATTR(mds, cpu_show_not_affected);
VULN_ATTR(tsx_async_abort, cpu_show_not_affected);
VULN_ATTR(itlb_multihit, cpu_show_not_affected);
VULN_ATTR(srbds, cpu_show_not_affected);
VULN_ATTR(mmio_stale_data, cpu_show_not_affected);
VULN_ATTR(retbleed, cpu_show_not_affected);
VULN_ATTR(gather_data_sampling, cpu_show_not_affected);
VULN_ATTR(spec_rstack_overflow, cpu_show_not_affected);
VULN_ATTR(reg_file_data_sampling, cpu_show_not_affected);
VULN_ATTR(indirect_target_selection, cpu_show_not_affected);
VULN_ATTR(tsa, cpu_show_not_affected);
VULN_ATTR(vmscape, cpu_show_not_affected);
#undef VULN_ATTR

attribute *cpu_root_vulnerabilities_attrs[] = {
    &dev_attr_meltdown.attr,
    &dev_attr_spectre_v1.attr,
    &dev_attr_spectre_v2.attr,
    &dev_attr_spec_store_bypass.attr,
    &dev_attr_l1tf.attr,
    &dev_attr_mds.attr,
    &dev_attr_tsx_async_abort.attr,
    &dev_attr_itlb_multihit.attr,
    &dev_attr_srbds.attr,
    &dev_attr_mmio_stale_data.attr,
    &dev_attr_retbleed.attr,
    &dev_attr_gather_data_sampling.attr,
    &dev_attr_spec_rstack_overflow.attr,
    &dev_attr_reg_file_data_sampling.attr,
    &dev_attr_indirect_target_selection.attr,
    &dev_attr_tsa.attr,
    &dev_attr_vmscape.attr,
    nullptr,
};

const sysfs_attr_set cpu_root_vulnerabilities_group = {.name = "vulnerabilities", .is_visible = nullptr,
                                                       .is_bin_visible = nullptr,
                                                       .attrs = cpu_root_vulnerabilities_attrs,
                                                       .bin_attrs = nullptr};

const sysfs_attr_set *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

} // namespace

const bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name_prefix = "cpu",
};

int register_cpu(cpu *c, int num)
{
    c->node_id = 0; // a single memory node
    memset(&c->dev, 0, sizeof(c->dev));
    c->dev.id = static_cast<u32>(num);
    c->dev.bus = &cpu_subsys;
    c->dev.release = cpu_device_release;
    c->dev.offline_forbidden = !c->hotpluggable;
    c->dev.offline = !cpumask_test_cpu(static_cast<unsigned>(num), cpu_online_mask);
    c->dev.of_node = cpu_of_node(num);
    const int error = device_register(&c->dev);
    if (error) {
        put_device(&c->dev);
        return error;
    }
    cpu_sys_devices[num] = &c->dev;
    return 0;
}

void unregister_cpu(cpu *c)
{
    const u32 num = c->dev.id;
    device_unregister(&c->dev);
    cpu_sys_devices[num] = nullptr;
}

device *get_cpu_device(unsigned int cpu)
{
    if (cpu < nr_cpu_ids && cpu < NR_CPUMASK_BITS && cpumask_test_cpu(cpu, cpu_possible_mask))
        return cpu_sys_devices[cpu];
    return nullptr;
}

extern "C" int cpu_dev_init()
{
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
    return device_add_group(cpu_subsys.bus_root, &cpu_root_vulnerabilities_group);
}
core_initcall(cpu_dev_init);
