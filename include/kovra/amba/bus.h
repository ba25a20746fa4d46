// The AMBA bus: Arm PrimeCell peripherals, identified by the peripheral and
// component ids in the last 32 bytes of their register window.
#pragma once

#include <kovra/device.h>
#include <kovra/ioport.h>
#include <kovra/types.h>

#define AMBA_NR_IRQS 9
#define AMBA_CID 0xb105f00du
#define CORESIGHT_CID 0xb105900du

struct amba_id_entry {
    u32 id;
    u32 mask;
    void *data;
};

struct coresight_id_match {
    u32 devarch;
    u32 devarch_mask;
    u32 devtype;
};

struct amba_device {
    device dev;
    resource res;
    void *pclk;
    void *dma_parms;
    u32 periphid;
    struct mutex periphid_lock;
    u32 component_id;
    coresight_id_match coresight;
    int irq[AMBA_NR_IRQS];
    const char *driver_override;
};

struct amba_driver {
    device_driver drv;
    int (*probe)(amba_device *adev, const amba_id_entry *id);
    void (*remove)(amba_device *adev);
    void (*shutdown)(amba_device *adev);
    const amba_id_entry *id_table;
    bool driver_managed_dma;
};

static inline amba_device *to_amba_device(device *dev) { return container_of(dev, &amba_device::dev); }
static inline amba_driver *to_amba_driver(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), &amba_driver::drv);
}

static inline u32 amba_part(const amba_device *d) { return d->periphid & 0xfff; }
static inline u32 amba_manf(const amba_device *d) { return (d->periphid >> 12) & 0xff; }
static inline u32 amba_rev(const amba_device *d) { return (d->periphid >> 20) & 0xf; }
static inline u32 amba_config(const amba_device *d) { return (d->periphid >> 24) & 0xff; }

extern bus_type amba_bustype;

const amba_id_entry *amba_lookup(const amba_id_entry *table, const amba_device *dev);
// The peripheral and component ids from the 32-bit registers at the end of
// a window of `size` bytes, read through `read`.
void amba_ids_from_window(u32 (*read)(const void *ctx, unsigned long offset), const void *ctx, unsigned long size,
                          u32 *pid, u32 *cid);

int __amba_driver_register(amba_driver *drv, void *owner);
static inline int amba_driver_register(amba_driver *drv) { return __amba_driver_register(drv, nullptr); }
void amba_driver_unregister(amba_driver *drv);
amba_device *amba_device_alloc(const char *name, u64 base, size_t size);
int amba_device_add(amba_device *dev, resource *parent);
int amba_device_register(amba_device *dev, resource *parent);
void amba_device_put(amba_device *dev);
void amba_device_unregister(amba_device *dev);
int amba_request_regions(amba_device *dev, const char *name);
void amba_release_regions(amba_device *dev);
