// Mounting a kernfs hierarchy: one super block per root and namespace tag.
#include "kernfs-internal.h"

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs_context.h>
#include <kovra/printk.h>

namespace {

const super_block_ops kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
};

int kernfs_test_super(super_block *sb, fs_context *fc)
{
    kernfs_sb_info *sb_info = kernfs_info(sb);
    auto *info = static_cast<kernfs_sb_info *>(fc->s_fs_info);
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(super_block *sb, fs_context *fc)
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(fc->fs_private);
    kfc->ns_tag = nullptr;
    return set_anon_super_fc(sb, fc);
}

int kernfs_fill_super(super_block *sb, kernfs_mount_ctx *kfc)
{
    kernfs_sb_info *info = kernfs_info(sb);
    info->sb = sb;
    sb->s_flags |= SBF_NOEXEC | SBF_NODEV;
    sb->s_blocksize = PATH_MAX;
    sb->s_blocksize_bits = 12;
    sb->s_magic = kfc->magic;
    sb->s_op = &kernfs_sops;
    sb->s_time_gran = 1;
    kernfs_lock(info->root);
    inode *root_inode = kernfs_get_inode(sb, info->root->kn);
    kernfs_unlock(info->root);
    if (!root_inode) {
        pr_debug("kernfs: could not get root inode\n");
        return -ENOMEM;
    }
    dentry *root = d_make_root(root_inode);
    if (!root) {
        pr_debug("%s: could not get root dentry!\n", __func__);
        return -ENOMEM;
    }
    sb->s_root = root;
    sb->s_d_op = &kernfs_dops;
    return 0;
}

} // namespace

int kernfs_get_tree(fs_context *fc) KOVRA_NO_TSA
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(fc->fs_private);
    auto *info = static_cast<kernfs_sb_info *>(kzalloc(sizeof(kernfs_sb_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->root = kfc->root;
    info->ns = kfc->ns_tag;
    INIT_LIST_HEAD(&info->node);
    fc->s_fs_info = info;
    super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
    if (IS_ERR(sb))
        return PTR_ERR(sb);
    if (!sb->s_root) {
        kfc->new_sb_created = true;
        const int error = kernfs_fill_super(sb, kfc);
        if (error) {
            deactivate_locked_super(sb);
            return error;
        }
        sb->s_flags |= SBF_ACTIVE;
        kernfs_lock(info->root);
        list_add(&info->node, &info->root->supers);
        kernfs_unlock(info->root);
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kernfs_free_fs_context(fs_context *fc)
{
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(super_block *sb)
{
    kernfs_sb_info *info = kernfs_info(sb);
    kernfs_root *root = info->root;
    kernfs_lock(root);
    list_del(&info->node);
    kernfs_unlock(root);
    kill_anon_super(sb);
    kfree(info);
}

kernfs_root *kernfs_root_from_sb(super_block *sb)
{
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

const void *kernfs_super_ns(super_block *sb) { return kernfs_info(sb)->ns; }
