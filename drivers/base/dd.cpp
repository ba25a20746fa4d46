// Binding drivers to devices: matching, the probe sequence and its undo,
// release in reverse order of binding, and the deferred-probe lists that
// retry waiting devices whenever some driver binds.
#include "base.h"

#include <kovra/bug.h>
#include <kovra/device/devres.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/wait.h>

// Runs deferred_probe_work_func soon, in a context of its own.
void deferred_probe_schedule();
void deferred_probe_flush();
void deferred_probe_work_func();

namespace {

DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
bool driver_deferred_probe_enable;
bool initcalls_done;
bool defer_all_probes;
atomic_t probe_count = ATOMIC_INIT(0);
waitqueue_head probe_waitqueue;
bool probe_waitqueue_ready;

waitqueue_head *probe_wq()
{
    if (!probe_waitqueue_ready) {
        init_waitqueue_head(&probe_waitqueue);
        probe_waitqueue_ready = true;
    }
    return &probe_waitqueue;
}

int driver_match_device(const device_driver *drv, device *dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

void driver_bound(device *dev)
{
    if (klist_node_attached(&dev->core_part->knode_driver)) {
        pr_warn("%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
        return;
    }
    pr_debug("driver: '%s': %s: bound to device '%s'\n", dev->driver->name, __func__, dev_name(dev));
    klist_add_tail(&dev->core_part->knode_driver, &dev->driver->p->klist_devices);
    dev->links_state = DL_DEV_DRIVER_BOUND;
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();
    kobject_uevent(&dev->kobj, KOBJ_BIND);
}

void device_unbind_cleanup(device *dev)
{
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    dev->links_state = DL_DEV_NO_DRIVER;
}

void device_remove(device *dev)
{
    if (dev->driver)
        device_remove_groups(dev, dev->driver->device_attr_groups);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (dev->driver && dev->driver->remove)
        dev->driver->remove(dev);
}

int call_driver_probe(device *dev, const device_driver *drv)
{
    int ret = 0;
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    switch (ret) {
    case 0:
        break;
    case -EPROBE_DEFER:
        pr_debug("Driver %s requests probe deferral\n", drv->name);
        break;
    case -ENODEV:
    case -ENXIO:
        pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
        break;
    default:
        pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
        break;
    }
    return ret;
}

int really_probe(device *dev, const device_driver *drv)
{
    if (defer_all_probes) {
        pr_debug("Driver %s force probe deferral\n", drv->name);
        return -EPROBE_DEFER;
    }
    pr_debug("bus: '%s': %s: probing driver %s with device %s\n", drv->bus->name, __func__, drv->name,
             dev_name(dev));
    if (!list_empty(&dev->devres_head)) {
        dev_crit(dev, "Resources present before probing\n");
        return -EBUSY;
    }
    dev->driver = const_cast<device_driver *>(drv);
    dev->links_state = DL_DEV_PROBING;
    int ret = 0;
    if (dev->bus->dma_configure) {
        ret = dev->bus->dma_configure(dev);
        if (ret)
            goto pinctrl_bind_failed;
    }
    ret = driver_sysfs_add(dev);
    if (ret) {
        pr_err("%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
        goto sysfs_failed;
    }
    ret = call_driver_probe(dev, drv);
    if (ret) {
        // A failed probe is handed up positive so the caller tries the
        // next driver.
        ret = -ret;
        goto probe_failed;
    }
    ret = device_add_groups(dev, drv->device_attr_groups);
    if (ret) {
        dev_err(dev, "device_add_groups() failed\n");
        device_remove(dev);
        goto probe_failed;
    }
    driver_bound(dev);
    pr_debug("bus: '%s': %s: bound device %s to driver %s\n", drv->bus->name, __func__, dev_name(dev),
             drv->name);
    return 0;

probe_failed:
    driver_sysfs_remove(dev);
sysfs_failed:
    if (dev->bus->dma_cleanup)
        dev->bus->dma_cleanup(dev);
pinctrl_bind_failed:
    device_unbind_cleanup(dev);
    return ret;
}

int __driver_probe_device(const device_driver *drv, device *dev)
{
    if (dev->core_part->dead || !device_is_registered(dev))
        return -ENODEV;
    if (dev->driver)
        return -EBUSY;
    if (!(atomic_read(&dev->probe_ready) & 1))
        return dev_err_probe(dev, -EPROBE_DEFER, "Device not ready to probe\n");
    dev->driver_matched = true;
    pr_debug("bus: '%s': %s: matched device %s with driver %s\n", drv->bus->name, __func__, dev_name(dev),
             drv->name);
    return really_probe(dev, drv);
}

int driver_probe_device(const device_driver *drv, device *dev)
{
    const int trigger_count = atomic_read(&deferred_trigger_count);
    atomic_inc(&probe_count);
    const int ret = __driver_probe_device(drv, dev);
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
        driver_deferred_probe_add(dev);
        if (trigger_count != atomic_read(&deferred_trigger_count) && !defer_all_probes)
            driver_deferred_probe_trigger();
    }
    atomic_dec(&probe_count);
    wake_up_all(probe_wq());
    return ret;
}

struct device_attach_data {
    device *dev;
};

int __device_attach_driver(device_driver *drv, void *_data)
{
    device *dev = static_cast<device_attach_data *>(_data)->dev;
    const int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        pr_debug("Device match requests probe deferral\n");
        dev->driver_matched = true;
        driver_deferred_probe_add(dev);
        return ret;
    }
    if (ret < 0) {
        pr_debug("Bus failed to match device: %d\n", ret);
        return ret;
    }
    const int probe = driver_probe_device(drv, dev);
    if (probe < 0)
        return probe;
    return probe == 0 ? 1 : 0;
}

int __device_attach(device *dev)
{
    device_lock(dev);
    int ret = 0;
    if (dev->core_part->dead) {
        device_unlock(dev);
        return 0;
    }
    if (dev->driver) {
        if (klist_node_attached(&dev->core_part->knode_driver)) {
            ret = 1;
        } else {
            ret = device_bind_driver(dev);
            if (ret == 0)
                ret = 1;
            else {
                dev->driver = nullptr;
                ret = 0;
            }
        }
    } else {
        device_attach_data data = {dev};
        ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    }
    device_unlock(dev);
    return ret;
}

void device_lock_for_probe(device *dev)
{
    if (dev->parent && dev->bus->parent_lock_needed)
        device_lock(dev->parent);
    device_lock(dev);
}

void device_unlock_for_probe(device *dev)
{
    device_unlock(dev);
    if (dev->parent && dev->bus->parent_lock_needed)
        device_unlock(dev->parent);
}

int __driver_attach(device *dev, void *data)
{
    auto *drv = static_cast<const device_driver *>(data);
    const int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        pr_debug("Device match requests probe deferral\n");
        dev->driver_matched = true;
        driver_deferred_probe_add(dev);
        return 0;
    }
    if (ret < 0) {
        pr_debug("Bus failed to match device: %d\n", ret);
        return 0;
    }
    device_lock_for_probe(dev);
    driver_probe_device(drv, dev);
    device_unlock_for_probe(dev);
    return 0;
}

} // namespace

