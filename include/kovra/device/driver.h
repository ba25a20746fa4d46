// Drivers and the binding of drivers to devices.
#pragma once

#include <kovra/device.h>

struct dt_match_entry;

enum probe_mode {
    PROBE_DEFAULT_STRATEGY = 0,
    PROBE_PREFER_ASYNCHRONOUS = 1,
    PROBE_FORCE_SYNCHRONOUS = 2,
};

struct device_driver {
    const char *name;
    const bus_type *bus;
    void *owner;
    const char *mod_name;
    bool no_bind_files;
    probe_mode probe_mode;
    const dt_match_entry *of_match_table;
    const void *acpi_match_table;
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    int (*remove)(device *dev);
    void (*shutdown)(device *dev);
    int (*suspend)(device *dev, pm_message state);
    int (*resume)(device *dev);
    const sysfs_attr_set **groups;
    const sysfs_attr_set **device_attr_groups;
    const dev_pm_ops *pm;
    void (*coredump)(device *dev);
    driver_state *p;
};

struct driver_state {
    kobject kobj;
    klist klist_devices;
    klist_node knode_bus;
    kobject *mkobj;
    device_driver *driver;
};

struct driver_attr {
    attribute attr;
    ssize_t (*show)(device_driver *driver, char *buf);
    ssize_t (*store)(device_driver *driver, const char *buf, size_t count);
};

int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
device_driver *driver_find(const char *name, const bus_type *bus);
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *));
device *driver_find_device(const device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data));
int driver_create_file(const device_driver *driver, const driver_attr *attr);
void driver_remove_file(const device_driver *driver, const driver_attr *attr);
int driver_add_groups(const device_driver *drv, const sysfs_attr_set **groups);
void driver_remove_groups(const device_driver *drv, const sysfs_attr_set **groups);
int driver_set_override(device *dev, const char **override, const char *s, size_t len);

// Binding.
int device_attach(device *dev);
void device_initial_probe(device *dev);
int driver_attach(const device_driver *drv);
void device_release_driver(device *dev);
void device_release_driver_internal(device *dev, const device_driver *drv, device *parent);
void driver_detach(const device_driver *drv);
int device_driver_attach(const device_driver *drv, device *dev);
void device_driver_detach(device *dev);
int device_bind_driver(device *dev);
bool device_is_bound(device *dev);
void driver_deferred_probe_add(device *dev);
void driver_deferred_probe_del(device *dev);
void driver_deferred_probe_trigger();
void wait_for_device_probe();
void device_block_probing();
void device_unblock_probing();
bool driver_allows_async_probing(const device_driver *drv);
int driver_deferred_probe_check_state(device *dev);
void deferred_probe_extend_timeout();
