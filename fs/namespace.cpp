// Mounts: the mount records, their hash by (parent mount, mount point), the
// kernel-internal mounts, new mounts from mount(2), and the initial tree.

#include <kovra/mount.h>
#include <kovra/fs_context.h>
#include <kovra/fs_struct.h>
#include <kovra/namei.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

#include "cred_view.h"

mnt_idmap nop_mnt_idmap;
mnt_namespace *init_mnt_ns;

namespace {

kmem_cache *mnt_cache;
constexpr unsigned int M_HASH_SHIFT = 10;
hlist_head *mount_hashtable;
// Guards the mount tree, the hash and the counts.
DEFINE_SPINLOCK(mount_lock);
int mnt_id_next = 1;
// Bound on the mounts of one namespace.
unsigned int sysctl_mount_max = 100000;

// A dentry stays marked as a mount point while any mount sits on it.
void refresh_mounted_flag(dentry *mp) KOVRA_REQUIRES(mount_lock)
{
    bool still = false;
    if (init_mnt_ns)
        for (list_head *l = init_mnt_ns->list.next; l != &init_mnt_ns->list && !still; l = l->next) {
            mount *m = member_container(l, mount, mnt_list);
            still = mnt_has_parent(m) && m->mnt_mountpoint == mp && !hlist_unhashed(&m->mnt_hash);
        }
    if (!still) {
        spin_guard g(&mp->d_lockref.lock);
        mp->d_flags &= ~D_MOUNTED;
    }
}

hlist_head *m_hash(vfsmount *mnt, dentry *d)
{
    unsigned long tmp = reinterpret_cast<unsigned long>(mnt) / 64;
    tmp += reinterpret_cast<unsigned long>(d) / 64;
    tmp = tmp + (tmp >> M_HASH_SHIFT);
    return &mount_hashtable[tmp & ((1UL << M_HASH_SHIFT) - 1)];
}

mount *alloc_vfsmnt(const char *name)
{
    auto *mnt = static_cast<mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!mnt)
        return nullptr;
    if (name) {
        mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
        if (!mnt->mnt_devname) {
            kmem_cache_free(mnt_cache, mnt);
            return nullptr;
        }
    }
    {
        spin_guard g(&mount_lock);
        mnt->mnt_id = mnt_id_next++;
    }
    mnt->mnt_count = 1;
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_HLIST_NODE(&mnt->mnt_mp_list);
    mnt->mnt.mnt_idmap = &nop_mnt_idmap;
    return mnt;
}

