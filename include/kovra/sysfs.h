// The sysfs calls that kobjects make for their directories.
#pragma once

#include <kovra/types.h>

struct kobject;
struct kernfs_node;

struct attribute {
    const char *name;
    u16 mode;
};

struct attribute_group;

// Formatting, reading and writing of attribute files.
struct sysfs_ops {
    ssize_t (*show)(kobject *, attribute *, char *);
    ssize_t (*store)(kobject *, attribute *, const char *, size_t);
};

int sysfs_create_dir_ns(kobject *kobj, const void *ns);
void sysfs_remove_dir(kobject *kobj);
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_groups(kobject *kobj, const attribute_group **groups);
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups);

kernfs_node *kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
// Mark a directory whose children are filtered by namespace tag.
void sysfs_enable_ns(kernfs_node *kn);
