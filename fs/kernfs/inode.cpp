// Kernfs nodes as inodes and dentries: attributes kept in the node so they
// survive eviction, lookup, listing, and link bodies made from the tree.
#include "kernfs-internal.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/namei.h>
#include <kovra/string.h>
#include <kovra/timekeeping.h>

namespace {

void kernfs_refresh_inode(kernfs_node *kn, inode *inode)
{
    spin_lock(&inode->i_lock);
    inode->i_mode = kn->mode;
    if (kn->iattr) {
        inode->i_uid = kn->iattr->ia_uid;
        inode->i_gid = kn->iattr->ia_gid;
        inode->i_atime = kn->iattr->ia_atime;
        inode->i_mtime = kn->iattr->ia_mtime;
        inode->i_ctime = kn->iattr->ia_ctime;
    }
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(inode, static_cast<unsigned>(kn->dir.subdirs + 2));
    spin_unlock(&inode->i_lock);
}

void kernfs_init_inode(kernfs_node *kn, inode *inode)
{
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_mapping->a_ops = &ram_aops;
    inode->i_op = &kernfs_file_iops;
    inode->i_generation = 1;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    kernfs_refresh_inode(kn, inode);
    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        inode->i_op = &kernfs_dir_iops;
        inode->i_fop = &kernfs_dir_fops;
        if (kn->flags & KERNFS_EMPTY_DIR)
            inode->i_fop = &kernfs_dir_fops;
        break;
    case KERNFS_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
}

int kernfs_iop_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    kernfs_refresh_inode(kn, inode);
    kernfs_unlock(root);
    return generic_permission(idmap, inode, mask);
}

int kernfs_iop_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 request_mask, unsigned int flags)
{
    inode *inode = d_inode(p->dentry);
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    kernfs_refresh_inode(kn, inode);
    kernfs_unlock(root);
    return simple_getattr(idmap, p, stat, request_mask, flags);
}

dentry *kernfs_iop_lookup(inode *dir, dentry *d, unsigned int)
{
    auto *parent = static_cast<kernfs_node *>(dir->i_private);
    kernfs_root *root = kernfs_root_of(parent);
    kernfs_lock(root);
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dir->i_sb)->ns : nullptr;
    kernfs_node *kn = kernfs_find_ns(parent, reinterpret_cast<const char *>(d->d_name.name), ns);
    inode *inode = nullptr;
    if (kn) {
        // An inactive node gets no dentry at all, not even a negative one.
        if (!kernfs_active(kn)) {
            kernfs_unlock(root);
            return nullptr;
        }
        inode = kernfs_get_inode(dir->i_sb, kn);
        if (!inode) {
            kernfs_unlock(root);
            return ERR_PTR<dentry>(-ENOMEM);
        }
    }
    d->d_time = parent->dir.rev;
    kernfs_unlock(root);
    d_add(d, inode);
    return nullptr;
}

int kernfs_iop_mkdir(mnt_idmap *, inode *dir, dentry *d, umode_t mode)
{
    auto *parent = static_cast<kernfs_node *>(dir->i_private);
    const kernfs_dir_callbacks *scops = kernfs_root_of(parent)->syscall_ops;
    if (!scops || !scops->mkdir)
        return -EPERM;
    if (!kernfs_get_active(parent))
        return -ENODEV;
    const int ret = scops->mkdir(parent, reinterpret_cast<const char *>(d->d_name.name), mode);
    kernfs_put_active(parent);
    return ret;
}

