// Attribute sets: files straight in a kobject's directory or in a named
// subdirectory, each shown only when the set's visibility callback agrees.
#include "sysfs.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/printk.h>

namespace {

void remove_files(kernfs_node *parent, const sysfs_attr_set *grp)
{
    if (grp->attrs)
        for (attribute *const *attr = grp->attrs; *attr; attr++)
            kernfs_remove_by_name(parent, (*attr)->name);
    if (grp->bin_attrs)
        for (bin_attr *const *battr = grp->bin_attrs; *battr; battr++)
            kernfs_remove_by_name(parent, (*battr)->attr.name);
}

umode_t checked_mode(const char *name, umode_t mode)
{
    WARN(mode & ~(SYSFS_PREALLOC | 0664), "Attribute %s: Invalid permissions 0%o\n", name, mode);
    return mode & (SYSFS_PREALLOC | 0664);
}

int create_files(kernfs_node *parent, kobject *kobj, kuid_t uid, kgid_t gid, const sysfs_attr_set *grp,
                 bool update)
{
    int error = 0;
    if (grp->attrs) {
        int i = 0;
        for (attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
            umode_t mode = (*attr)->mode;
            if (update)
                kernfs_remove_by_name(parent, (*attr)->name);
            if (grp->is_visible) {
                mode = grp->is_visible(kobj, *attr, i);
                if (!mode)
                    continue;
            }
            error = sysfs_add_file_mode_ns(parent, *attr, checked_mode((*attr)->name, mode), uid, gid, nullptr);
        }
        if (error) {
            remove_files(parent, grp);
            return error;
        }
    }
    if (grp->bin_attrs) {
        int i = 0;
        for (bin_attr *const *battr = grp->bin_attrs; *battr && !error; i++, battr++) {
            umode_t mode = (*battr)->attr.mode;
            if (update)
                kernfs_remove_by_name(parent, (*battr)->attr.name);
            if (grp->is_bin_visible) {
                mode = grp->is_bin_visible(kobj, *battr, i);
                if (!mode)
                    continue;
            }
            error = sysfs_add_bin_file_mode_ns(parent, *battr, checked_mode((*battr)->attr.name, mode), uid, gid,
                                               nullptr);
        }
        if (error)
            remove_files(parent, grp);
    }
    return error;
}

int internal_create_group(kobject *kobj, bool update, const sysfs_attr_set *grp)
{
    if (WARN_ON(!kobj || (!update && !kobj->sd)))
        return -EINVAL;
    if (!kobj->sd)
        return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
             grp->name ? grp->name : "");
        return -EINVAL;
    }
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    kernfs_node *kn;
    if (grp->name) {
        if (update) {
            kn = kernfs_find_and_get(kobj->sd, grp->name);
            if (!kn) {
                pr_warn("Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj), grp->name);
                return -EINVAL;
            }
        } else {
            kn = kernfs_create_dir_ns(kobj->sd, grp->name, 0755, uid, gid, kobj, nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST)
                    sysfs_warn_dup(kobj->sd, grp->name);
                return static_cast<int>(PTR_ERR(kn));
            }
        }
    } else {
        kn = kobj->sd;
    }
    kernfs_get(kn);
    const int error = create_files(kn, kobj, uid, gid, grp, update);
    if (error && grp->name && !update)
        kernfs_remove(kn);
    kernfs_put(kn);
    if (grp->name && update)
        kernfs_put(kn);
    return error;
}

kernfs_node *group_dir(kobject *kobj, const char *name)
{
    return name ? kernfs_find_and_get(kobj->sd, name) : kernfs_get(kobj->sd);
}

} // namespace

int sysfs_create_group(kobject *kobj, const sysfs_attr_set *grp) { return internal_create_group(kobj, false, grp); }

int sysfs_update_group(kobject *kobj, const sysfs_attr_set *grp) { return internal_create_group(kobj, true, grp); }

static int internal_create_groups(kobject *kobj, bool update, const sysfs_attr_set **groups)
{
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        const int error = internal_create_group(kobj, update, groups[i]);
        if (error) {
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return error;
        }
    }
    return 0;
}

int sysfs_create_groups(kobject *kobj, const sysfs_attr_set **groups)
{
    return internal_create_groups(kobj, false, groups);
}

int sysfs_update_groups(kobject *kobj, const sysfs_attr_set **groups)
{
    return internal_create_groups(kobj, true, groups);
}

void sysfs_remove_group(kobject *kobj, const sysfs_attr_set *grp)
{
    kernfs_node *parent = kobj->sd;
    if (!parent)
        return;
    kernfs_node *kn = group_dir(kobj, grp->name);
    if (!kn) {
        WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
        return;
    }
    remove_files(kn, grp);
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const sysfs_attr_set **groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(kobject *kobj, const sysfs_attr_set *grp)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int error = 0;
    attribute *const *attr;
    for (attr = grp->attrs; *attr && !error; attr++)
        error = sysfs_add_file_mode_ns(parent, *attr, (*attr)->mode, uid, gid, nullptr);
    if (error) {
        while (--attr >= grp->attrs)
            kernfs_remove_by_name(parent, (*attr)->name);
    }
    kernfs_put(parent);
    return error;
}

void sysfs_unmerge_group(kobject *kobj, const sysfs_attr_set *grp)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return;
    for (attribute *const *attr = grp->attrs; *attr; attr++)
        kernfs_remove_by_name(parent, (*attr)->name);
    kernfs_put(parent);
}

int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (!parent)
        return -ENOENT;
    const int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (parent) {
        kernfs_remove_by_name(parent, link_name);
        kernfs_put(parent);
    }
}

int sysfs_group_change_owner(kobject *kobj, const sysfs_attr_set *grp, kuid_t uid, kgid_t gid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    kernfs_node *dir = group_dir(kobj, grp->name);
    if (!dir)
        return -ENOENT;
    int error = kernfs_setattr_ids(dir, uid, gid);
    for (attribute *const *attr = grp->attrs; !error && attr && *attr; attr++) {
        kernfs_node *kn = kernfs_find_and_get(dir, (*attr)->name);
        error = kn ? kernfs_setattr_ids(kn, uid, gid) : -ENOENT;
        kernfs_put(kn);
    }
    for (bin_attr *const *battr = grp->bin_attrs; !error && battr && *battr; battr++) {
        kernfs_node *kn = kernfs_find_and_get(dir, (*battr)->attr.name);
        error = kn ? kernfs_setattr_ids(kn, uid, gid) : -ENOENT;
        kernfs_put(kn);
    }
    kernfs_put(dir);
    return error;
}

int sysfs_groups_change_owner(kobject *kobj, const sysfs_attr_set **groups, kuid_t uid, kgid_t gid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        const int error = sysfs_group_change_owner(kobj, groups[i], uid, gid);
        if (error)
            return error;
    }
    return 0;
}
