// Platform devices: what the device-tree core needs to create, find and
// remove the devices of the platform bus.
#pragma once

#include <kovra/fwnode.h>
#include <kovra/ioport.h>
#include <kovra/types.h>

struct device_node;
struct irq_domain;
struct platform_device_id;

struct bus_type {
    const char *name;
};

struct device {
    const char *init_name;
    device *parent;
    const bus_type *bus;
    device_node *of_node;
    fwnode_handle *fwnode;
    bool of_node_reused;
    void *platform_data;
    u64 *dma_mask;
    u64 coherent_dma_mask;
    int numa_node;
    irq_domain *msi_domain;
};

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    device dev;
    u64 platform_dma_mask;
    u32 num_resources;
    resource *resource;
    const platform_device_id *id_entry;
    const char *driver_override;
    void *mfd_cell;
};

static inline platform_device *to_platform_device(device *dev)
{
    return container_of(dev, &platform_device::dev);
}

extern bus_type platform_bus_type;
extern device platform_bus;

const char *dev_name(const device *dev);
int dev_set_name(device *dev, const char *fmt, ...) __printf(2, 3);
int device_add(device *dev);
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
device *bus_find_device_by_of_node(const bus_type *bus, const device_node *np);
void device_links_supplier_sync_state_pause();
void device_links_supplier_sync_state_resume();

// A platform device with a copy of the name stored behind the record; its
// resource array is owned by the device and freed with it.
platform_device *platform_device_alloc(const char *name, int id);
void platform_device_put(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
