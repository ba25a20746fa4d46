// Buses: the devices and drivers of one kind, matched and probed together.
#pragma once

#include <kovra/device.h>

struct dev_pm_ops;
struct pm_message {
    int event;
};

struct bus_type {
    const char *name;
    const char *dev_name_prefix;
    device *bus_root;
    const sysfs_attr_set **bus_attr_groups;
    const sysfs_attr_set **device_attr_groups;
    const sysfs_attr_set **driver_attr_groups;
    int (*match)(device *dev, const device_driver *drv);
    int (*uevent)(const device *dev, uevent_env_record *env);
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    void (*remove)(device *dev);
    void (*shutdown)(device *dev);
    int (*online)(device *dev);
    int (*offline)(device *dev);
    int (*suspend)(device *dev, pm_message state);
    int (*resume)(device *dev);
    int (*vf_count)(device *dev);
    int (*dma_configure)(device *dev);
    void (*dma_cleanup)(device *dev);
    const dev_pm_ops *pm;
    const void *iommu_ops;
    mutable subsys_state *p;
    bool parent_lock_needed;
};

// What a registered bus or class keeps to itself.
struct subsys_state {
    kset subsys_dir;
    kset *devices_dir;
    kset *drivers_dir;
    list_head interfaces;
    struct mutex mutex;
    klist klist_devices;
    klist klist_drivers;
    bool drivers_autoprobe : 1;
    const bus_type *bus;
    kset glue_dirs;
    const class_ *cls;
};

struct bus_attr {
    attribute attr;
    ssize_t (*show)(const bus_type *bus, char *buf);
    ssize_t (*store)(const bus_type *bus, const char *buf, size_t count);
};

struct subsys_interface {
    const char *name;
    const bus_type *subsys_bus;
    list_head node;
    int (*add_dev)(device *dev, subsys_interface *sif);
    void (*remove_dev)(device *dev, subsys_interface *sif);
};

struct subsys_dev_iter {
    klist_iter ki;
    const device_type *type;
};

int bus_register(const bus_type *bus);
void bus_unregister(const bus_type *bus);
int bus_rescan_devices(const bus_type *bus);
int device_reprobe(device *dev);
int bus_create_file(const bus_type *bus, bus_attr *attr);
void bus_remove_file(const bus_type *bus, bus_attr *attr);
kset *bus_get_kset(const bus_type *bus);
int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
device *bus_find_device(const bus_type *bus, device *start, const void *data,
                        int (*match)(device *dev, const void *data));
static inline device *bus_find_device_by_name(const bus_type *bus, device *start, const char *name)
{
    return bus_find_device(bus, start, name, device_match_name);
}
device *bus_find_device_by_of_node(const bus_type *bus, const device_node *np);
int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data,
                     int (*fn)(device_driver *drv, void *data));
void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *subsys, device *start, const device_type *type);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);
device *subsys_find_device_by_id(const bus_type *bus, unsigned int id, device *hint);
int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);
int subsys_system_register(const bus_type *subsys, const sysfs_attr_set **groups);
int subsys_virtual_register(const bus_type *subsys, const sysfs_attr_set **groups);

// The core's own calls into the bus layer.
int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
int bus_add_driver(device_driver *drv);
void bus_remove_driver(device_driver *drv);