void free_vfsmnt(mount *mnt)
{
    kfree_const(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

void cleanup_mnt(mount *mnt)
{
    super_block *sb = mnt->mnt.mnt_sb;
    dput(mnt->mnt.mnt_root);
    {
        spin_guard g(&mount_lock);
        list_del(&mnt->mnt_instance);
    }
    deactivate_super(sb);
    free_vfsmnt(mnt);
}

void attach_mnt(mount *mnt, mount *parent, dentry *mp) KOVRA_NO_TSA
{
    mnt->mnt_parent = parent;
    mnt->mnt_mountpoint = dget(mp);
    parent->mnt_count++;
    spin_lock(&mp->d_lockref.lock);
    mp->d_flags |= D_MOUNTED;
    spin_unlock(&mp->d_lockref.lock);
    hlist_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mp));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

// The mount after p in a pre-order walk of root's tree, or null.
mount *next_mnt(mount *p, mount *root)
{
    list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return member_container(next, mount, mnt_child);
}

unsigned int count_mounts(mount *m)
{
    unsigned int n = 0;
    for (mount *c = m; c; c = next_mnt(c, m))
        n++;
    return n;
}

void move_list(list_head *from, list_head *to)
{
    while (!list_empty(from)) {
        list_head *e = from->next;
        list_del_init(e);
        list_add_tail(e, to);
    }
}

// Mounts taken out of the tree; their references go once the lock is dropped.
LIST_HEAD(unmounted);

// Takes m and everything below it out of the tree.
void umount_tree(mount *m) KOVRA_REQUIRES(mount_lock)
{
    LIST_HEAD(tmp);
    for (mount *c = m; c; c = next_mnt(c, m)) {
        c->mnt.mnt_flags |= MNTF_UMOUNT;
        if (c->mnt_ns) {
            c->mnt_ns->mounts--;
            list_del_init(&c->mnt_list);
        }
        list_add_tail(&c->mnt_list, &tmp);
    }
    for (list_head *l = tmp.next; l != &tmp; l = l->next) {
        mount *c = member_container(l, mount, mnt_list);
        c->mnt_ns = nullptr;
        if (mnt_has_parent(c)) {
            hlist_del_init(&c->mnt_hash);
            list_del_init(&c->mnt_child);
            refresh_mounted_flag(c->mnt_mountpoint);
        }
    }
    move_list(&tmp, &unmounted);
}

// Releases what unmounting held: each mount's place under its parent and the
// tree's own reference.
void drop_unmounted()
{
    LIST_HEAD(head);
    {
        spin_guard g(&mount_lock);
        move_list(&unmounted, &head);
    }
    while (!list_empty(&head)) {
        mount *m = member_container(head.next, mount, mnt_list);
        list_del_init(&m->mnt_list);
        if (mnt_has_parent(m)) {
            mount *parent = m->mnt_parent;
            dentry *mp = m->mnt_mountpoint;
            {
                spin_guard g(&mount_lock);
                m->mnt_parent = m;
                m->mnt_mountpoint = m->mnt.mnt_root;
            }
            dput(mp);
            mntput(&parent->mnt);
        }
        mntput(&m->mnt);
    }
}

// Attaches mnt on top of whatever is mounted at p. Caller holds the
// mount-point inode lock.
int graft_tree(mount *m, const path *p)
{
    if (m->mnt.mnt_sb->s_flags & SBF_NOUSER)
        return -EINVAL;
    if (d_is_dir(p->dentry) != d_is_dir(m->mnt.mnt_root))
        return -ENOTDIR;
    path where = *p;
    path_get(&where);
    while (d_mountpoint(where.dentry) && follow_down_one(&where))
        ;
    int err = 0;
    {
        spin_guard g(&mount_lock);
        mnt_namespace *ns = real_mount(where.mnt)->mnt_ns;
        if (where.dentry->d_flags & D_CANT_MOUNT)
            err = -ENOENT;
        else if (ns && count_mounts(m) > sysctl_mount_max - min(ns->mounts, sysctl_mount_max))
            err = -ENOSPC;
        if (!err) {
            attach_mnt(m, real_mount(where.mnt), where.dentry);
            for (mount *c = m; c; c = next_mnt(c, m)) {
                c->mnt_ns = ns;
                if (ns) {
                    list_add_tail(&c->mnt_list, &ns->list);
                    ns->mounts++;
                }
            }
        }
    }
    path_put(&where);
    return err;
}

int do_add_mount(mount *newm, const path *p, int mnt_flags)
{
    mnt_flags &= ~MNTF_INTERNAL;
    if (!real_mount(p->mnt)->mnt_ns)
        return -EINVAL;
    // The same file system already sits at this very place.
    path top = *p;
    path_get(&top);
    while (d_mountpoint(top.dentry) && follow_down_one(&top))
        ;
    bool same = top.mnt->mnt_sb == newm->mnt.mnt_sb && top.mnt->mnt_root == top.dentry;
    path_put(&top);
    if (same)
        return -EBUSY;
    if (d_is_symlink(newm->mnt.mnt_root))
        return -EINVAL;
    newm->mnt.mnt_flags = mnt_flags;
    return graft_tree(newm, p);
}

int do_new_mount(path *p, const char *fstype, int sb_flags, int mnt_flags, const char *name, void *data)
{
    if (!fstype)
        return -EINVAL;
    file_system_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    const char *subtype = nullptr;
    if (type->fs_flags & FS_HAS_SUBTYPE) {
        subtype = strchr(fstype, '.');
        if (subtype && !*++subtype) {
            put_filesystem(type);
            return -EINVAL;
        }
    }
    fs_context *fc = fs_context_for_mount(type, sb_flags);
    put_filesystem(type);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    fc->oldapi = true;
    int err = 0;
    if (subtype)
        err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
    if (!err && name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    if (!err && !caller_capable(CAP_SYS_ADMIN))
        err = -EPERM;
    if (!err)
        err = vfs_get_tree(fc);
    if (!err) {
        vfsmount *mnt = vfs_create_mount(fc);
        if (IS_ERR(mnt)) {
            err = PTR_ERR(mnt);
        } else {
            inode_lock(p->dentry->d_inode);
            err = do_add_mount(real_mount(mnt), p, mnt_flags);
            inode_unlock(p->dentry->d_inode);
            if (err)
                mntput(mnt);
        }
    }
    put_fs_context(fc);
    return err;
}

bool is_mount_root(const path *p) { return p->mnt->mnt_root == p->dentry; }

// Only the initial mount namespace exists: it is every caller's.
bool check_mnt(const mount *m) { return m->mnt_ns && m->mnt_ns == init_mnt_ns; }

// The sum of writers on every mount of a super block.
bool sb_has_writers(super_block *sb) KOVRA_NO_TSA
{
    for (list_head *l = sb->s_mounts.next; l != &sb->s_mounts; l = l->next)
        if (member_container(l, mount, mnt_instance)->mnt_writers)
            return true;
    return false;
}

// mount -o remount,bind: only this mount's own flags change.
int do_reconfigure_mnt(path *p, int mnt_flags)
{
    mount *m = real_mount(p->mnt);
    if (!check_mnt(m) || !is_mount_root(p))
        return -EINVAL;
    spin_guard g(&mount_lock);
    bool readonly_request = mnt_flags & MNTF_READONLY;
    if (readonly_request != static_cast<bool>(__mnt_is_readonly(p->mnt))) {
        if (readonly_request && m->mnt_writers)
            return -EBUSY;
    }
    m->mnt.mnt_flags = (m->mnt.mnt_flags & ~MNTF_USER_SETTABLE_MASK) | mnt_flags;
    return 0;
}

// mount -o remount: the super block's flags within the reconfigurable set,
// and this mount's own flags.
int do_remount(path *p, int sb_flags, int mnt_flags)
{
    constexpr unsigned long RECONF_MASK = SBF_RDONLY | SBF_SYNCHRONOUS | SBF_MANDLOCK | SBF_I_VERSION | SBF_LAZYTIME;
    mount *m = real_mount(p->mnt);
    if (!check_mnt(m) || !is_mount_root(p))
        return -EINVAL;
    super_block *sb = p->mnt->mnt_sb;
    mutex_lock(&sb->s_umount);
    int err = 0;
    {
        spin_guard g(&mount_lock);
        if ((sb_flags & SBF_RDONLY) && !sb_rdonly(sb) && sb_has_writers(sb))
            err = -EBUSY;
        if (!err) {
            sb->s_flags = (sb->s_flags & ~RECONF_MASK) | (static_cast<unsigned long>(sb_flags) & RECONF_MASK);
            m->mnt.mnt_flags = (m->mnt.mnt_flags & ~MNTF_USER_SETTABLE_MASK) | mnt_flags;
        }
    }
    mutex_unlock(&sb->s_umount);
    return err;
}

mount *clone_mnt(mount *old, dentry *root)
{
    mount *m = alloc_vfsmnt(old->mnt_devname);
    if (!m)
        return nullptr;
    super_block *sb = old->mnt.mnt_sb;
    atomic_inc(&sb->s_active);
    m->mnt.mnt_sb = sb;
    m->mnt.mnt_root = dget(root);
    m->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNTF_LOCKED | MNTF_INTERNAL);
    m->mnt_mountpoint = m->mnt.mnt_root;
    m->mnt_parent = m;
    spin_guard g(&mount_lock);
    list_add_tail(&m->mnt_instance, &sb->s_mounts);
    return m;
}

// The mounts below src at or under root, copied onto the copy of src.
int copy_children(mount *src, dentry *root, mount *copy)
{
    for (list_head *l = src->mnt_mounts.next; l != &src->mnt_mounts; l = l->next) {
        mount *child = member_container(l, mount, mnt_child);
        if (!is_subdir(child->mnt_mountpoint, root))
            continue;
        mount *c = clone_mnt(child, child->mnt.mnt_root);
        if (!c)
            return -ENOMEM;
        {
            spin_guard g(&mount_lock);
            attach_mnt(c, copy, child->mnt_mountpoint);
        }
        int err = copy_children(child, child->mnt.mnt_root, c);
        if (err)
            return err;
    }
    return 0;
}

int do_loopback(path *p, const char *old_name, bool recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old_path);
    if (err)
        return err;
    mount *old = real_mount(old_path.mnt);
    err = -EINVAL;
    if (!check_mnt(old) || !check_mnt(real_mount(p->mnt)))
        goto out;
    {
        mount *copy = clone_mnt(old, old_path.dentry);
        err = -ENOMEM;
        if (!copy)
            goto out;
        err = recurse ? copy_children(old, old_path.dentry, copy) : 0;
        if (!err) {
            inode_lock(p->dentry->d_inode);
            err = graft_tree(copy, p);
            inode_unlock(p->dentry->d_inode);
        }
        if (err) {
            {
                spin_guard g(&mount_lock);
                umount_tree(copy);
            }
            drop_unmounted();
        }
    }
out:
    path_put(&old_path);
    return err;
}

