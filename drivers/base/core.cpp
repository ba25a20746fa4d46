// Device records: initialisation, naming and placement in /sys/devices,
// the device-number links, removal, release, root and class devices,
// children, online/offline and shutdown.
#include "base.h"

#include <kovra/kernfs.h>

#include <kovra/bug.h>
#include <kovra/cpu_device.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

kset *devices_kset;
kobject *dev_kobj;
kobject *sysfs_dev_char_kobj;
kobject *sysfs_dev_block_kobj;

namespace {

DEFINE_MUTEX(gdp_mutex);
DEFINE_MUTEX(device_hotplug_lock);
kobject *virtual_dir;
int sync_state_pause_count;

// Device kobject type.

void device_release(kobject *kobj)
{
    device *dev = kobj_to_dev(kobj);
    device_core_part *p = dev->core_part;
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->default_dev_release)
        dev->class_->default_dev_release(dev);
    else
        pr_err("Device '%s' does not have a release() function, it is broken and must be fixed. See "
               "Documentation/core-api/kobject.rst.\n",
               dev_name(dev));
    kfree(p);
}

ssize_t dev_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *dattr = container_of(attr, &dev_attr::attr);
    if (!dattr->show)
        return -EIO;
    const ssize_t ret = dattr->show(kobj_to_dev(kobj), dattr, buf);
    if (ret >= static_cast<ssize_t>(PAGE_SIZE))
        printk("dev_attr_show: %pS returned bad count\n", reinterpret_cast<const void *>(dattr->show));
    return ret;
}

ssize_t dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *dattr = container_of(attr, &dev_attr::attr);
    if (!dattr->store)
        return -EIO;
    return dattr->store(kobj_to_dev(kobj), dattr, buf, count);
}

const sysfs_ops dev_sysfs_ops = {.show = dev_attr_show, .store = dev_attr_store};

const void *device_namespace(const kobject *kobj)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->namespace_type && dev->class_->namespace_of)
        return dev->class_->namespace_of(dev);
    return nullptr;
}

void device_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ownership_of)
        dev->class_->ownership_of(dev, uid, gid);
}

// Children lists hold a reference on every child while it is listed.
void klist_children_get(klist_node *n) { get_device(dev_of_knode_parent(n)); }
void klist_children_put(klist_node *n) { put_device(dev_of_knode_parent(n)); }

int device_private_init(device *dev)
{
    auto *p = static_cast<device_core_part *>(kzalloc(sizeof(device_core_part), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    p->device = dev;
    klist_init(&p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&p->deferred_probe);
    dev->core_part = p;
    return 0;
}

// Glue directories.

void class_dir_release(kobject *kobj) { kfree(container_of(kobj, &class_dir::kobj)); }

const kobj_ns_type *class_dir_child_ns_type(const kobject *kobj)
{
    return container_of(const_cast<kobject *>(kobj), &class_dir::kobj)->cls->namespace_type;
}

const kobj_type class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_namespace_type = class_dir_child_ns_type,
};

kobject *class_dir_create_and_add(const class_ *cls, kobject *parent_kobj)
{
    auto *dir = static_cast<class_dir *>(kzalloc(sizeof(class_dir), GFP_KERNEL));
    if (!dir)
        return ERR_PTR<kobject>(-ENOMEM);
    dir->cls = cls;
    kobject_init(&dir->kobj, &class_dir_ktype);
    dir->kobj.kset = class_glue_dirs(cls);
    const int retval = kobject_add(&dir->kobj, parent_kobj, "%s", cls->name);
    if (retval < 0) {
        kobject_put(&dir->kobj);
        return ERR_PTR<kobject>(retval);
    }
    return &dir->kobj;
}

kobject *get_device_parent(device *dev, device *parent)
{
    if (dev->class_) {
        kobject *parent_kobj;
        if (!parent) {
            parent_kobj = virtual_device_parent(dev);
            if (!parent_kobj)
                return ERR_PTR<kobject>(-ENOMEM);
        } else if (parent->class_ && !dev->class_->namespace_type) {
            return &parent->kobj;
        } else {
            parent_kobj = &parent->kobj;
        }
        mutex_guard g(&gdp_mutex);
        kset *glue = class_glue_dirs(dev->class_);
        {
            mutex_guard lg(&glue->list_lock);
            for (kobject &k : list_entries(&glue->list, &kobject::entry)) {
                if (k.parent == parent_kobj)
                    return kobject_get(&k);
            }
        }
        return class_dir_create_and_add(dev->class_, parent_kobj);
    }
    if (parent)
        return &parent->kobj;
    if (dev->bus && dev->bus->bus_root)
        return &dev->bus->bus_root->kobj;
    return nullptr;
}

bool live_in_glue_dir(kobject *kobj, device *dev)
{
    return kobj && dev->class_ && kobj->kset == class_glue_dirs(dev->class_);
}

kobject *get_glue_dir(device *dev) { return dev->kobj.parent; }

void cleanup_glue_dir(device *dev, kobject *glue_dir)
{
    if (!live_in_glue_dir(glue_dir, dev))
        return;
    mutex_guard g(&gdp_mutex);
    const bool empty = !glue_dir->sd || RB_EMPTY_ROOT(&glue_dir->sd->dir.children);
    if (empty && refcount_read(&glue_dir->refcount) == 1)
        kobject_del(glue_dir);
    kobject_put(glue_dir);
}

int device_add_class_symlinks(device *dev)
{
    if (!dev->class_)
        return 0;
    kobject *cls_kobj = &dev->class_->p->subsys_dir.kobj;
    int error = sysfs_create_link(&dev->kobj, cls_kobj, "subsystem");
    if (error)
        goto out_devnode;
    if (dev->parent) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    error = sysfs_create_link(cls_kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;
out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
out_devnode:
    return error;
}

void device_remove_class_symlinks(device *dev)
{
    if (!dev->class_)
        return;
    if (dev->parent)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_delete_link(&dev->class_->p->subsys_dir.kobj, &dev->kobj, dev_name(dev));
}

kobject *device_to_dev_kobj(device *dev)
{
    if (dev->class_)
        return dev->class_->devnum_dir;
    return sysfs_dev_char_kobj;
}

void format_dev_t(char *buf, dev_t devt) { snprintf(buf, 16, "%u:%u", MAJOR(devt), MINOR(devt)); }

int device_create_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return 0;
    char devt_str[16];
    format_dev_t(devt_str, dev->devt);
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return;
    char devt_str[16];
    format_dev_t(devt_str, dev->devt);
    sysfs_remove_link(kobj, devt_str);
}

} // namespace

