// The files every device may carry, the uevent content of devices, the
// attribute helpers and the probe-failure reports.
#include "base.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

namespace {

int dev_uevent_filter(const kobject *kobj)
{
    if (kobj->ktype != &device_kobj_type)
        return 0;
    const device *dev = kobj_to_dev(kobj);
    return dev->bus || dev->class_;
}

const char *dev_uevent_name(const kobject *kobj)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

int dev_uevent(const kobject *kobj, uevent_env_record *env)
{
    const device *dev = kobj_to_dev(kobj);
    int retval = 0;
    if (MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        umode_t mode = 0;
        kuid_t uid = 0;
        kgid_t gid = 0;
        const char *tmp;
        const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid)
                add_uevent_var(env, "DEVUID=%u", uid);
            if (gid)
                add_uevent_var(env, "DEVGID=%u", gid);
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    if (dev->bus && dev->bus->uevent) {
        retval = dev->bus->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    if (dev->class_ && dev->class_->device_uevent) {
        retval = dev->class_->device_uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    if (dev->type && dev->type->uevent) {
        retval = dev->type->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), __func__, retval);
    }
    return retval;
}

ssize_t uevent_show(device *dev, dev_attr *, char *buf)
{
    kobject *top_kobj = &dev->kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return 0;
    kset *k = top_kobj->kset;
    if (!k->uevent_ops || !k->uevent_ops->uevent)
        return 0;
    if (k->uevent_ops->filter && !k->uevent_ops->filter(&dev->kobj))
        return 0;
    auto *env = static_cast<uevent_env_record *>(kzalloc(sizeof(uevent_env_record), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    device_lock(dev);
    const int retval = k->uevent_ops->uevent(&dev->kobj, env);
    device_unlock(dev);
    ssize_t len = 0;
    if (!retval)
        for (int i = 0; i < env->envp_idx; i++)
            len += sysfs_emit_at(buf, static_cast<int>(len), "%s\n", env->envp[i]);
    kfree(env);
    return len;
}

ssize_t uevent_store(device *dev, dev_attr *, const char *buf, size_t count)
{
    const int rc = kobject_synth_uevent(&dev->kobj, buf, count);
    if (rc) {
        dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
        return rc;
    }
    return static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(uevent);

ssize_t online_show(device *dev, dev_attr *, char *buf)
{
    device_lock(dev);
    const bool val = !dev->offline;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

ssize_t online_store(device *dev, dev_attr *, const char *buf, size_t count)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0)
        return ret;
    lock_device_hotplug();
    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    return ret < 0 ? ret : static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(online);

ssize_t removable_show(device *dev, dev_attr *, char *buf)
{
    const char *loc;
    switch (dev->removable) {
    case DEVICE_REMOVABLE:
        loc = "removable";
        break;
    case DEVICE_FIXED:
        loc = "fixed";
        break;
    default:
        loc = "unknown";
    }
    return sysfs_emit(buf, "%s\n", loc);
}
DEVICE_ATTR_RO(removable);

ssize_t dev_show(device *dev, dev_attr *, char *buf)
{
    return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
DEVICE_ATTR_RO(dev);

bool device_supports_online(const device *dev)
{
    return dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_forbidden;
}

} // namespace

const kset_uevent_hooks device_uevent_ops = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

int device_create_uevent_file(device *dev) { return device_create_file(dev, &dev_attr_uevent); }
void device_remove_uevent_file(device *dev) { device_remove_file(dev, &dev_attr_uevent); }
int device_create_dev_file(device *dev) { return device_create_file(dev, &dev_attr_dev); }
void device_remove_dev_file(device *dev) { device_remove_file(dev, &dev_attr_dev); }

int device_add_attr_files(device *dev)
{
    const class_ *cls = dev->class_;
    const device_type *type = dev->type;
    int error;
    if (cls) {
        error = device_add_groups(dev, cls->device_attr_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_groups;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;
    if (device_supports_online(dev)) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_remove_dev_groups;
    }
    if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
        error = device_create_file(dev, &dev_attr_removable);
        if (error)
            goto err_remove_online;
    }
    return 0;
err_remove_online:
    device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->device_attr_groups);
    return error;
}

void device_remove_attr_files(device *dev)
{
    device_remove_file(dev, &dev_attr_removable);
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->device_attr_groups);
}

int device_create_file(device *dev, const dev_attr *attr)
{
    if (!dev)
        return 0;
    WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
         attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device *dev, const dev_attr *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(device *dev, const dev_attr *attr)
{
    return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(device *dev, const bin_attr *attr)
{
    return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, const bin_attr *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device *dev, const sysfs_attr_set **groups) { return sysfs_create_groups(&dev->kobj, groups); }
void device_remove_groups(device *dev, const sysfs_attr_set **groups) { sysfs_remove_groups(&dev->kobj, groups); }
int device_add_group(device *dev, const sysfs_attr_set *grp) { return sysfs_create_group(&dev->kobj, grp); }
void device_remove_group(device *dev, const sysfs_attr_set *grp) { sysfs_remove_group(&dev->kobj, grp); }

static void *ext_var(dev_attr *attr) { return container_of(attr, &dev_ext_attr::attr)->var; }

ssize_t device_show_ulong(device *, dev_attr *attr, char *buf)
{
    return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long *>(ext_var(attr)));
}

ssize_t device_store_ulong(device *, dev_attr *attr, const char *buf, size_t size)
{
    unsigned long new_val;
    const int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    *static_cast<unsigned long *>(ext_var(attr)) = new_val;
    return static_cast<ssize_t>(size);
}

ssize_t device_show_int(device *, dev_attr *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", *static_cast<int *>(ext_var(attr)));
}

ssize_t device_store_int(device *, dev_attr *attr, const char *buf, size_t size)
{
    long new_val;
    const int ret = kstrtol(buf, 0, &new_val);
    if (ret)
        return ret;
    if (new_val > INT_MAX || new_val < INT_MIN)
        return -EINVAL;
    *static_cast<int *>(ext_var(attr)) = static_cast<int>(new_val);
    return static_cast<ssize_t>(size);
}

ssize_t device_show_bool(device *, dev_attr *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", *static_cast<bool *>(ext_var(attr)));
}

ssize_t device_store_bool(device *, dev_attr *attr, const char *buf, size_t size)
{
    if (kstrtobool(buf, static_cast<bool *>(ext_var(attr))) < 0)
        return -EINVAL;
    return static_cast<ssize_t>(size);
}

const char *dev_driver_string(const device *dev)
{
    const device_driver *drv = READ_ONCE(dev->driver);
    if (drv)
        return drv->name;
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return "";
}

namespace {

// Keeps the reason a device's probe is waiting as "driver: text".
void device_set_deferred_probe_reason(const device *dev, const char *fmt, va_list args)
{
    if (!dev->core_part)
        return;
    char *text = kvasprintf(GFP_KERNEL, fmt, args);
    if (!text)
        return;
    char *reason = kasprintf(GFP_KERNEL, "%s: %s", dev_driver_string(dev), text);
    kfree(text);
    kfree(dev->core_part->deferred_probe_reason);
    dev->core_part->deferred_probe_reason = reason;
}

int report_probe_error(const device *dev, int err, const char *level, const char *fmt, va_list args)
{
    if (err == -EPROBE_DEFER) {
        device_set_deferred_probe_reason(dev, fmt, args);
        return err;
    }
    if (err == -ENOMEM)
        return err;
    char *text = kvasprintf(GFP_KERNEL, fmt, args);
    printk("%s%s %s: error %pe: %s", level, dev_driver_string(dev), dev_name(dev), ERR_PTR<void>(err),
           text ? text : "");
    kfree(text);
    return err;
}

} // namespace

int dev_err_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    report_probe_error(dev, err, KERN_ERR, fmt, args);
    va_end(args);
    return err;
}

int dev_warn_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    report_probe_error(dev, err, KERN_WARNING, fmt, args);
    va_end(args);
    return err;
}
