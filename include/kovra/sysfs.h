// Sysfs: kobjects as directories of a kernfs tree, their attributes as small
// text files, binary attributes as raw files, and links between kobjects.
#pragma once

#include <kovra/compiler.h>
#include <kovra/types.h>

typedef unsigned short umode_t;
typedef u32 kuid_t;
typedef u32 kgid_t;

struct kobject;
struct kernfs_node;
struct file;
struct vm_area_struct;
struct address_space;

// Reads and writes of an attribute whose mode has this bit go through one
// page allocated at open.
#define SYSFS_PREALLOC 010000

#define SYSFS_MAGIC 0x62656572

struct attribute {
    const char *name;
    u16 mode;
};

struct bin_attr {
    attribute attr;
    size_t size;
    void *private_;
    address_space *(*f_mapping)();
    ssize_t (*read)(file *, kobject *, bin_attr *, char *, loff_t, size_t);
    ssize_t (*write)(file *, kobject *, bin_attr *, char *, loff_t, size_t);
    int (*mmap)(file *, kobject *, bin_attr *, vm_area_struct *);
};

// Formatting, reading and writing of attribute files.
struct sysfs_ops {
    ssize_t (*show)(kobject *, attribute *, char *);
    ssize_t (*store)(kobject *, attribute *, const char *, size_t);
};

// A set of attributes, optionally in a subdirectory of its own, with
// callbacks that decide which of them show and with what mode.
struct sysfs_attr_set {
    const char *name;
    umode_t (*is_visible)(kobject *, attribute *, int);
    umode_t (*is_bin_visible)(kobject *, bin_attr *, int);
    attribute **attrs;
    bin_attr **bin_attrs;
};
using attribute_group = sysfs_attr_set;

extern kernfs_node *sysfs_root_kn;

int sysfs_init();

int sysfs_create_dir_ns(kobject *kobj, const void *ns);
void sysfs_remove_dir(kobject *kobj);
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_mount_point(kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(kobject *parent_kobj, const char *name);

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
static inline int sysfs_create_file(kobject *kobj, const attribute *attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}
int sysfs_create_files(kobject *kobj, const attribute *const *attr);
int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode);
kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr);
void sysfs_unbreak_active_protection(kernfs_node *kn);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
static inline void sysfs_remove_file(kobject *kobj, const attribute *attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
void sysfs_remove_files(kobject *kobj, const attribute *const *attr);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);
int sysfs_create_bin_file(kobject *kobj, const bin_attr *attr);
void sysfs_remove_bin_file(kobject *kobj, const bin_attr *attr);
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);

int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_delete_link(kobject *dir, kobject *targ, const char *name);
int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns);
int compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name,
                                         const char *symlink_name);

int sysfs_create_group(kobject *kobj, const sysfs_attr_set *grp);
int sysfs_create_groups(kobject *kobj, const sysfs_attr_set **groups);
int sysfs_update_groups(kobject *kobj, const sysfs_attr_set **groups);
int sysfs_update_group(kobject *kobj, const sysfs_attr_set *grp);
void sysfs_remove_group(kobject *kobj, const sysfs_attr_set *grp);
void sysfs_remove_groups(kobject *kobj, const sysfs_attr_set **groups);
int sysfs_merge_group(kobject *kobj, const sysfs_attr_set *grp);
void sysfs_unmerge_group(kobject *kobj, const sysfs_attr_set *grp);
int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name);
void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name);

int sysfs_change_owner(kobject *kobj, kuid_t uid, kgid_t gid);
int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t uid, kgid_t gid);
int sysfs_link_change_owner(kobject *kobj, kobject *targ, const char *name, kuid_t uid, kgid_t gid);
int sysfs_group_change_owner(kobject *kobj, const sysfs_attr_set *groups, kuid_t uid, kgid_t gid);
int sysfs_groups_change_owner(kobject *kobj, const sysfs_attr_set **groups, kuid_t uid, kgid_t gid);

__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);

kernfs_node *kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
// Mark a directory whose children are filtered by namespace tag.
void sysfs_enable_ns(kernfs_node *kn);