int kernfs_iop_rmdir(inode *dir, dentry *d)
{
    kernfs_node *kn = kernfs_dentry_node(d);
    const kernfs_dir_callbacks *scops = kernfs_root_of(static_cast<kernfs_node *>(dir->i_private))->syscall_ops;
    if (!scops || !scops->rmdir)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    const int ret = scops->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

int kernfs_iop_rename(mnt_idmap *, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                      unsigned int flags)
{
    kernfs_node *kn = kernfs_dentry_node(old_dentry);
    auto *new_parent = static_cast<kernfs_node *>(new_dir->i_private);
    const kernfs_dir_callbacks *scops = kernfs_root_of(static_cast<kernfs_node *>(old_dir->i_private))->syscall_ops;
    if (!scops || !scops->rename)
        return -EPERM;
    if (flags)
        return -EINVAL;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    const int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

// Positive dentries stay valid while their node is active and still the
// same child; negative ones while the parent's children have not changed.
int kernfs_dop_revalidate(dentry *d, unsigned int)
{
    if (d_really_is_negative(d)) {
        kernfs_node *parent = kernfs_dentry_node(d->d_parent);
        return !(parent && parent->dir.rev != d->d_time);
    }
    kernfs_node *kn = kernfs_dentry_node(d);
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    bool valid = kernfs_active(kn) && kernfs_dentry_node(d->d_parent) == kn->parent &&
                 strcmp(reinterpret_cast<const char *>(d->d_name.name), kn->name) == 0 &&
                 (!kn->parent || !kernfs_ns_enabled(kn->parent) || kernfs_info(d->d_sb)->ns == kn->ns);
    kernfs_unlock(root);
    return valid;
}

// Until the VFS revalidates cached dentries, none is kept once unused: each
// walk asks the tree again, so removed nodes vanish and new ones appear.
int kernfs_dop_delete(const dentry *) { return 1; }

kernfs_node *kernfs_dir_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos)
{
    if (pos) {
        const bool valid = kernfs_active(pos) && pos->parent == parent && static_cast<loff_t>(pos->hash) == hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    if (!pos && hash > 1 && hash < 0x7fffffff) {
        rbtree_node *node = parent->dir.children.rb_node;
        while (node) {
            pos = rb_entry(node, kernfs_node, rb);
            if (hash < static_cast<loff_t>(pos->hash))
                node = node->rb_left;
            else if (hash > static_cast<loff_t>(pos->hash))
                node = node->rb_right;
            else
                break;
        }
    }
    while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
        rbtree_node *node = rb_next(&pos->rb);
        pos = node ? rb_entry(node, kernfs_node, rb) : nullptr;
    }
    return pos;
}

kernfs_node *kernfs_dir_next_pos(const void *ns, kernfs_node *parent, loff_t ino, kernfs_node *pos)
{
    pos = kernfs_dir_pos(ns, parent, ino, pos);
    if (pos) {
        do {
            rbtree_node *node = rb_next(&pos->rb);
            pos = node ? rb_entry(node, kernfs_node, rb) : nullptr;
        } while (pos && (!kernfs_active(pos) || pos->ns != ns));
    }
    return pos;
}

int kernfs_fop_readdir(file *f, readdir_context *ctx) KOVRA_NO_TSA
{
    dentry *d = f->f_path.dentry;
    kernfs_node *parent = kernfs_dentry_node(d);
    kernfs_root *root = kernfs_root_of(parent);
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    kernfs_lock(root);
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(d->d_sb)->ns : nullptr;
    auto *cursor = static_cast<kernfs_node *>(f->private_data);
    for (kernfs_node *pos = kernfs_dir_pos(ns, parent, ctx->pos, cursor); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        const char *name = pos->name;
        const unsigned type = fs_umode_to_dtype(pos->mode);
        const int len = static_cast<int>(strlen(name));
        const u64 ino = pos->id;
        ctx->pos = pos->hash;
        f->private_data = pos;
        kernfs_get(pos);
        kernfs_unlock(root);
        if (!dir_emit(ctx, name, len, ino, type))
            return 0;
        kernfs_lock(root);
    }
    kernfs_unlock(root);
    f->private_data = nullptr;
    ctx->pos = 0x7fffffff;
    return 0;
}

int kernfs_dir_fop_release(inode *, file *f)
{
    kernfs_put(static_cast<kernfs_node *>(f->private_data));
    return 0;
}

int kernfs_dir_fop_open(inode *, file *f)
{
    f->private_data = nullptr;
    return 0;
}

// Builds the relative path from the link's directory to its target.
int kernfs_get_target_path(kernfs_node *parent, kernfs_node *target, char *path)
{
    char *s = path;
    kernfs_node *base = parent;
    for (;;) {
        kernfs_node *kn = target;
        while (kn->parent && kn != base)
            kn = kn->parent;
        if (kn == base)
            break;
        if ((s - path) + 3 >= PATH_MAX)
            return -ENAMETOOLONG;
        strcpy(s, "../");
        s += 3;
        base = base->parent;
    }
    size_t len = 0;
    for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
        len += strlen(kn->name) + 1;
    if (len < 2)
        return -EINVAL;
    len--;
    if (static_cast<size_t>(s - path) + len >= PATH_MAX)
        return -ENAMETOOLONG;
    for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
        const size_t slen = strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

// The VFS has no way yet to hand a link body back for freeing, so the last
// body built is kept with the node; a rename makes a fresh one.
struct kernfs_link_body {
    kernfs_node *kn;
    char *text;
    kernfs_link_body *next;
};
kernfs_link_body *link_bodies;
spinlock_t link_bodies_lock = {};

const char *kernfs_iop_get_link(dentry *d, inode *, void *)
{
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    kernfs_node *kn = kernfs_dentry_node(d);
    char *body = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
    if (!body)
        return ERR_PTR<const char>(-ENOMEM);
    kernfs_root *root = kernfs_root_of(kn);
    kernfs_lock(root);
    const int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
    kernfs_unlock(root);
    if (error) {
        kfree(body);
        return ERR_PTR<const char>(error);
    }
    spin_guard g(&link_bodies_lock);
    for (kernfs_link_body *b = link_bodies; b; b = b->next) {
        if (b->kn == kn && strcmp(b->text, body) == 0) {
            kfree(body);
            return b->text;
        }
    }
    auto *b = static_cast<kernfs_link_body *>(kmalloc(sizeof(kernfs_link_body), GFP_KERNEL));
    if (!b) {
        kfree(body);
        return ERR_PTR<const char>(-ENOMEM);
    }
    *b = {kn, body, link_bodies};
    link_bodies = b;
    return body;
}

} // namespace

const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .getattr = kernfs_iop_getattr,
};

const inode_operations kernfs_file_iops = {
    .permission = kernfs_iop_permission,
    .getattr = kernfs_iop_getattr,
};

const inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .getattr = kernfs_iop_getattr,
};

const file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_fop_readdir,
    .open = kernfs_dir_fop_open,
    .release = kernfs_dir_fop_release,
};

const dentry_operations kernfs_dops = {
    .revalidate = kernfs_dop_revalidate,
    .d_delete = kernfs_dop_delete,
};

inode *kernfs_get_inode(super_block *sb, kernfs_node *kn)
{
    inode *inode = iget_locked(sb, kn->id);
    if (inode && (inode->i_state & I_NEW)) {
        kernfs_init_inode(kn, inode);
        unlock_new_inode(inode);
    }
    return inode;
}

kernfs_node *kernfs_node_from_dentry(dentry *d)
{
    if (d->d_sb->s_op && d->d_op == &kernfs_dops && d_really_is_positive(d))
        return kernfs_dentry_node(d);
    return nullptr;
}

void kernfs_evict_inode(inode *inode)
{
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    truncate_inode_pages(&inode->i_data, 0);
    clear_inode(inode);
    kernfs_put(kn);
}