void device_links_supplier_sync_state_pause() { sync_state_pause_count++; }
void device_links_supplier_sync_state_resume()
{
    if (sync_state_pause_count)
        sync_state_pause_count--;
}

const kobj_type device_kobj_type = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
    .get_ownership = device_get_ownership,
};

kobject *virtual_device_parent(device *)
{
    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

void device_initialize(device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_kobj_type);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    set_dev_node(dev, -1);
    INIT_LIST_HEAD(&dev->links_consumers);
    INIT_LIST_HEAD(&dev->links_suppliers);
    INIT_LIST_HEAD(&dev->links_defer_sync);
    dev->links_state = DL_DEV_NO_DRIVER;
}

const char *dev_name(const device *dev)
{
    if (dev->initial_name)
        return dev->initial_name;
    return kobject_name(&dev->kobj);
}

int dev_set_name(device *dev, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    const int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

bool kill_device(device *dev)
{
    if (dev->core_part->dead)
        return false;
    dev->core_part->dead = true;
    return true;
}

int device_add(device *dev)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error;
    device *parent;
    kobject *kobj;
    if (!dev->core_part) {
        error = device_private_init(dev);
        if (error) {
            put_device(dev);
            return error;
        }
    }
    if (dev->initial_name) {
        error = dev_set_name(dev, "%s", dev->initial_name);
        dev->initial_name = nullptr;
        if (error)
            goto name_error;
    }
    if (!kobject_name(&dev->kobj) && dev->bus && dev->bus->dev_name_prefix) {
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name_prefix, dev->id);
        if (error)
            goto name_error;
    }
    if (!kobject_name(&dev->kobj)) {
        error = -EINVAL;
        goto name_error;
    }
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (IS_ERR(kobj)) {
        error = static_cast<int>(PTR_ERR(kobj));
        goto parent_error;
    }
    if (kobj)
        dev->kobj.parent = kobj;
    if (parent && dev_to_node(dev) == -1)
        set_dev_node(dev, dev_to_node(parent));

    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) {
        cleanup_glue_dir(dev, get_glue_dir(dev));
        goto parent_error;
    }
    error = device_create_uevent_file(dev);
    if (error)
        goto attr_error;
    error = device_add_class_symlinks(dev);
    if (error)
        goto symlink_error;
    error = device_add_attr_files(dev);
    if (error)
        goto attrs_error;
    error = bus_add_device(dev);
    if (error)
        goto bus_error;
    if (MAJOR(dev->devt)) {
        error = device_create_dev_file(dev);
        if (error)
            goto devt_attr_error;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto sysentry_error;
    }
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    device_lock(dev);
    atomic_fetch_or(1, &dev->probe_ready);
    device_unlock(dev);
    bus_probe_device(dev);
    if (parent)
        klist_add_tail(&dev->core_part->knode_parent, &parent->core_part->klist_children);
    if (dev->class_) {
        subsys_state *sp = dev->class_->p;
        mutex_guard g(&sp->mutex);
        klist_add_tail(&dev->core_part->knode_class, &sp->klist_devices);
        for (class_interface &intf : list_entries(&sp->interfaces, &class_interface::node))
            if (intf.add_dev)
                intf.add_dev(dev, &intf);
    }
    put_device(dev);
    return 0;