int do_change_type(path *p, unsigned long flags)
{
    constexpr unsigned long MS_REC = 0x4000, MS_SILENT = 0x8000;
    constexpr unsigned long MS_UNBINDABLE = 0x20000, MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000,
                            MS_SHARED = 0x100000;
    if (!is_mount_root(p))
        return -EINVAL;
    unsigned long type = flags & ~(MS_REC | MS_SILENT);
    if (type != MS_UNBINDABLE && type != MS_PRIVATE && type != MS_SLAVE && type != MS_SHARED)
        return -EINVAL;
    if (!real_mount(p->mnt)->mnt_ns)
        return -EINVAL;
    // No mount has peers or a master: private and slave-of-nothing are what
    // every mount already is. Sharing needs peer groups, which do not exist.
    if (type == MS_SHARED || type == MS_UNBINDABLE)
        return -EINVAL;
    return 0;
}

int do_move_mount_old(path *p, const char *old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, WALK_FOLLOW, &old_path);
    if (err)
        return err;
    mount *old = real_mount(old_path.mnt);
    mount *dest = real_mount(p->mnt);
    dentry *moved_mountpoint = nullptr;
    mount *old_parent = nullptr;
    err = -EINVAL;
    if (!check_mnt(dest) || !check_mnt(old) || !mnt_has_parent(old) || (old->mnt.mnt_flags & MNTF_LOCKED) ||
        !is_mount_root(&old_path) || d_is_dir(p->dentry) != d_is_dir(old_path.dentry))
        goto out;
    inode_lock(p->dentry->d_inode);
    {
        spin_guard g(&mount_lock);
        // The destination may not lie inside the tree being moved.
        for (mount *m = dest;; m = m->mnt_parent) {
            if (m == old) {
                err = -ELOOP;
                break;
            }
            if (!mnt_has_parent(m)) {
                err = 0;
                break;
            }
        }
        if (!err && (p->dentry->d_flags & D_CANT_MOUNT))
            err = -ENOENT;
        if (!err) {
            old_parent = old->mnt_parent;
            moved_mountpoint = old->mnt_mountpoint;
            hlist_del_init(&old->mnt_hash);
            list_del_init(&old->mnt_child);
            attach_mnt(old, dest, p->dentry);
            refresh_mounted_flag(moved_mountpoint);
        }
    }
    inode_unlock(p->dentry->d_inode);
    if (moved_mountpoint) {
        dput(moved_mountpoint);
        mntput(&old_parent->mnt);
    }
