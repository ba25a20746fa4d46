// Links between kobject directories.
#include "sysfs.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>

namespace {

int sysfs_do_create_link_sd(kernfs_node *parent, kobject *target_kobj, const char *name, bool warn)
{
    if (WARN_ON(!name || !parent))
        return -EINVAL;
    kernfs_node *target = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    if (target_kobj->sd) {
        target = target_kobj->sd;
        kernfs_get(target);
    }
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;
    kernfs_node *kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return static_cast<int>(PTR_ERR(kn));
}

int sysfs_do_create_link(kobject *kobj, kobject *target, const char *name, bool warn)
{
    kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

} // namespace

int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name)
{
    return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name)
{
    const void *ns = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    if (targ->sd && kobj->sd && kernfs_ns_enabled(kobj->sd))
        ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
    kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (parent)
        kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(kobject *kobj, kobject *targ, const char *old, const char *new_name, const void *new_ns)
{
    kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    const void *old_ns = nullptr;
    if (kernfs_ns_enabled(parent))
        old_ns = targ->sd->ns;
    kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn)
        return -ENOENT;
    int result = -EINVAL;
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
        result = kernfs_rename_ns(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return result;
}

int compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name,
                                         const char *symlink_name)
{
    kernfs_node *target = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    if (target_kobj->sd) {
        target = target_kobj->sd;
        kernfs_get(target);
    }
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;
    kernfs_node *entry = kernfs_find_and_get(target, target_name);
    kernfs_put(target);
    if (!entry)
        return -ENOENT;
    if (!symlink_name)
        symlink_name = target_name;
    kernfs_node *link = kernfs_create_link(kobj->sd, symlink_name, entry);
    if (PTR_ERR(link) == -EEXIST)
        sysfs_warn_dup(kobj->sd, symlink_name);
    kernfs_put(entry);
    return IS_ERR(link) ? static_cast<int>(PTR_ERR(link)) : 0;
}
