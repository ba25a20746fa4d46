// Buses: registration and their /sys/bus/<name> tree, membership of devices
// and drivers, iteration and lookup, subsystem interfaces and subsystems.
#include "base.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

kset *bus_kset;
kset *system_kset;

int bus_rescan_devices_helper(device *dev, void *);

namespace {

const bus_type *bus_get(const bus_type *bus)
{
    if (bus && bus->p)
        kset_get(&bus->p->subsys_dir);
    return bus;
}

void bus_put(const bus_type *bus)
{
    if (bus && bus->p)
        kset_put(&bus->p->subsys_dir);
}

subsys_state *to_subsys_state(kobject *kobj) { return container_of(to_kset(kobj), &subsys_state::subsys_dir); }

ssize_t bus_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *battr = container_of(attr, &bus_attr::attr);
    return battr->show ? battr->show(to_subsys_state(kobj)->bus, buf) : -EIO;
}

ssize_t bus_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *battr = container_of(attr, &bus_attr::attr);
    return battr->store ? battr->store(to_subsys_state(kobj)->bus, buf, count) : -EIO;
}

const sysfs_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};

void bus_release(kobject *kobj)
{
    subsys_state *priv = to_subsys_state(kobj);
    priv->bus->p = nullptr;
    kfree(priv);
}

const kobj_type bus_ktype = {.release = bus_release, .sysfs_ops = &bus_sysfs_ops};

int bus_uevent_filter(const kobject *kobj) { return kobj->ktype == &bus_ktype; }
const kset_uevent_hooks bus_uevent_ops = {.filter = bus_uevent_filter};

ssize_t driver_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *dattr = container_of(attr, &driver_attr::attr);
    return dattr->show ? dattr->show(container_of(kobj, &driver_state::kobj)->driver, buf) : -EIO;
}

ssize_t driver_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *dattr = container_of(attr, &driver_attr::attr);
    return dattr->store ? dattr->store(container_of(kobj, &driver_state::kobj)->driver, buf, count) : -EIO;
}

const sysfs_ops driver_sysfs_ops = {.show = driver_attr_show, .store = driver_attr_store};

void driver_release(kobject *kobj) { kfree(container_of(kobj, &driver_state::kobj)); }

const kobj_type driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops};

// A device name written to a control file, without its trailing newline.
device *bus_find_written_device(const bus_type *bus, const char *buf, size_t count)
{
    char name[256];
    size_t len = min(count, sizeof(name) - 1);
    memcpy(name, buf, len);
    name[len] = '\0';
    if (len && name[len - 1] == '\n')
        name[len - 1] = '\0';
    return bus_find_device_by_name(bus, nullptr, name);
}

ssize_t unbind_store(device_driver *drv, const char *buf, size_t count)
{
    const bus_type *bus = bus_get(drv->bus);
    ssize_t err = -ENODEV;
    device *dev = bus_find_written_device(bus, buf, count);
    if (dev && dev->driver == drv) {
        device_driver_detach(dev);
        err = static_cast<ssize_t>(count);
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

ssize_t bind_store(device_driver *drv, const char *buf, size_t count)
{
    const bus_type *bus = bus_get(drv->bus);
    ssize_t err = -ENODEV;
    device *dev = bus_find_written_device(bus, buf, count);
    if (dev && (!bus->match || bus->match(dev, drv) != 0)) {
        err = device_driver_attach(drv, dev);
        if (!err)
            err = static_cast<ssize_t>(count);
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

ssize_t drv_uevent_store(device_driver *drv, const char *buf, size_t count)
{
    const int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);
    return rc ? rc : static_cast<ssize_t>(count);
}

const driver_attr driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};
const driver_attr driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
const driver_attr driver_attr_uevent = {{"uevent", 0200}, nullptr, drv_uevent_store};

ssize_t drivers_autoprobe_show(const bus_type *bus, char *buf)
{
    return sysfs_emit(buf, "%d\n", bus->p->drivers_autoprobe);
}

ssize_t drivers_autoprobe_store(const bus_type *bus, const char *buf, size_t count)
{
    bus->p->drivers_autoprobe = buf[0] != '0';
    return static_cast<ssize_t>(count);
}

ssize_t drivers_probe_store(const bus_type *bus, const char *buf, size_t count)
{
    device *dev = bus_find_written_device(bus, buf, count);
    if (!dev)
        return -ENODEV;
    const int ret = bus_rescan_devices_helper(dev, nullptr);
    put_device(dev);
    return ret ? -EINVAL : static_cast<ssize_t>(count);
}

ssize_t bus_uevent_store(const bus_type *bus, const char *buf, size_t count)
{
    const int rc = kobject_synth_uevent(&bus->p->subsys_dir.kobj, buf, count);
    return rc ? rc : static_cast<ssize_t>(count);
}

bus_attr bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
bus_attr bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};
bus_attr bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                       drivers_autoprobe_store};