out:
    path_put(&old_path);
    return err;
}

} // namespace

vfsmount *mntget(vfsmount *mnt)
{
    if (mnt) {
        spin_guard g(&mount_lock);
        real_mount(mnt)->mnt_count++;
    }
    return mnt;
}

void mntput(vfsmount *mnt)
{
    if (!mnt)
        return;
    mount *m = real_mount(mnt);
    {
        spin_guard g(&mount_lock);
        // Any use of the mount puts off its expiry.
        m->mnt_expiry_mark = 0;
        if (--m->mnt_count)
            return;
    }
    cleanup_mnt(m);
}

void path_get(const path *p)
{
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path *p)
{
    dput(p->dentry);
    mntput(p->mnt);
}

vfsmount *vfs_create_mount(fs_context *fc)
{
    if (!fc->root)
        return ERR_PTR<vfsmount>(-EINVAL);
    mount *mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
    if (!mnt)
        return ERR_PTR<vfsmount>(-ENOMEM);
    if (fc->sb_flags & SBF_KERNMOUNT)
        mnt->mnt.mnt_flags = MNTF_INTERNAL;
    atomic_inc(&fc->root->d_sb->s_active);
    mnt->mnt.mnt_sb = fc->root->d_sb;
    mnt->mnt.mnt_root = dget(fc->root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    spin_guard g(&mount_lock);
    list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
    return &mnt->mnt;
}

vfsmount *fc_mount(fs_context *fc)
{
    int err = vfs_get_tree(fc);
    if (err)
        return ERR_PTR<vfsmount>(err);
    return vfs_create_mount(fc);
}

vfsmount *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return ERR_PTR<vfsmount>(-EINVAL);
    fs_context *fc = fs_context_for_mount(type, flags);
    if (IS_ERR(fc))
        return ERR_CAST<vfsmount>(fc);
    int ret = 0;
    if (name)
        ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!ret)
        ret = parse_monolithic_mount_data(fc, data);
    vfsmount *mnt = ret ? ERR_PTR<vfsmount>(ret) : fc_mount(fc);
    put_fs_context(fc);
    return mnt;
}

