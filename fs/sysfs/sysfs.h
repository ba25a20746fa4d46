// What the parts of sysfs share among themselves.
#pragma once

#include <kovra/kernfs.h>
#include <kovra/kobject.h>
#include <kovra/sysfs.h>

extern kernfs_root *sysfs_root;
extern spinlock_t sysfs_symlink_target_lock;

int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, umode_t amode, kuid_t uid, kgid_t gid,
                           const void *ns);
int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const bin_attr *battr, umode_t amode, kuid_t uid,
                               kgid_t gid, const void *ns);
int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name);
void sysfs_warn_dup(kernfs_node *parent, const char *name);