int add_bind_files(device_driver *drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

void remove_bind_files(device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

void klist_devices_get_hook(klist_node *n) { get_device(dev_of_knode_bus(n)); }
void klist_devices_put_hook(klist_node *n) { put_device(dev_of_knode_bus(n)); }

device_driver *next_driver(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? container_of(n, &driver_state::knode_bus)->driver : nullptr;
}

device *next_device(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? dev_of_knode_bus(n) : nullptr;
}

int subsys_register(const bus_type *subsys, const sysfs_attr_set **groups, kobject *parent_of_root)
{
    int err = bus_register(subsys);
    if (err < 0)
        return err;
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev) {
        bus_unregister(subsys);
        return -ENOMEM;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (!err) {
        dev->kobj.parent = parent_of_root;
        dev->groups = groups;
        dev->release = [](device *d) { kfree(d); };
        err = device_register(dev);
    }
    if (err < 0) {
        put_device(dev);
        bus_unregister(subsys);
        return err;
    }
    const_cast<bus_type *>(subsys)->bus_root = dev;
    return 0;
}

} // namespace

void klist_devices_get(klist_node *n) { klist_devices_get_hook(n); }
void klist_devices_put(klist_node *n) { klist_devices_put_hook(n); }

int bus_rescan_devices_helper(device *dev, void *)
{
    if (dev->driver)
        return 0;
    if (dev->parent && dev->bus->parent_lock_needed)
        device_lock(dev->parent);
    const int ret = device_attach(dev);
    if (dev->parent && dev->bus->parent_lock_needed)
        device_unlock(dev->parent);
    return ret < 0 ? ret : 0;
}

int bus_register(const bus_type *bus)
{
    auto *priv = static_cast<subsys_state *>(kzalloc(sizeof(subsys_state), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    bus->p = priv;
    int retval = kobject_set_name(&priv->subsys_dir.kobj, "%s", bus->name);
    if (retval)
        goto out;
    priv->subsys_dir.kobj.kset = bus_kset;
    priv->subsys_dir.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = true;
    retval = kset_register(&priv->subsys_dir);
    if (retval)
        goto out;
    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->devices_dir = kset_create_and_add("devices", nullptr, &priv->subsys_dir.kobj);
    if (!priv->devices_dir) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_dir = kset_create_and_add("drivers", nullptr, &priv->subsys_dir.kobj);
    if (!priv->drivers_dir) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    INIT_LIST_HEAD(&priv->interfaces);
    mutex_init(&priv->mutex);
    klist_init(&priv->klist_devices, klist_devices_get_hook, klist_devices_put_hook);
    klist_init(&priv->klist_drivers, nullptr, nullptr);
    retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval) {
        bus_remove_file(bus, &bus_attr_drivers_probe);
        goto bus_probe_files_fail;
    }
    retval = sysfs_create_groups(&priv->subsys_dir.kobj, bus->bus_attr_groups);
    if (retval)
        goto bus_groups_fail;
    pr_debug("bus: '%s': registered\n", bus->name);
    return 0;

bus_groups_fail:
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
    kset_unregister(priv->drivers_dir);
bus_drivers_fail:
    kset_unregister(priv->devices_dir);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    // The kset's release frees the record and clears the bus's pointer.
    kset_unregister(&priv->subsys_dir);
    return retval;
out:
    kfree_const(priv->subsys_dir.kobj.name);
    kfree(priv);
    bus->p = nullptr;
    return retval;
}

void bus_unregister(const bus_type *bus)
{
    subsys_state *sp = bus->p;
    if (!sp)
        return;
    pr_debug("bus: '%s': unregistering\n", bus->name);
    if (bus->bus_root)
        device_unregister(bus->bus_root);
    sysfs_remove_groups(&sp->subsys_dir.kobj, bus->bus_attr_groups);
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
    kset_unregister(sp->drivers_dir);
    kset_unregister(sp->devices_dir);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(&sp->subsys_dir);
}

int bus_create_file(const bus_type *bus, bus_attr *attr)
{
    if (!bus || !bus->p)
        return -EINVAL;
    return sysfs_create_file(&bus->p->subsys_dir.kobj, &attr->attr);
}

void bus_remove_file(const bus_type *bus, bus_attr *attr)
{
    if (bus && bus->p)
        sysfs_remove_file(&bus->p->subsys_dir.kobj, &attr->attr);
}

kset *bus_get_kset(const bus_type *bus) { return bus && bus->p ? &bus->p->subsys_dir : nullptr; }

int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_devices, &i,
                         start && start->core_part ? &start->core_part->knode_bus : nullptr);
    int error = 0;
    for (device *dev; !error && (dev = next_device(&i));)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

device *bus_find_device(const bus_type *bus, device *start, const void *data,
                        int (*match)(device *dev, const void *data))
{
    if (!bus || !bus->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_devices, &i,
                         start && start->core_part ? &start->core_part->knode_bus : nullptr);
    device *dev;
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

device *bus_find_device_by_of_node(const bus_type *bus, const device_node *np)
{
    return bus_find_device(bus, nullptr, np, device_match_of_node);
}

int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data,
                     int (*fn)(device_driver *drv, void *data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    for (device_driver *drv; !error && (drv = next_driver(&i));)
        error = fn(drv, data);
    klist_iter_exit(&i);
    return error;
}

void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *subsys, device *start, const device_type *type)
{
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki,
                         start && start->core_part ? &start->core_part->knode_bus : nullptr);
    iter->type = type;
}

