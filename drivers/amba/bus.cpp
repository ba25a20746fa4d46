// The AMBA bus: devices whose ids are read lazily, at the first match that
// can reach their registers, and drivers matched by id and mask.
#include <kovra/amba/bus.h>

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/of.h>
#include <kovra/of_irq.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

#include <asm/io.h>

namespace {

ssize_t id_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%08x\n", to_amba_device(dev)->periphid);
}
DEVICE_ATTR_RO(id);

ssize_t resource_show(device *dev, dev_attr *, char *buf)
{
    amba_device *adev = to_amba_device(dev);
    return sysfs_emit(buf, "\t%016llx\t%016llx\t%016lx\n", static_cast<unsigned long long>(adev->res.start),
                      static_cast<unsigned long long>(adev->res.end), static_cast<unsigned long>(adev->res.flags));
}
DEVICE_ATTR_RO(resource);

ssize_t driver_override_show(device *dev, dev_attr *, char *buf)
{
    amba_device *adev = to_amba_device(dev);
    device_lock(dev);
    const ssize_t len = sysfs_emit(buf, "%s\n", adev->driver_override ? adev->driver_override : "(null)");
    device_unlock(dev);
    return len;
}

ssize_t driver_override_store(device *dev, dev_attr *, const char *buf, size_t count)
{
    const int ret = driver_set_override(dev, &to_amba_device(dev)->driver_override, buf, count);
    return ret ? ret : static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(driver_override);

attribute *amba_dev_attrs[] = {&dev_attr_id.attr, &dev_attr_resource.attr, &dev_attr_driver_override.attr,
                               nullptr};
const sysfs_attr_set amba_dev_group = {.attrs = amba_dev_attrs};
const sysfs_attr_set *amba_dev_groups[] = {&amba_dev_group, nullptr};

u32 read_window(const void *ctx, unsigned long offset)
{
    return readl_relaxed(static_cast<const volatile u8 *>(ctx) + offset);
}

// The block's clock, power domain and resets have no providers here, so the
// registers answer as soon as the window is mapped.
int amba_read_periphid(amba_device *dev)
{
    const unsigned long size = static_cast<unsigned long>(resource_size(&dev->res));
    void *tmp = ioremap(dev->res.start, size);
    if (!tmp)
        return -ENOMEM;
    u32 pid, cid;
    amba_ids_from_window(read_window, tmp, size, &pid, &cid);
    if (cid == CORESIGHT_CID) {
        dev->coresight.devarch = readl_relaxed(static_cast<u8 *>(tmp) + size - 0x44);
        dev->coresight.devtype = readl_relaxed(static_cast<u8 *>(tmp) + size - 0x34) & 0xff;
    }
    if (cid == CORESIGHT_CID || cid == AMBA_CID) {
        dev->periphid = pid;
        dev->component_id = cid;
    }
    iounmap(tmp);
    return dev->periphid ? 0 : -ENODEV;
}

int amba_match(device *dev, const device_driver *drv)
{
    amba_device *pcdev = to_amba_device(dev);
    amba_driver *pcdrv = to_amba_driver(drv);
    {
        mutex_guard g(&pcdev->periphid_lock);
        if (!pcdev->periphid) {
            if (amba_read_periphid(pcdev))
                return -EPROBE_DEFER;
            dev_set_uevent_suppress(dev, false);
            kobject_uevent(&dev->kobj, KOBJ_ADD);
        }
    }
    if (pcdev->driver_override)
        return strcmp(pcdev->driver_override, drv->name) == 0;
    return amba_lookup(pcdrv->id_table, pcdev) != nullptr;
}

int amba_uevent(const device *dev, uevent_env_record *env)
{
    const amba_device *pcdev = to_amba_device(const_cast<device *>(dev));
    const int retval = add_uevent_var(env, "AMBA_ID=%08x", pcdev->periphid);
    if (retval)
        return retval;
    return add_uevent_var(env, "MODALIAS=amba:d%08X", pcdev->periphid);
}

int amba_probe(device *dev)
{
    amba_device *pcdev = to_amba_device(dev);
    amba_driver *pcdrv = to_amba_driver(dev->driver);
    const amba_id_entry *id = amba_lookup(pcdrv->id_table, pcdev);
    if (dev->of_node) {
        for (int i = 0; i < AMBA_NR_IRQS; i++) {
            const int irq = of_irq_get(dev->of_node, i);
            if (irq == -EPROBE_DEFER)
                return irq;
            pcdev->irq[i] = irq > 0 ? irq : 0;
        }
    }
    return pcdrv->probe(pcdev, id);
}

void amba_remove(device *dev)
{
    amba_driver *drv = to_amba_driver(dev->driver);
    if (drv->remove)
        drv->remove(to_amba_device(dev));
}

void amba_shutdown(device *dev)
{
    if (!dev->driver)
        return;
    amba_driver *drv = to_amba_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_amba_device(dev));
}

