// What the parts of the driver core share among themselves.
#pragma once

#include <kovra/device.h>

extern kset *bus_kset;
extern kset *class_kset;
extern kset *system_kset;
extern kobject *dev_kobj;
extern const kobj_type device_kobj_type;

static inline subsys_state *bus_state(const bus_type *bus) { return bus ? bus->p : nullptr; }

static inline device *dev_of_knode_parent(klist_node *n)
{
    return container_of(n, &device_core_part::knode_parent)->device;
}
static inline device *dev_of_knode_bus(klist_node *n) { return container_of(n, &device_core_part::knode_bus)->device; }
static inline device *dev_of_knode_driver(klist_node *n)
{
    return container_of(n, &device_core_part::knode_driver)->device;
}
static inline device *dev_of_knode_class(klist_node *n)
{
    return container_of(n, &device_core_part::knode_class)->device;
}

// Reference hooks for klists of devices.
void klist_devices_get(klist_node *n);
void klist_devices_put(klist_node *n);
void klist_class_dev_get(klist_node *n);
void klist_class_dev_put(klist_node *n);

int device_add_attr_files(device *dev);
void device_remove_attr_files(device *dev);
int device_create_uevent_file(device *dev);
void device_remove_uevent_file(device *dev);
int device_create_dev_file(device *dev);
void device_remove_dev_file(device *dev);
extern const kset_uevent_hooks device_uevent_ops;

int driver_sysfs_add(device *dev);
void driver_sysfs_remove(device *dev);
void driver_deferred_probe_init();
bool device_links_probing_blocked();

// Glue directories of a class.
struct class_dir {
    kobject kobj;
    const class_ *cls;
};