int driver_sysfs_add(device *dev)
{
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret)
        return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret)
        sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

void driver_sysfs_remove(device *dev)
{
    device_driver *drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

int device_bind_driver(device *dev)
{
    const int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    return ret;
}

bool device_is_bound(device *dev)
{
    return dev->core_part && klist_node_attached(&dev->core_part->knode_driver);
}

int device_attach(device *dev) { return __device_attach(dev); }

void device_initial_probe(device *dev) { __device_attach(dev); }

int driver_attach(const device_driver *drv)
{
    return bus_for_each_dev(drv->bus, nullptr, const_cast<device_driver *>(drv), __driver_attach);
}

int device_driver_attach(const device_driver *drv, device *dev)
{
    device_lock_for_probe(dev);
    int ret = __driver_probe_device(drv, dev);
    device_unlock_for_probe(dev);
    if (ret > 0)
        ret = -ret;
    if (ret == -EPROBE_DEFER)
        return -EAGAIN;
    return ret;
}

void device_release_driver_internal(device *dev, const device_driver *drv, device *parent)
{
    if (parent && dev->bus->parent_lock_needed)
        device_lock(parent);
    device_lock(dev);
    if (dev->driver && (!drv || drv == dev->driver)) {
        dev->links_state = DL_DEV_UNBINDING;
        driver_sysfs_remove(dev);
        device_remove(dev);
        if (dev->bus && dev->bus->dma_cleanup)
            dev->bus->dma_cleanup(dev);
        device_driver *bound = dev->driver;
        device_unbind_cleanup(dev);
        if (klist_node_attached(&dev->core_part->knode_driver))
            klist_remove(&dev->core_part->knode_driver);
        (void)bound;
        kobject_uevent(&dev->kobj, KOBJ_UNBIND);
    }
    device_unlock(dev);
    if (parent && dev->bus->parent_lock_needed)
        device_unlock(parent);
}

void device_release_driver(device *dev) { device_release_driver_internal(dev, nullptr, nullptr); }

void device_driver_detach(device *dev) { device_release_driver_internal(dev, nullptr, dev->parent); }

// Devices are released in the reverse order of binding.
void driver_detach(const device_driver *drv)
{
    for (;;) {
        spin_lock(&drv->p->klist_devices.k_lock);
        if (list_empty(&drv->p->klist_devices.k_list)) {
            spin_unlock(&drv->p->klist_devices.k_lock);
            break;
        }
        klist_node *n = container_of(drv->p->klist_devices.k_list.prev, &klist_node::n_node);
        device *dev = dev_of_knode_driver(n);
        get_device(dev);
        spin_unlock(&drv->p->klist_devices.k_lock);
        device_release_driver_internal(dev, drv, dev->parent);
        put_device(dev);
    }
}

bool driver_allows_async_probing(const device_driver *drv) { return drv->probe_mode == PROBE_PREFER_ASYNCHRONOUS; }

void driver_deferred_probe_add(device *dev)
{
    if (!dev->driver_matched || !dev->core_part)
        return;
    mutex_guard g(&deferred_probe_mutex);
    if (list_empty(&dev->core_part->deferred_probe)) {
        pr_debug("Added to deferred list\n");
        list_add_tail(&dev->core_part->deferred_probe, &deferred_probe_pending_list);
    }
}

void driver_deferred_probe_del(device *dev)
{
    if (!dev->core_part)
        return;
    mutex_guard g(&deferred_probe_mutex);
    if (!list_empty(&dev->core_part->deferred_probe)) {
        pr_debug("Removed from deferred list\n");
        list_del_init(&dev->core_part->deferred_probe);
        kfree(dev->core_part->deferred_probe_reason);
        dev->core_part->deferred_probe_reason = nullptr;
    }
}

void driver_deferred_probe_trigger()
{
    if (!driver_deferred_probe_enable)
        return;
    {
        mutex_guard g(&deferred_probe_mutex);
        atomic_inc(&deferred_trigger_count);
        list_splice_init_tail(&deferred_probe_pending_list, &deferred_probe_active_list);
    }
    deferred_probe_schedule();
}

void deferred_probe_work_func() KOVRA_NO_TSA
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_core_part *p = list_first_entry(&deferred_probe_active_list, device_core_part, deferred_probe);
        list_del_init(&p->deferred_probe);
        device *dev = get_device(p->device);
        kfree(p->deferred_probe_reason);
        p->deferred_probe_reason = nullptr;
        mutex_unlock(&deferred_probe_mutex);
        devices_kset_move_last(dev);
        pr_debug("Retrying from deferred list\n");
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}

void wait_for_device_probe()
{
    deferred_probe_flush();
    wait_event(*probe_wq(), atomic_read(&probe_count) == 0);
}

void device_block_probing()
{
    defer_all_probes = true;
    wait_for_device_probe();
}

void device_unblock_probing()
{
    defer_all_probes = false;
    driver_deferred_probe_trigger();
}

// No time-out is armed yet: dependencies are waited for until initcalls
// are done, then given up.
int driver_deferred_probe_check_state(device *dev)
{
    if (!initcalls_done)
        return -EPROBE_DEFER;
    dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
    return -ETIMEDOUT;
}

void deferred_probe_extend_timeout() {}

extern "C" int deferred_probe_initcall()
{
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    deferred_probe_flush();
    initcalls_done = true;
    driver_deferred_probe_trigger();
    deferred_probe_flush();
    return 0;
}
late_initcall(deferred_probe_initcall);