void amba_device_release(device *dev)
{
    amba_device *d = to_amba_device(dev);
    if (d->res.parent)
        release_resource(&d->res);
    kfree(d->driver_override);
    kfree(d);
}

void amba_device_initialize(amba_device *dev, const char *name)
{
    device_initialize(&dev->dev);
    if (name)
        dev_set_name(&dev->dev, "%s", name);
    dev->dev.release = amba_device_release;
    dev->dev.bus = &amba_bustype;
    dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->res.name = dev_name(&dev->dev);
    mutex_init(&dev->periphid_lock);
}

int amba_proxy_probe(amba_device *adev, const amba_id_entry *)
{
    WARN(1, "Stub driver should never match any device.\n");
    (void)adev;
    return -ENODEV;
}

const amba_id_entry amba_stub_drv_ids[] = {{0, 0, nullptr}};

amba_driver amba_proxy_drv = {
    .drv = {.name = "amba-proxy"},
    .probe = amba_proxy_probe,
    .id_table = amba_stub_drv_ids,
};

} // namespace

bus_type amba_bustype = {
    .name = "amba",
    .device_attr_groups = amba_dev_groups,
    .match = amba_match,
    .uevent = amba_uevent,
    .probe = amba_probe,
    .remove = amba_remove,
    .shutdown = amba_shutdown,
};

int __amba_driver_register(amba_driver *drv, void *owner)
{
    if (!drv->probe)
        return -EINVAL;
    drv->drv.owner = owner;
    drv->drv.bus = &amba_bustype;
    return driver_register(&drv->drv);
}

void amba_driver_unregister(amba_driver *drv) { driver_unregister(&drv->drv); }

amba_device *amba_device_alloc(const char *name, u64 base, size_t size)
{
    auto *dev = static_cast<amba_device *>(kzalloc(sizeof(amba_device), GFP_KERNEL));
    if (dev) {
        amba_device_initialize(dev, name);
        dev->res.start = base;
        dev->res.end = base + size - 1;
        dev->res.flags = RES_TYPE_MEM;
    }
    return dev;
}

int amba_device_add(amba_device *dev, resource *parent)
{
    int ret = insert_resource(parent, &dev->res);
    if (ret)
        return ret;
    if (!dev->periphid && amba_read_periphid(dev))
        dev_set_uevent_suppress(&dev->dev, true);
    ret = device_add(&dev->dev);
    if (ret)
        release_resource(&dev->res);
    return ret;
}

int amba_device_register(amba_device *dev, resource *parent)
{
    amba_device_initialize(dev, dev_name(&dev->dev));
    return amba_device_add(dev, parent);
}

void amba_device_put(amba_device *dev) { put_device(&dev->dev); }

void amba_device_unregister(amba_device *dev) { device_unregister(&dev->dev); }

int amba_request_regions(amba_device *dev, const char *name)
{
    if (!name)
        name = dev->dev.driver->name;
    const u32 size = static_cast<u32>(resource_size(&dev->res));
    if (!request_mem_region(dev->res.start, size, name))
        return -EBUSY;
    return 0;
}

void amba_release_regions(amba_device *dev)
{
    release_mem_region(dev->res.start, static_cast<u32>(resource_size(&dev->res)));
}

extern "C" int amba_init() { return bus_register(&amba_bustype); }
postcore_initcall(amba_init);

extern "C" int amba_stub_drv_init() { return amba_driver_register(&amba_proxy_drv); }
late_initcall(amba_stub_drv_init);
