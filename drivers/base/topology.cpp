// The "topology" directory of each CPU device: its package, cluster and core
// ids and its sibling masks, as hexadecimal masks and as range lists.

#include <kovra/arch_topology.h>
#include <kovra/cpu_device.h>
#include <kovra/device.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/sysfs.h>

int topology_add_dev(unsigned int cpu);
int topology_remove_dev(unsigned int cpu);

namespace {

unsigned int dev_cpu(const device *dev)
{
    return dev->id;
}

ssize_t physical_package_id_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%d\n", topology_physical_package_id(dev_cpu(dev)));
}

ssize_t cluster_id_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%d\n", topology_cluster_id(dev_cpu(dev)));
}

ssize_t core_id_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%d\n", topology_core_id(dev_cpu(dev)));
}

ssize_t ppin_show(device *, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "0x%llx\n", 0ULL);
}

DEVICE_ATTR_RO(physical_package_id);
DEVICE_ATTR_RO(cluster_id);
DEVICE_ATTR_RO(core_id);
dev_attr dev_attr_ppin = {{"ppin", 0444}, ppin_show, nullptr};

// The printers count the text's terminator; a reader never sees it.
ssize_t print_mask(bool list, const cpumask *mask, char *buf, loff_t off, size_t count)
{
    const int n = list ? bitmap_print_list_to_buf(buf, cpumask_bits(mask), static_cast<int>(nr_cpu_ids), off, count)
                       : bitmap_print_bitmask_to_buf(buf, cpumask_bits(mask), static_cast<int>(nr_cpu_ids), off,
                                                     count);
    if (n > 0 && buf[n - 1] == '\0')
        return n - 1;
    return n;
}

using mask_of_cpu = const cpumask *(*)(unsigned int);

template <mask_of_cpu Mask, bool List>
ssize_t mask_read(file *, kobject *kobj, bin_attr *, char *buf, loff_t off, size_t count)
{
    return print_mask(List, Mask(dev_cpu(kobj_to_dev(kobj))), buf, off, count);
}

constexpr size_t MASK_FILE_SIZE = 4096;

template <mask_of_cpu Mask, bool List>
constexpr bin_attr mask_attr(const char *name)
{
    return {{name, 0444}, MASK_FILE_SIZE, nullptr, nullptr, mask_read<Mask, List>, nullptr, nullptr};
}

bin_attr bin_attr_thread_siblings = mask_attr<topology_thread_cpumask, false>("thread_siblings");
bin_attr bin_attr_thread_siblings_list = mask_attr<topology_thread_cpumask, true>("thread_siblings_list");
bin_attr bin_attr_core_cpus = mask_attr<topology_thread_cpumask, false>("core_cpus");
bin_attr bin_attr_core_cpus_list = mask_attr<topology_thread_cpumask, true>("core_cpus_list");
bin_attr bin_attr_core_siblings = mask_attr<topology_package_cpumask, false>("core_siblings");
bin_attr bin_attr_core_siblings_list = mask_attr<topology_package_cpumask, true>("core_siblings_list");
bin_attr bin_attr_package_cpus = mask_attr<topology_package_cpumask, false>("package_cpus");
bin_attr bin_attr_package_cpus_list = mask_attr<topology_package_cpumask, true>("package_cpus_list");
bin_attr bin_attr_cluster_cpus = mask_attr<topology_cluster_cpumask, false>("cluster_cpus");
bin_attr bin_attr_cluster_cpus_list = mask_attr<topology_cluster_cpumask, true>("cluster_cpus_list");

attribute *default_attrs[] = {
    &dev_attr_physical_package_id.attr,
    &dev_attr_cluster_id.attr,
    &dev_attr_core_id.attr,
    &dev_attr_ppin.attr,
    nullptr,
};

bin_attr *bin_attrs[] = {
    &bin_attr_core_cpus,        &bin_attr_core_cpus_list,      &bin_attr_thread_siblings,
    &bin_attr_thread_siblings_list, &bin_attr_core_siblings,   &bin_attr_core_siblings_list,
    &bin_attr_cluster_cpus,     &bin_attr_cluster_cpus_list,   &bin_attr_package_cpus,
    &bin_attr_package_cpus_list, nullptr,
};

// No protected processor inventory number exists on this architecture.
umode_t topology_is_visible(kobject *, attribute *attr, int)
{
    if (attr == &dev_attr_ppin.attr)
        return 0;
    return attr->mode;
}

const sysfs_attr_set topology_attr_group = {
    .name = "topology",
    .is_visible = topology_is_visible,
    .is_bin_visible = nullptr,
    .attrs = default_attrs,
    .bin_attrs = bin_attrs,
};

} // namespace

int topology_add_dev(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    if (!dev)
        return -ENODEV;
    return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

int topology_remove_dev(unsigned int cpu)
{
    if (device *dev = get_cpu_device(cpu))
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
    return 0;
}

// CPUs are not taken down once up, so the online CPUs at start-up are the
// ones that get directories.
extern "C" int topology_sysfs_init()
{
    int cpu;
    for_each_online_cpu(cpu)
        if (int err = topology_add_dev(static_cast<unsigned int>(cpu)))
            pr_warn("CPU%d: no topology directory: %d\n", cpu, err);
    return 0;
}
device_initcall(topology_sysfs_init);
