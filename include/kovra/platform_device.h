// The platform bus: devices that no probing bus discovers, created from the
// device tree or by name, and the drivers that bind to them.
#pragma once

#include <kovra/device.h>
#include <kovra/ioport.h>
#include <kovra/types.h>

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct platform_id_entry {
    char name[20];
    u64 driver_data;
};
static_assert(sizeof(platform_id_entry) == 32);
static_assert(offsetof(platform_id_entry, driver_data) == 24);

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    device dev;
    u64 platform_dma_mask;
    u32 num_resources;
    resource *resource;
    const platform_id_entry *id_entry;
    const char *driver_override;
    void *mfd_cell;
};

static inline platform_device *to_platform_device(device *dev)
{
    return container_of(dev, &platform_device::dev);
}

struct platform_driver {
    int (*probe)(platform_device *pdev);
    int (*remove)(platform_device *pdev);
    void (*remove_new)(platform_device *pdev);
    void (*shutdown)(platform_device *pdev);
    int (*suspend)(platform_device *pdev, pm_message state);
    int (*resume)(platform_device *pdev);
    device_driver driver;
    const platform_id_entry *id_table;
    bool prevent_deferred_probe;
    bool driver_managed_dma;
};

static inline platform_driver *to_platform_driver(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), &platform_driver::driver);
}

extern bus_type platform_bus_type;
extern device platform_bus;

resource *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num);
resource *platform_get_mem_or_io(platform_device *pdev, unsigned int num);
resource *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name);
int platform_get_irq_optional(platform_device *pdev, unsigned int num);
int platform_get_irq(platform_device *pdev, unsigned int num);
int platform_irq_count(platform_device *pdev);

// A platform device with a copy of the name stored behind the record; its
// resource array is owned by the device and freed with it.
platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
int platform_device_add(platform_device *pdev);
int platform_device_register(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_put(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
int platform_add_devices(platform_device **devs, int num);

int __platform_driver_register(platform_driver *drv, void *owner);
static inline int platform_driver_register(platform_driver *drv) { return __platform_driver_register(drv, nullptr); }
void platform_driver_unregister(platform_driver *drv);
int platform_match(device *dev, const device_driver *drv);
int platform_bus_init();