device *subsys_dev_iter_next(subsys_dev_iter *iter)
{
    for (;;) {
        device *dev = next_device(&iter->ki);
        if (!dev || !iter->type || iter->type == dev->type)
            return dev;
    }
}

void subsys_dev_iter_exit(subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

device *subsys_find_device_by_id(const bus_type *subsys, unsigned int id, device *hint)
{
    if (!subsys || !subsys->p)
        return nullptr;
    klist_iter i;
    device *dev;
    if (hint && hint->core_part) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->core_part->knode_bus);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = next_device(&i)))
        if (dev->id == id && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int bus_rescan_devices(const bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

int device_reprobe(device *dev)
{
    if (dev->driver)
        device_driver_detach(dev);
    return bus_rescan_devices_helper(dev, nullptr);
}

int bus_add_device(device *dev)
{
    const bus_type *bus = bus_get(dev->bus);
    if (!bus)
        return 0;
    pr_debug("bus: '%s': add device %s\n", bus->name, dev_name(dev));
    int error = device_add_groups(dev, bus->device_attr_groups);
    if (error)
        goto out_put;
    error = sysfs_create_link(&bus->p->devices_dir->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_groups;
    error = sysfs_create_link(&dev->kobj, &bus->p->subsys_dir.kobj, "subsystem");
    if (error)
        goto out_subsys;
    klist_add_tail(&dev->core_part->knode_bus, &bus->p->klist_devices);
    return 0;
out_subsys:
    sysfs_remove_link(&bus->p->devices_dir->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->device_attr_groups);
out_put:
    bus_put(bus);
    return error;
}

void bus_probe_device(device *dev)
{
    const bus_type *bus = dev->bus;
    if (!bus || !bus->p)
        return;
    if (bus->p->drivers_autoprobe)
        device_initial_probe(dev);
    mutex_guard g(&bus->p->mutex);
    for (subsys_interface &sif : list_entries(&bus->p->interfaces, &subsys_interface::node))
        if (sif.add_dev)
            sif.add_dev(dev, &sif);
}

void bus_remove_device(device *dev)
{
    const bus_type *bus = dev->bus;
    if (!bus || !bus->p)
        return;
    {
        mutex_guard g(&bus->p->mutex);
        for (subsys_interface &sif : list_entries(&bus->p->interfaces, &subsys_interface::node))
            if (sif.remove_dev)
                sif.remove_dev(dev, &sif);
    }
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&bus->p->devices_dir->kobj, dev_name(dev));
    device_remove_groups(dev, bus->device_attr_groups);
    if (klist_node_attached(&dev->core_part->knode_bus))
        klist_del(&dev->core_part->knode_bus);
    pr_debug("bus: '%s': remove device %s\n", bus->name, dev_name(dev));
    device_release_driver(dev);
    bus_put(bus);
}

int bus_add_driver(device_driver *drv)
{
    const bus_type *bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;
    pr_debug("bus: '%s': add driver %s\n", bus->name, drv->name);
    auto *priv = static_cast<driver_state *>(kzalloc(sizeof(driver_state), GFP_KERNEL));
    int error = -ENOMEM;
    if (!priv)
        goto out_put_bus;
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_dir;
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;
    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (bus->p->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_del_list;
    }
    if (driver_create_file(drv, &driver_attr_uevent))
        pr_err("%s: uevent attr (%s) failed\n", __func__, drv->name);
    if (driver_add_groups(drv, bus->driver_attr_groups))
        pr_err("%s: driver_add_groups(%s) failed\n", __func__, drv->name);
    if (!drv->no_bind_files && add_bind_files(drv))
        pr_err("%s: add_bind_files(%s) failed\n", __func__, drv->name);
    return 0;

out_del_list:
    klist_del(&priv->knode_bus);
out_unregister:
    kobject_put(&priv->kobj);
    drv->p = nullptr;
out_put_bus:
    bus_put(bus);
    return error;
}

void bus_remove_driver(device_driver *drv)
{
    const bus_type *bus = drv->bus;
    if (!bus || !bus->p)
        return;
    if (!drv->no_bind_files)
        remove_bind_files(drv);
    driver_remove_groups(drv, bus->driver_attr_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    pr_debug("bus: '%s': remove driver %s\n", bus->name, drv->name);
    driver_detach(drv);
    kobject_put(&drv->p->kobj);
    bus_put(bus);
}

int subsys_interface_register(subsys_interface *sif)
{
    if (!sif || !sif->subsys_bus)
        return -ENODEV;
    const bus_type *subsys = bus_get(sif->subsys_bus);
    if (!subsys || !subsys->p)
        return -EINVAL;
    mutex_guard g(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        for (device *dev; (dev = subsys_dev_iter_next(&iter));)
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    return 0;
}

void subsys_interface_unregister(subsys_interface *sif)
{
    if (!sif || !sif->subsys_bus || !sif->subsys_bus->p)
        return;
    const bus_type *subsys = sif->subsys_bus;
    {
        mutex_guard g(&subsys->p->mutex);
        list_del_init(&sif->node);
        if (sif->remove_dev) {
            subsys_dev_iter iter;
            subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
            for (device *dev; (dev = subsys_dev_iter_next(&iter));)
                sif->remove_dev(dev, sif);
            subsys_dev_iter_exit(&iter);
        }
    }
    bus_put(subsys);
}

int subsys_system_register(const bus_type *subsys, const sysfs_attr_set **groups)
{
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(const bus_type *subsys, const sysfs_attr_set **groups)
{
    kobject *virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

int driver_create_file(const device_driver *drv, const driver_attr *attr)
{
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(const device_driver *drv, const driver_attr *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(const device_driver *drv, const sysfs_attr_set **groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(const device_driver *drv, const sysfs_attr_set **groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

int buses_init()
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}
