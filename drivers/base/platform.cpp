// The platform bus: its devices and drivers, resource and interrupt
// lookup, and the bus callbacks.
#include <kovra/platform_device.h>

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/idr.h>
#include <kovra/kernel.h>
#include <kovra/of.h>
#include <kovra/of_irq.h>
#include <kovra/of_platform.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

device platform_bus = {};

namespace {

DEFINE_IDA(platform_devid_ida);

ssize_t driver_override_show(device *dev, dev_attr *, char *buf)
{
    platform_device *pdev = to_platform_device(dev);
    device_lock(dev);
    const ssize_t len = sysfs_emit(buf, "%s\n", pdev->driver_override ? pdev->driver_override : "(null)");
    device_unlock(dev);
    return len;
}

ssize_t driver_override_store(device *dev, dev_attr *, const char *buf, size_t count)
{
    const int ret = driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
    return ret ? ret : static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(driver_override);

ssize_t modalias_show(device *dev, dev_attr *, char *buf)
{
    const ssize_t len = of_device_modalias(dev, buf, 4096);
    if (len != -ENODEV)
        return len;
    return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}
DEVICE_ATTR_RO(modalias);

ssize_t numa_node_show(device *dev, dev_attr *, char *buf) { return sysfs_emit(buf, "%d\n", dev_to_node(dev)); }
DEVICE_ATTR_RO(numa_node);

umode_t platform_dev_attrs_visible(kobject *kobj, attribute *a, int)
{
    device *dev = kobj_to_dev(kobj);
    if (a == &dev_attr_numa_node.attr && dev_to_node(dev) == -1)
        return 0;
    return a->mode;
}

attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_numa_node.attr,
                                   &dev_attr_driver_override.attr, nullptr};
const sysfs_attr_set platform_dev_group = {.is_visible = platform_dev_attrs_visible, .attrs = platform_dev_attrs};
const sysfs_attr_set *platform_dev_groups[] = {&platform_dev_group, nullptr};

const platform_id_entry *platform_match_id(const platform_id_entry *id, platform_device *pdev)
{
    for (; id->name[0]; id++) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
    }
    return nullptr;
}

int platform_uevent(const device *dev, uevent_env_record *env)
{
    auto *pdev = to_platform_device(const_cast<device *>(dev));
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
}

int platform_probe_fail(platform_device *) { return -ENXIO; }

int platform_probe(device *dev)
{
    platform_driver *drv = to_platform_driver(dev->driver);
    platform_device *pdev = to_platform_device(dev);
    if (drv->probe == platform_probe_fail)
        return -ENXIO;
    int ret = 0;
    if (drv->probe)
        ret = drv->probe(pdev);
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

void platform_remove(device *dev)
{
    platform_driver *drv = to_platform_driver(dev->driver);
    platform_device *pdev = to_platform_device(dev);
    if (drv->remove_new) {
        drv->remove_new(pdev);
    } else if (drv->remove) {
        if (drv->remove(pdev))
            dev_warn(dev, "remove callback returned a non-zero value. This will be ignored.\n");
    }
}

void platform_shutdown(device *dev)
{
    if (!dev->driver)
        return;
    platform_driver *drv = to_platform_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_platform_device(dev));
}

void platform_device_release(device *dev)
{
    platform_device *pdev = container_of(dev, &platform_device::dev);
    kfree(pdev->dev.platform_data);
    kfree(pdev->mfd_cell);
    kfree(pdev->resource);
    kfree(pdev->driver_override);
    kfree(pdev);
}

void setup_pdev_dma_masks(platform_device *pdev)
{
    if (!pdev->dev.coherent_dma_mask)
        pdev->dev.coherent_dma_mask = 0xffffffffULL;
    if (!pdev->dev.dma_mask) {
        pdev->platform_dma_mask = 0xffffffffULL;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
    }
}

void release_claimed_resources(platform_device *pdev, int upto)
{
    for (int i = upto - 1; i >= 0; i--) {
        resource *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
}

} // namespace

