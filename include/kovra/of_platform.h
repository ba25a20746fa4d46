// Platform devices created from device-tree nodes.
#pragma once

#include <kovra/of.h>
#include <kovra/platform_device.h>

// Lets board code name the device of a node and hand it platform data; a
// table ends with a null compatible.
struct of_dev_auxdata {
    const char *compatible;
    u64 phys_addr;
    const char *name;
    void *platform_data;
};

extern const dt_match_entry of_default_bus_match_table[];

int of_platform_populate(device_node *root, const dt_match_entry *matches, const of_dev_auxdata *lookup,
                         device *parent);
int of_platform_default_populate(device_node *root, const of_dev_auxdata *lookup, device *parent);
int of_platform_bus_probe(device_node *root, const dt_match_entry *matches, device *parent);
platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent);
platform_device *of_platform_device_create_pdata(device_node *np, const char *bus_id, void *platform_data,
                                                 device *parent);
platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent);
int of_device_add(platform_device *ofdev);
int of_platform_device_destroy(device *dev, void *data);
void of_platform_depopulate(device *parent);
platform_device *of_find_device_by_node(device_node *np);
ssize_t of_device_get_modalias(const device *dev, char *str, ssize_t len);
ssize_t of_device_modalias(device *dev, char *str, ssize_t len);

extern "C" int of_platform_default_populate_init();
extern "C" int of_platform_sync_state_init();