sysentry_error:
    device_remove_dev_file(dev);
devt_attr_error:
    dev->driver = nullptr;
    bus_remove_device(dev);
bus_error:
    device_remove_attr_files(dev);
attrs_error:
    device_remove_class_symlinks(dev);
symlink_error:
    device_remove_uevent_file(dev);
attr_error:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    {
        kobject *glue_dir = get_glue_dir(dev);
        kobject_del(&dev->kobj);
        cleanup_glue_dir(dev, glue_dir);
    }
parent_error:
    put_device(parent);
name_error:
    kfree(dev->core_part);
    dev->core_part = nullptr;
    put_device(dev);
    return error;
}

int device_register(device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

void device_del(device *dev)
{
    device *parent = dev->parent;
    device_lock(dev);
    kill_device(dev);
    device_unlock(dev);
    if (parent)
        klist_del(&dev->core_part->knode_parent);
    if (MAJOR(dev->devt)) {
        device_remove_sys_dev_entry(dev);
        device_remove_dev_file(dev);
    }
    if (dev->class_) {
        device_remove_class_symlinks(dev);
        subsys_state *sp = dev->class_->p;
        mutex_guard g(&sp->mutex);
        for (class_interface &intf : list_entries(&sp->interfaces, &class_interface::node))
            if (intf.remove_dev)
                intf.remove_dev(dev, &intf);
        klist_del(&dev->core_part->knode_class);
    }
    device_remove_uevent_file(dev);
    device_remove_attr_files(dev);
    bus_remove_device(dev);
    driver_deferred_probe_del(dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject *glue_dir = get_glue_dir(dev);
    kobject_del(&dev->kobj);
    cleanup_glue_dir(dev, glue_dir);
    put_device(parent);
}

void device_unregister(device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    device_del(dev);
    put_device(dev);
}

int device_rename(device *dev, const char *new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error = 0;
    if (dev->class_) {
        kobject *cls_kobj = &dev->class_->p->subsys_dir.kobj;
        error = sysfs_rename_link_ns(cls_kobj, &dev->kobj, dev_name(dev), new_name, kobject_namespace(&dev->kobj));
    }
    if (!error)
        error = kobject_rename(&dev->kobj, new_name);
    put_device(dev);
    return error;
}

namespace {

struct root_device {
    device dev;
    void *owner;
};

void root_device_release(device *dev) { kfree(container_of(dev, &root_device::dev)); }

void device_create_release(device *dev) { kfree(dev); }

// A device of the class, or of none, named and added.
device *create_device_vargs(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                            const sysfs_attr_set **groups, const char *fmt, va_list args)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        put_device(dev);
        return ERR_PTR<device>(retval);
    }
    return dev;
}

device *device_create_groups_vargs(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                   const sysfs_attr_set **groups, const char *fmt, va_list args)
{
    if (!cls || IS_ERR(cls))
        return ERR_PTR<device>(-ENODEV);
    return create_device_vargs(cls, parent, devt, drvdata, groups, fmt, args);
}

} // namespace

device *__root_device_register(const char *name, void *owner)
{
    auto *root = static_cast<root_device *>(kzalloc(sizeof(root_device), GFP_KERNEL));
    if (!root)
        return ERR_PTR<device>(-ENOMEM);
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return ERR_PTR<device>(err);
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return ERR_PTR<device>(err);
    }
    root->owner = owner;
    return &root->dev;
}

void root_device_unregister(device *dev) { device_unregister(dev); }

device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
    va_end(vargs);
    return dev;
}