int platform_match(device *dev, const device_driver *drv)
{
    platform_device *pdev = to_platform_device(dev);
    platform_driver *pdrv = to_platform_driver(drv);
    if (pdev->driver_override)
        return strcmp(pdev->driver_override, drv->name) == 0;
    if (drv->of_match_table && dev->of_node && of_match_node(drv->of_match_table, dev->of_node))
        return 1;
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

bus_type platform_bus_type = {
    .name = "platform",
    .device_attr_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .probe = platform_probe,
    .remove = platform_remove,
    .shutdown = platform_shutdown,
};

resource *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource[i];
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource *platform_get_mem_or_io(platform_device *pdev, unsigned int num)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource[i];
        if ((r->flags & (RES_TYPE_IO | RES_TYPE_MEM)) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource[i];
        if (r->name && *r->name && type == resource_type(r) && strcmp(r->name, name) == 0)
            return r;
    }
    return nullptr;
}

int platform_get_irq_optional(platform_device *pdev, unsigned int num)
{
    int ret;
    if (pdev->dev.of_node) {
        ret = of_irq_get(pdev->dev.of_node, static_cast<int>(num));
        if (ret > 0 || ret == -EPROBE_DEFER)
            goto out;
    }
    {
        resource *r = platform_get_resource(pdev, RES_TYPE_IRQ, num);
        if (!r)
            return -ENXIO;
        ret = static_cast<int>(r->start);
    }
out:
    if (WARN(!ret, "0 is an invalid IRQ number\n"))
        return -EINVAL;
    return ret;
}

int platform_get_irq(platform_device *pdev, unsigned int num)
{
    const int ret = platform_get_irq_optional(pdev, num);
    if (ret < 0)
        return dev_err_probe(&pdev->dev, ret, "IRQ index %u not found\n", num);
    return ret;
}

int platform_irq_count(platform_device *pdev)
{
    int nr = 0;
    int ret;
    while ((ret = platform_get_irq_optional(pdev, static_cast<unsigned>(nr))) >= 0)
        nr++;
    return ret == -EPROBE_DEFER ? ret : nr;
}

platform_device *platform_device_alloc(const char *name, int id)
{
    const size_t len = strlen(name) + 1;
    auto *pdev = static_cast<platform_device *>(kzalloc(sizeof(platform_device) + len, GFP_KERNEL));
    if (!pdev)
        return nullptr;
    char *copy = reinterpret_cast<char *>(pdev + 1);
    memcpy(copy, name, len);
    pdev->name = copy;
    pdev->id = id;
    device_initialize(&pdev->dev);
    pdev->dev.release = platform_device_release;
    setup_pdev_dma_masks(pdev);
    return pdev;
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num)
{
    resource *r = nullptr;
    if (res) {
        r = static_cast<resource *>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

int platform_device_add(platform_device *pdev)
{
    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;
    int ret;
    switch (pdev->id) {
    default:
        dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
        if (ret < 0)
            return ret;
        pdev->id = ret;
        pdev->id_auto = true;
        dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }
    u32 i;
    for (i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource[i];
        if (!r->name)
            r->name = dev_name(&pdev->dev);
        resource *p = r->parent;
        if (!p) {
            if (resource_type(r) == RES_TYPE_MEM)
                p = &iomem_resource;
            else if (resource_type(r) == RES_TYPE_IO)
                p = &ioport_resource;
        }
        if (p) {
            ret = insert_resource(p, r);
            if (ret) {
                dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", i, r);
                goto failed;
            }
        }
    }
    pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
             dev_name(pdev->dev.parent));
    ret = device_add(&pdev->dev);
    if (ret == 0)
        return ret;
failed:
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, static_cast<unsigned>(pdev->id));
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    release_claimed_resources(pdev, static_cast<int>(i));
    return ret;
}

int platform_device_register(platform_device *pdev)
{
    device_initialize(&pdev->dev);
    setup_pdev_dma_masks(pdev);
    return platform_device_add(pdev);
}

void platform_device_del(platform_device *pdev)
{
    if (!pdev || IS_ERR(pdev))
        return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, static_cast<unsigned>(pdev->id));
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    release_claimed_resources(pdev, static_cast<int>(pdev->num_resources));
}

void platform_device_put(platform_device *pdev)
{
    if (pdev && !IS_ERR(pdev))
        put_device(&pdev->dev);
}

void platform_device_unregister(platform_device *pdev)
{
    platform_device_del(pdev);
    platform_device_put(pdev);
}

int platform_add_devices(platform_device **devs, int num)
{
    for (int i = 0; i < num; i++) {
        const int ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

int __platform_driver_register(platform_driver *drv, void *owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv) { driver_unregister(&drv->driver); }

int platform_bus_init()
{
    int error = dev_set_name(&platform_bus, "platform");
    if (!error)
        error = device_register(&platform_bus);
    if (error) {
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}