vfsmount *kern_mount(file_system_type *type)
{
    vfsmount *mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type->name, nullptr);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = nullptr;
    return mnt;
}

void kern_unmount(vfsmount *mnt)
{
    if (!IS_ERR_OR_NULL(mnt))
        mntput(mnt);
}

mount *__lookup_mnt(vfsmount *mnt, dentry *d)
{
    for (hlist_node *n = m_hash(mnt, d)->first; n; n = n->next) {
        mount *p = member_container(n, mount, mnt_hash);
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == d)
            return p;
    }
    return nullptr;
}

vfsmount *lookup_mnt(const path *p)
{
    spin_guard g(&mount_lock);
    mount *child = __lookup_mnt(p->mnt, p->dentry);
    if (!child)
        return nullptr;
    child->mnt_count++;
    return &child->mnt;
}

int follow_down_one(path *p)
{
    vfsmount *mounted = lookup_mnt(p);
    if (!mounted)
        return 0;
    path_put(p);
    p->mnt = mounted;
    p->dentry = dget(mounted->mnt_root);
    return 1;
}

int follow_up(path *p)
{
    mount *mnt = real_mount(p->mnt);
    mount *parent;
    dentry *mountpoint;
    {
        spin_guard g(&mount_lock);
        parent = mnt->mnt_parent;
        if (parent == mnt)
            return 0;
        parent->mnt_count++;
        mountpoint = dget(mnt->mnt_mountpoint);
    }
    dput(p->dentry);
    p->dentry = mountpoint;
    mntput(p->mnt);
    p->mnt = &parent->mnt;
    return 1;
}

int __mnt_is_readonly(vfsmount *mnt)
{
    return (mnt->mnt_flags & MNTF_READONLY) || sb_rdonly(mnt->mnt_sb);
}

int mnt_want_write(vfsmount *m)
{
    spin_guard g(&mount_lock);
    if (__mnt_is_readonly(m))
        return -EROFS;
    real_mount(m)->mnt_writers++;
    return 0;
}

void mnt_drop_write(vfsmount *mnt)
{
    spin_guard g(&mount_lock);
    real_mount(mnt)->mnt_writers--;
}

