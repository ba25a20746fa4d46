// Kobject directories, mount points and the "sysfs" file-system type.
#include "sysfs.h"

#include <kovra/bug.h>
#include <kovra/dump_stack.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs_context.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

kernfs_root *sysfs_root;
kernfs_node *sysfs_root_kn;
spinlock_t sysfs_symlink_target_lock = {};

void sysfs_warn_dup(kernfs_node *parent, const char *name)
{
    char *buf = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
    if (buf)
        kernfs_path(parent, buf, PATH_MAX);
    pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
    dump_stack();
    kfree(buf);
}

int sysfs_create_dir_ns(kobject *kobj, const void *ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobject_name(kobj));
        return static_cast<int>(PTR_ERR(kn));
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(kobject *kobj)
{
    kernfs_node *kn = kobj->sd;
    spin_lock(&sysfs_symlink_target_lock);
    kobj->sd = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns)
{
    return kernfs_rename_ns(kobj->sd, kobj->sd->parent, new_name, new_ns);
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns)
{
    kernfs_node *kn = kobj->sd;
    kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent_kobj, const char *name)
{
    kernfs_node *kn = kernfs_create_empty_dir(parent_kobj->sd, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent_kobj->sd, name);
        return static_cast<int>(PTR_ERR(kn));
    }
    return 0;
}

void sysfs_remove_mount_point(kobject *parent_kobj, const char *name)
{
    kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

void sysfs_enable_ns(kernfs_node *kn) { kernfs_enable_ns(kn); }

namespace {

void sysfs_fs_context_free(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(fc->fs_private);
    if (kfc && kfc->ns_tag)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
    kernfs_free_fs_context(fc);
    kfree(kfc);
    fc->fs_private = nullptr;
}

int sysfs_get_tree(fs_context *fc) { return kernfs_get_tree(fc); }

const fs_context_callbacks sysfs_fs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

int sysfs_init_fs_context(fs_context *fc)
{
    if (!(fc->sb_flags & SBF_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
        return -EPERM;
    auto *kfc = static_cast<kernfs_mount_ctx *>(kzalloc(sizeof(kernfs_mount_ctx), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->root = sysfs_root;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_fs_context_ops;
    fc->global = true;
    return 0;
}

void sysfs_kill_sb(super_block *sb)
{
    void *ns = const_cast<void *>(kernfs_super_ns(sb));
    kernfs_kill_sb(sb);
    if (ns)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_init_fs_context,
    .kill_sb = sysfs_kill_sb,
};

} // namespace

int sysfs_init()
{
    if (sysfs_root)
        return 0;
    spin_lock_init(&sysfs_symlink_target_lock);
    kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(root))
        return static_cast<int>(PTR_ERR(root));
    sysfs_root = root;
    sysfs_root_kn = kernfs_root_to_node(root);
    const int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(sysfs_root);
        sysfs_root = nullptr;
        sysfs_root_kn = nullptr;
        return err;
    }
    return 0;
}