device *device_create_with_groups(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                  const sysfs_attr_set **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

device *cpu_device_create(device *parent, void *drvdata, const sysfs_attr_set **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = create_device_vargs(nullptr, parent, 0, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(const class_ *cls, dev_t devt)
{
    device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    if (!parent || !parent->core_part)
        return 0;
    klist_iter i;
    klist_iter_init(&parent->core_part->klist_children, &i);
    int error = 0;
    for (klist_node *n; !error && (n = klist_next(&i));)
        error = fn(dev_of_knode_parent(n), data);
    klist_iter_exit(&i);
    return error;
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    if (!parent || !parent->core_part)
        return 0;
    klist_iter i;
    klist_iter_init(&parent->core_part->klist_children, &i);
    int error = 0;
    for (klist_node *n; !error && (n = klist_prev(&i));)
        error = fn(dev_of_knode_parent(n), data);
    klist_iter_exit(&i);
    return error;
}

device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data))
{
    if (!parent || !parent->core_part)
        return nullptr;
    klist_iter i;
    klist_iter_init(&parent->core_part->klist_children, &i);
    device *child = nullptr;
    for (klist_node *n; (n = klist_next(&i));) {
        device *d = dev_of_knode_parent(n);
        if (match(d, data) && get_device(d)) {
            child = d;
            break;
        }
    }
    klist_iter_exit(&i);
    return child;
}

namespace {
int match_child_name(device *dev, void *name) { return device_match_name(dev, name); }
int match_any_child(device *, void *) { return 1; }
} // namespace

device *device_find_child_by_name(device *parent, const char *name)
{
    return device_find_child(parent, const_cast<char *>(name), match_child_name);
}

device *device_find_any_child(device *parent) { return device_find_child(parent, nullptr, match_any_child); }

int device_match_name(device *dev, const void *name)
{
    return strcmp(dev_name(dev), static_cast<const char *>(name)) == 0;
}
int device_match_of_node(device *dev, const void *np) { return dev->of_node == np; }
int device_match_fwnode(device *dev, const void *fwnode) { return dev->fwnode == fwnode; }
int device_match_devt(device *dev, const void *pdevt) { return dev->devt == *static_cast<const dev_t *>(pdevt); }
int device_match_any(device *, const void *) { return 1; }

const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
    *tmp = nullptr;
    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->class_ && dev->class_->devnode_name) {
        *tmp = dev->class_->devnode_name(dev, mode);
        if (*tmp)
            return *tmp;
    }
    const char *name = dev_name(dev);
    if (!strchr(name, '!'))
        return name;
    char *s = kstrdup(name, GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c = s; (c = strchr(c, '!'));)
        *c = '/';
    *tmp = s;
    return s;
}

void device_set_node(device *dev, fwnode_handle *fwnode)
{
    dev->fwnode = fwnode;
    dev->of_node = to_of_node(fwnode);
}

void lock_device_hotplug() KOVRA_NO_TSA { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug() KOVRA_NO_TSA { mutex_unlock(&device_hotplug_lock); }

namespace {

bool device_supports_offline(const device *dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

int device_check_offline(device *dev, void *)
{
    const int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

} // namespace

int device_offline(device *dev)
{
    if (dev->offline_forbidden)
        return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_online(device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

void devices_kset_move_last(device *dev)
{
    if (!devices_kset)
        return;
    pr_debug("devices_kset: Moving %s to end of list\n", dev_name(dev));
    mutex_guard g(&devices_kset->list_lock);
    list_del_init(&dev->kobj.entry);
    list_add_tail(&dev->kobj.entry, &devices_kset->list);
}

// Children and consumers sit behind their parents and suppliers in the
// global list, so walking it backwards shuts them down first.
void device_shutdown()
{
    wait_for_device_probe();
    device_block_probing();
    mutex_lock(&devices_kset->list_lock);
    while (!list_empty(&devices_kset->list)) {
        device *dev = kobj_to_dev(list_entry(devices_kset->list.prev, kobject, entry));
        device *parent = get_device(dev->parent);
        get_device(dev);
        list_del_init(&dev->kobj.entry);
        mutex_unlock(&devices_kset->list_lock);
        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->class_ && dev->class_->shutdown_pre)
            dev->class_->shutdown_pre(dev);
        if (dev->bus && dev->bus->shutdown)
            dev->bus->shutdown(dev);
        else if (dev->driver && dev->driver->shutdown)
            dev->driver->shutdown(dev);
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        mutex_lock(&devices_kset->list_lock);
    }
    mutex_unlock(&devices_kset->list_lock);
}

int devices_init()
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    return 0;
char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
    sysfs_dev_block_kobj = nullptr;
block_kobj_err:
    kobject_put(dev_kobj);
    dev_kobj = nullptr;
dev_kobj_err:
    kset_unregister(devices_kset);
    devices_kset = nullptr;
    return -ENOMEM;
}
