// A device for every possible CPU on the CPU bus, so that each has its
// directory under /sys/devices/system/cpu.

#include <kovra/cpu_device.h>
#include <kovra/cpumask.h>
#include <kovra/init.h>
#include <kovra/printk.h>

namespace {

cpu cpu_devices[NR_CPUMASK_BITS];

} // namespace

extern "C" int topology_init()
{
    for (unsigned int i = 0; i < nr_cpu_ids && i < NR_CPUMASK_BITS; i++) {
        if (!cpumask_test_cpu(i, cpu_possible_mask))
            continue;
        // CPUs are not taken down once up.
        cpu_devices[i].hotpluggable = 0;
        if (int err = register_cpu(&cpu_devices[i], static_cast<int>(i)))
            pr_warn("CPU%u: could not register its device: %d\n", i, err);
    }
    return 0;
}
subsys_initcall(topology_init);