int path_mount(const char *dev_name, path *p, const char *type_page, unsigned long flags, void *data_page)
{
    constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8,
                            MS_REMOUNT = 0x20, MS_MANDLOCK = 0x40, MS_NOSYMFOLLOW = 0x100, MS_NOATIME = 0x400,
                            MS_NODIRATIME = 0x800, MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_REC = 0x4000,
                            MS_UNBINDABLE = 0x20000, MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000,
                            MS_SHARED = 0x100000, MS_RELATIME = 0x200000, MS_STRICTATIME = 0x1000000;
    constexpr unsigned long MS_MGC_MSK = 0xffff0000, MS_MGC_VAL = 0xC0ED0000;
    constexpr unsigned long SB_MASK = SBF_RDONLY | SBF_SYNCHRONOUS | SBF_MANDLOCK | SBF_DIRSYNC | SBF_SILENT |
                                      SBF_POSIXACL | SBF_LAZYTIME | SBF_I_VERSION;
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    if (data_page)
        static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;
    if (flags & ~0x7fffffffUL)
        return -EINVAL;
    if (!caller_capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (flags & MS_MANDLOCK)
        pr_warn_once("=======================================================\n"
                     "WARNING: The mand mount option has been deprecated and\n"
                     "         and is ignored by this kernel. Remove the mand\n"
                     "         option from the mount to silence this warning.\n"
                     "=======================================================\n");
    int mnt_flags = 0;
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNTF_RELATIME;
    if (flags & MS_NOSUID)
        mnt_flags |= MNTF_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNTF_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNTF_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNTF_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNTF_NODIRATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNTF_RELATIME | MNTF_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNTF_READONLY;
    if (flags & MS_NOSYMFOLLOW)
        mnt_flags |= MNTF_NOSYMFOLLOW;
    // A remount that says nothing about access times keeps the mount's.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~MNTF_ATIME_MASK;
        mnt_flags |= p->mnt->mnt_flags & MNTF_ATIME_MASK;
    }
    int sb_flags = static_cast<int>(flags & SB_MASK);
    if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
        return do_reconfigure_mnt(p, mnt_flags);
    if (flags & MS_REMOUNT)
        return do_remount(p, sb_flags, mnt_flags);
    if (flags & MS_BIND)
        return do_loopback(p, dev_name, flags & MS_REC);
    if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return do_change_type(p, flags);
    if (flags & MS_MOVE)
        return do_move_mount_old(p, dev_name);
    return do_new_mount(p, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

int path_umount(path *p, int flags)
{
    constexpr int MNT_FORCE = 0x1, MNT_DETACH = 0x2, MNT_EXPIRE = 0x4;
    mount *m = real_mount(p->mnt);
    int retval = 0;
    if (!caller_capable(CAP_SYS_ADMIN))
        retval = -EPERM;
    else if (!is_mount_root(p) || !check_mnt(m) || (m->mnt.mnt_flags & MNTF_LOCKED))
        retval = -EINVAL;
    if (retval)
        goto out;
    if (flags & MNT_EXPIRE) {
        if (&m->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH))) {
            retval = -EINVAL;
            goto out;
        }
        spin_guard g(&mount_lock);
        // Held only by its parent and by this call.
        if (m->mnt_count != 2) {
            retval = -EBUSY;
            goto out;
        }
        if (!__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_ACQ_REL)) {
            retval = -EAGAIN;
            goto out;
        }
    }
    if ((flags & MNT_FORCE) && m->mnt.mnt_sb->s_op->umount_begin)
        m->mnt.mnt_sb->s_op->umount_begin(m->mnt.mnt_sb);
    // The caller's own root is not taken away: it only becomes read-only.
    if (&m->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
        super_block *sb = m->mnt.mnt_sb;
        mutex_lock(&sb->s_umount);
        {
            spin_guard g(&mount_lock);
            if (!sb_rdonly(sb)) {
                if (sb_has_writers(sb))
                    retval = -EBUSY;
                else
                    sb->s_flags |= SBF_RDONLY;
            }
        }
        mutex_unlock(&sb->s_umount);
        goto out;
    }
    {
        spin_guard g(&mount_lock);
        if (m->mnt.mnt_flags & MNTF_LOCKED) {
            retval = -EINVAL;
        } else if (flags & MNT_DETACH) {
            if (m->mnt_ns)
                umount_tree(m);
        } else if (m->mnt_count > 2) {
            // Besides its parent and this call, something still uses it:
            // an open file, a working directory or a mount below it.
            retval = -EBUSY;
        } else if (m->mnt_ns) {
            umount_tree(m);
        }
    }
    drop_unmounted();
out:
    dput(p->dentry);
    {
        spin_guard g(&mount_lock);
        // The call's own reference goes without touching the expiry mark.
        if (m->mnt_count > 1) {
            m->mnt_count--;
            return retval;
        }
    }
    mntput(&m->mnt);
    return retval;
}

