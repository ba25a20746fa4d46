// CPU devices: one per possible CPU on the "cpu" system bus, under
// /sys/devices/system/cpu.
#pragma once

#include <kovra/device.h>

struct cpu {
    int node_id;
    int hotpluggable;
    device dev;
};

extern const bus_type cpu_subsys;

int register_cpu(cpu *c, int num);
void unregister_cpu(cpu *c);
// The registered device of a CPU, nullptr for none.
device *get_cpu_device(unsigned int cpu);
// A plain child device of a CPU device (its "cache" directory and the index
// directories below it), released with its last reference.
__printf(4, 5) device *cpu_device_create(device *parent, void *drvdata, const sysfs_attr_set **groups,
                                         const char *fmt, ...);
extern "C" int cpu_dev_init();
