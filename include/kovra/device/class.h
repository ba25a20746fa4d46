// Device classes: devices grouped by what they do rather than how they are
// attached, listed under /sys/class/<name>.
#pragma once

#include <kovra/device.h>

struct class_ {
    const char *name;
    void *owner;
    const sysfs_attr_set **class_attr_groups;
    const sysfs_attr_set **device_attr_groups;
    kobject *devnum_dir;
    int (*device_uevent)(const device *dev, uevent_env_record *env);
    char *(*devnode_name)(const device *dev, umode_t *mode);
    void (*release_class)(const class_ *cls);
    void (*default_dev_release)(device *dev);
    int (*shutdown_pre)(device *dev);
    const kobj_ns_type *namespace_type;
    const void *(*namespace_of)(const device *dev);
    void (*ownership_of)(const device *dev, kuid_t *uid, kgid_t *gid);
    const dev_pm_ops *pm;
    mutable subsys_state *p;
};

struct class_attr {
    attribute attr;
    ssize_t (*show)(const class_ *cls, const class_attr *attr, char *buf);
    ssize_t (*store)(const class_ *cls, const class_attr *attr, const char *buf, size_t count);
};

struct class_interface {
    list_head node;
    const class_ *cls;
    int (*add_dev)(device *dev, class_interface *intf);
    void (*remove_dev)(device *dev, class_interface *intf);
};

struct class_dev_iter {
    klist_iter ki;
    const device_type *type;
};

int __class_register(const class_ *cls, void *key);
static inline int class_register(const class_ *cls) { return __class_register(cls, nullptr); }
void class_unregister(const class_ *cls);
class_ *__class_create(void *owner, const char *name, void *key);
static inline class_ *class_create(const char *name) { return __class_create(nullptr, name, nullptr); }
void class_destroy(const class_ *cls);
int class_create_file_ns(const class_ *cls, const class_attr *attr, const void *ns);
void class_remove_file_ns(const class_ *cls, const class_attr *attr, const void *ns);
void class_dev_iter_init(class_dev_iter *iter, const class_ *cls, device *start, const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(const class_ *cls, device *start, void *data, int (*fn)(device *dev, void *data));
device *class_find_device(const class_ *cls, device *start, const void *data,
                          int (*match)(device *dev, const void *data));
int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);
kset *class_glue_dirs(const class_ *cls);