static long copy_mount_string(const void __user *data, char **where)
{
    *where = nullptr;
    if (!data)
        return 0;
    auto *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    long len = strncpy_from_user(buf, static_cast<const char __user *>(data), PATH_MAX);
    if (len < 0 || len == PATH_MAX) {
        kfree(buf);
        return len < 0 ? len : -EINVAL;
    }
    *where = buf;
    return 0;
}

// Options are one page, read as far as they can be; the rest is zeros.
static long copy_mount_options(const void __user *data, void **where)
{
    *where = nullptr;
    if (!data)
        return 0;
    auto *copy = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    unsigned long left = copy_from_user(copy, data, PAGE_SIZE);
    if (left) {
        unsigned long offset = PAGE_SIZE - left;
        while (offset < PAGE_SIZE &&
               !copy_from_user(copy + offset, static_cast<const char __user *>(data) + offset, 1))
            offset++;
        if (offset == 0) {
            kfree(copy);
            return -EFAULT;
        }
    }
    *where = copy;
    return 0;
}

long __arm64_sys_mount(const pt_regs *regs)
{
    auto dev_name = reinterpret_cast<const char __user *>(SC_ARG(regs, 0));
    auto dir_name = reinterpret_cast<const char __user *>(SC_ARG(regs, 1));
    auto type = reinterpret_cast<const char __user *>(SC_ARG(regs, 2));
    unsigned long flags = SC_ARG(regs, 3);
    auto data = reinterpret_cast<const void __user *>(SC_ARG(regs, 4));
    char *kernel_type, *kernel_dev;
    void *options;
    long ret = copy_mount_string(type, &kernel_type);
    if (ret)
        return ret;
    ret = copy_mount_string(dev_name, &kernel_dev);
    if (!ret) {
        ret = copy_mount_options(data, &options);
        if (!ret) {
            path p;
            ret = user_path_at(AT_FDCWD, dir_name, WALK_FOLLOW, &p);
            if (!ret) {
                ret = path_mount(kernel_dev, &p, kernel_type, flags, options);
                path_put(&p);
            }
            kfree(options);
        }
        kfree(kernel_dev);
    }
    kfree(kernel_type);
    return ret;
}

long __arm64_sys_umount(const pt_regs *regs)
{
    constexpr int UMOUNT_FLAGS = 0x1 | 0x2 | 0x4 | 0x8, UMOUNT_NOFOLLOW = 0x8;
    int flags = static_cast<int>(SC_ARG(regs, 1));
    if (flags & ~UMOUNT_FLAGS)
        return -EINVAL;
    unsigned lookup_flags = WALK_MOUNTPOINT;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= WALK_FOLLOW;
    path p;
    int ret = user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(SC_ARG(regs, 0)), lookup_flags, &p);
    if (ret)
        return ret;
    return path_umount(&p, flags);
}

void lock_mount_hash() KOVRA_NO_TSA { spin_lock(&mount_lock); }
void unlock_mount_hash() KOVRA_NO_TSA { spin_unlock(&mount_lock); }

static char *initramfs_options;
static int initramfs_options_setup(char *str)
{
    initramfs_options = str;
    return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

static void init_mount_tree()
{
    file_system_type *type = get_fs_type("rootfs");
    vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", initramfs_options);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");
    auto *ns = static_cast<mnt_namespace *>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
    if (!ns)
        panic("Can't allocate initial namespace");
    INIT_LIST_HEAD(&ns->list);
    ns->count = 2;
    mount *m = real_mount(mnt);
    m->mnt_ns = ns;
    ns->root = m;
    ns->mounts = 1;
    list_add(&m->mnt_list, &ns->list);
    init_mnt_ns = ns;
    mnt->mnt_flags |= MNTF_LOCKED;

    path root = {mnt, mnt->mnt_root};
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}

void init_rootfs();
extern file_system_type rootfs_fs_type;

void mnt_init()
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), alignof(mount), SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                  nullptr);
    mount_hashtable = static_cast<hlist_head *>(kvzalloc(sizeof(hlist_head) << M_HASH_SHIFT, GFP_KERNEL));
    if (!mount_hashtable)
        panic("Failed to allocate mount hash table\n");
    init_rootfs();
    register_filesystem(&rootfs_fs_type);
    init_mount_tree();
}
