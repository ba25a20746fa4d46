// Driver registration, lookup and iteration over a driver's devices, and
// the driver-override strings of buses that offer them.
#include "base.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

namespace {

device *next_bound_device(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? dev_of_knode_driver(n) : nullptr;
}

int driver_match_name(device_driver *drv, void *name) { return strcmp(drv->name, static_cast<char *>(name)) == 0; }

struct driver_find_data {
    const char *name;
    device_driver *found;
};

int driver_find_fn(device_driver *drv, void *data)
{
    auto *d = static_cast<driver_find_data *>(data);
    if (!driver_match_name(drv, const_cast<char *>(d->name)))
        return 0;
    d->found = drv;
    return 1;
}

} // namespace

device_driver *driver_find(const char *name, const bus_type *bus)
{
    driver_find_data data = {name, nullptr};
    bus_for_each_drv(bus, nullptr, &data, driver_find_fn);
    return data.found;
}

int driver_register(device_driver *drv)
{
    if (!drv->bus || !drv->bus->p) {
        pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus ? drv->bus->name : "");
        return -EINVAL;
    }
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    if (driver_find(drv->name, drv->bus)) {
        pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    deferred_probe_extend_timeout();
    return 0;
}

void driver_unregister(device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
    drv->p = nullptr;
}

int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *))
{
    if (!drv || !drv->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i,
                         start && start->core_part ? &start->core_part->knode_driver : nullptr);
    int error = 0;
    for (device *dev; !error && (dev = next_bound_device(&i));)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

device *driver_find_device(const device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data))
{
    if (!drv || !drv->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i,
                         start && start->core_part ? &start->core_part->knode_driver : nullptr);
    device *dev;
    while ((dev = next_bound_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int driver_set_override(device *dev, const char **override, const char *s, size_t len)
{
    if (!override || !s || len >= 4095)
        return -EINVAL;
    len = strnlen(s, len);
    const char *old;
    if (!len) {
        device_lock(dev);
        old = *override;
        *override = nullptr;
        device_unlock(dev);
        kfree(old);
        return 0;
    }
    const char *nl = static_cast<const char *>(memchr(s, '\n', len));
    const size_t keep = nl ? static_cast<size_t>(nl - s) : len;
    char *copy = kstrndup(s, keep, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    device_lock(dev);
    old = *override;
    if (keep == 0) {
        kfree(copy);
        *override = nullptr;
    } else {
        *override = copy;
    }
    device_unlock(dev);
    kfree(old);
    return 0;
}
