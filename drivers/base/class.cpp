// Device classes: /sys/class/<name>, their devices, interfaces and glue
// directories.
#include "base.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

kset *class_kset;

namespace {

subsys_state *class_state(kobject *kobj) { return container_of(to_kset(kobj), &subsys_state::subsys_dir); }

ssize_t class_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *cattr = container_of(attr, &class_attr::attr);
    return cattr->show ? cattr->show(class_state(kobj)->cls, cattr, buf) : -EIO;
}

ssize_t class_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *cattr = container_of(attr, &class_attr::attr);
    return cattr->store ? cattr->store(class_state(kobj)->cls, cattr, buf, count) : -EIO;
}

const sysfs_ops class_sysfs_ops = {.show = class_attr_show, .store = class_attr_store};

void class_release(kobject *kobj)
{
    subsys_state *cp = class_state(kobj);
    const class_ *cls = cp->cls;
    pr_debug("class '%s': release.\n", cls->name);
    cls->p = nullptr;
    if (cls->release_class)
        cls->release_class(cls);
    else
        pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
    kfree(cp);
}

const kobj_ns_type *class_child_ns_type(const kobject *kobj)
{
    return class_state(const_cast<kobject *>(kobj))->cls->namespace_type;
}

const kobj_type class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .child_namespace_type = class_child_ns_type,
};

void klist_class_get(klist_node *n) { get_device(dev_of_knode_class(n)); }
void klist_class_put(klist_node *n) { put_device(dev_of_knode_class(n)); }

void class_create_release(const class_ *cls)
{
    pr_debug("%s called for %s\n", __func__, cls->name);
    kfree(cls);
}

device *next_class_device(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? dev_of_knode_class(n) : nullptr;
}

} // namespace

kset *class_glue_dirs(const class_ *cls) { return &cls->p->glue_dirs; }

int __class_register(const class_ *cls, void *)
{
    pr_debug("device class '%s': registering\n", cls->name);
    auto *cp = static_cast<subsys_state *>(kzalloc(sizeof(subsys_state), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_get, klist_class_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    mutex_init(&cp->mutex);
    int error = kobject_set_name(&cp->subsys_dir.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }
    auto *mcls = const_cast<class_ *>(cls);
    if (!cls->devnum_dir)
        mcls->devnum_dir = sysfs_dev_char_kobj;
    cp->subsys_dir.kobj.kset = class_kset;
    cp->subsys_dir.kobj.ktype = &class_ktype;
    cp->cls = cls;
    cls->p = cp;
    error = kset_register(&cp->subsys_dir);
    if (error) {
        kfree_const(cp->subsys_dir.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }
    error = sysfs_create_groups(&cp->subsys_dir.kobj, cls->class_attr_groups);
    if (error) {
        kobject_del(&cp->subsys_dir.kobj);
        kobject_put(&cp->subsys_dir.kobj);
        return error;
    }
    return 0;
}

void class_unregister(const class_ *cls)
{
    if (!cls->p)
        return;
    pr_debug("device class '%s': unregistering\n", cls->name);
    sysfs_remove_groups(&cls->p->subsys_dir.kobj, cls->class_attr_groups);
    kset_unregister(&cls->p->subsys_dir);
}

class_ *__class_create(void *owner, const char *name, void *key)
{
    auto *cls = static_cast<class_ *>(kzalloc(sizeof(class_), GFP_KERNEL));
    if (!cls)
        return ERR_PTR<class_>(-ENOMEM);
    cls->name = name;
    cls->owner = owner;
    cls->release_class = class_create_release;
    const int retval = __class_register(cls, key);
    if (retval) {
        kfree(cls);
        return ERR_PTR<class_>(retval);
    }
    return cls;
}

void class_destroy(const class_ *cls)
{
    if (!cls || IS_ERR(cls))
        return;
    class_unregister(cls);
}

int class_create_file_ns(const class_ *cls, const class_attr *attr, const void *ns)
{
    if (!cls || !cls->p)
        return -EINVAL;
    return sysfs_create_file_ns(&cls->p->subsys_dir.kobj, &attr->attr, ns);
}

void class_remove_file_ns(const class_ *cls, const class_attr *attr, const void *ns)
{
    if (cls && cls->p)
        sysfs_remove_file_ns(&cls->p->subsys_dir.kobj, &attr->attr, ns);
}

void class_dev_iter_init(class_dev_iter *iter, const class_ *cls, device *start, const device_type *type)
{
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki,
                         start && start->core_part ? &start->core_part->knode_class : nullptr);
    iter->type = type;
}

device *class_dev_iter_next(class_dev_iter *iter)
{
    for (;;) {
        device *dev = next_class_device(&iter->ki);
        if (!dev || !iter->type || iter->type == dev->type)
            return dev;
    }
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(const class_ *cls, device *start, void *data, int (*fn)(device *, void *))
{
    if (!cls)
        return -EINVAL;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return -EINVAL;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    int error = 0;
    for (device *dev; !error && (dev = class_dev_iter_next(&iter));)
        error = fn(dev, data);
    class_dev_iter_exit(&iter);
    return error;
}

device *class_find_device(const class_ *cls, device *start, const void *data,
                          int (*match)(device *, const void *))
{
    if (!cls)
        return nullptr;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return nullptr;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    device *dev;
    while ((dev = class_dev_iter_next(&iter)))
        if (match(dev, data) && get_device(dev))
            break;
    class_dev_iter_exit(&iter);
    return dev;
}

int class_interface_register(class_interface *intf)
{
    if (!intf || !intf->cls)
        return -ENODEV;
    const class_ *parent = intf->cls;
    if (!parent->p)
        return -EINVAL;
    kset_get(&parent->p->subsys_dir);
    mutex_guard g(&parent->p->mutex);
    list_add_tail(&intf->node, &parent->p->interfaces);
    if (intf->add_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        for (device *dev; (dev = class_dev_iter_next(&iter));)
            intf->add_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    return 0;
}

void class_interface_unregister(class_interface *intf)
{
    const class_ *parent = intf ? intf->cls : nullptr;
    if (!parent || !parent->p)
        return;
    {
        mutex_guard g(&parent->p->mutex);
        list_del_init(&intf->node);
        if (intf->remove_dev) {
            class_dev_iter iter;
            class_dev_iter_init(&iter, parent, nullptr, nullptr);
            for (device *dev; (dev = class_dev_iter_next(&iter));)
                intf->remove_dev(dev, intf);
            class_dev_iter_exit(&iter);
        }
    }
    kset_put(&parent->p->subsys_dir);
}

int classes_init()
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    return class_kset ? 0 : -ENOMEM;
}
