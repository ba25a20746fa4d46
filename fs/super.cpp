// Super blocks: finding or making the instance of a file system for a mount
// context, the active and passive counts, and shutting an instance down.

#include <kovra/fs.h>
#include <kovra/fs_context.h>
#include <kovra/mount.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/idr.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

namespace {

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
DEFINE_IDA(unnamed_dev_ida);

super_block *alloc_super(file_system_type *type, int flags) KOVRA_NO_TSA
{
    auto *s = static_cast<super_block *>(kzalloc(sizeof(super_block), GFP_KERNEL));
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_list);
    INIT_LIST_HEAD(&s->s_mounts);
    INIT_LIST_HEAD(&s->s_inodes);
    INIT_HLIST_NODE(&s->s_instances);
    spin_lock_init(&s->s_inode_list_lock);
    mutex_init(&s->s_umount);
    // Born locked: nobody may use it until it is set up.
    mutex_lock(&s->s_umount);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    s->s_flags = flags;
    s->s_type = type;
    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_time_gran = 1000000000;
    s->s_time_min = -(1LL << 31);
    s->s_time_max = (1LL << 31) - 1;
    return s;
}

void destroy_unused_super(super_block *s) KOVRA_NO_TSA
{
    mutex_unlock(&s->s_umount);
    kfree(s);
}

void put_super(super_block *s)
{
    bool last;
    {
        spin_guard g(&sb_lock);
        last = --s->s_count == 0;
        if (last)
            list_del_init(&s->s_list);
    }
    if (last)
        kfree(s);
}

} // namespace

int set_anon_super(super_block *s, void *)
{
    int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
    if (dev < 0)
        return dev == -ENOSPC ? -EMFILE : dev;
    s->s_dev = MKDEV(0, static_cast<unsigned>(dev));
    return 0;
}

int set_anon_super_fc(super_block *s, fs_context *) { return set_anon_super(s, nullptr); }

// Finds a super block of the context's type that test accepts, or makes one
// with set. The result is active with s_umount held.
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
                     int (*set)(super_block *, fs_context *)) KOVRA_NO_TSA
{
    file_system_type *type = fc->fs_type;
    if (test) {
        spin_lock(&sb_lock);
        for (hlist_node *n = type->fs_supers.first; n; n = n->next) {
            super_block *old = member_container(n, super_block, s_instances);
            if (!test(old, fc))
                continue;
            if (fc->exclusive) {
                spin_unlock(&sb_lock);
                return ERR_PTR<super_block>(-EBUSY);
            }
            atomic_inc(&old->s_active);
            spin_unlock(&sb_lock);
            mutex_lock(&old->s_umount);
            return old;
        }
        spin_unlock(&sb_lock);
    }
    super_block *s = alloc_super(type, fc->sb_flags);
    if (!s)
        return ERR_PTR<super_block>(-ENOMEM);
    s->s_fs_info = fc->s_fs_info;
    int err = set ? set(s, fc) : 0;
    if (err) {
        s->s_fs_info = nullptr;
        destroy_unused_super(s);
        return ERR_PTR<super_block>(err);
    }
    fc->s_fs_info = nullptr;
    s->s_type = type;
    strscpy(s->s_id, type->name, sizeof(s->s_id));
    spin_lock(&sb_lock);
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    return s;
}

void generic_shutdown_super(super_block *sb)
{
    const super_block_ops *sop = sb->s_op;
    if (sb->s_root) {
        shrink_dcache_for_umount(sb);
        sb->s_flags &= ~SBF_ACTIVE;
        evict_inodes(sb);
        if (sop && sop->put_super)
            sop->put_super(sb);
        if (!list_empty(&sb->s_inodes))
            pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
    }
    spin_guard g(&sb_lock);
    hlist_del_init(&sb->s_instances);
}

void kill_anon_super(super_block *sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    if (MINOR(dev))
        ida_free(&unnamed_dev_ida, MINOR(dev));
}

void kill_litter_super(super_block *sb)
{
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

void deactivate_locked_super(super_block *s) KOVRA_NO_TSA
{
    file_system_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        fs->kill_sb(s);
        mutex_unlock(&s->s_umount);
        put_super(s);
    } else {
        mutex_unlock(&s->s_umount);
    }
}

void deactivate_super(super_block *s) KOVRA_NO_TSA
{
    // Drop a reference that is not the last without the lock.
    int v = atomic_read(&s->s_active);
    while (v > 1)
        if (atomic_try_cmpxchg(&s->s_active, &v, v - 1))
            return;
    mutex_lock(&s->s_umount);
    deactivate_locked_super(s);
}

// A new instance for every mount.
int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *, fs_context *)) KOVRA_NO_TSA
{
    super_block *sb = sget_fc(fc, nullptr, set_anon_super_fc);
    if (IS_ERR(sb))
        return PTR_ERR(sb);
    if (!sb->s_root) {
        int err = fill_super(sb, fc);
        if (err) {
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SBF_ACTIVE;
    }
    fc->root = dget(sb->s_root);
    return 0;
}

int vfs_get_tree(fs_context *fc) KOVRA_NO_TSA
{
    if (fc->root)
        return -EBUSY;
    int error = fc->ops->get_tree(fc);
    if (error < 0)
        return error;
    if (!fc->root) {
        pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n", fc->fs_type->name, error);
        BUG();
    }
    super_block *sb = fc->root->d_sb;
    sb->s_flags |= SBF_BORN;
    mutex_unlock(&sb->s_umount);
    return 0;
}
