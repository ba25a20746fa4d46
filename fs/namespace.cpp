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

mnt_idmap nop_mnt_idmap;
mnt_namespace *init_mnt_ns;

namespace {

kmem_cache *mnt_cache;
constexpr unsigned int M_HASH_SHIFT = 10;
hlist_head *mount_hashtable;
// Guards the mount tree, the hash and the counts.
DEFINE_SPINLOCK(mount_lock);
int mnt_id_next = 1;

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
    mntget(&parent->mnt);
    spin_lock(&mp->d_lockref.lock);
    mp->d_flags |= D_MOUNTED;
    spin_unlock(&mp->d_lockref.lock);
    hlist_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mp));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

int do_new_mount(path *p, const char *fstype, int sb_flags, int mnt_flags, const char *name, void *data)
{
    if (!fstype)
        return -EINVAL;
    file_system_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    fs_context *fc = fs_context_for_mount(type, sb_flags);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    int err = 0;
    if (name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    if (!err)
        err = vfs_get_tree(fc);
    if (!err) {
        vfsmount *mnt = vfs_create_mount(fc);
        if (IS_ERR(mnt)) {
            err = PTR_ERR(mnt);
        } else {
            mnt->mnt_flags = mnt_flags;
            inode_lock(p->dentry->d_inode);
            // Mount on top of whatever is already mounted here.
            path where = *p;
            path_get(&where);
            while (d_mountpoint(where.dentry) && follow_down_one(&where))
                ;
            {
                spin_guard g(&mount_lock);
                mount *m = real_mount(mnt);
                attach_mnt(m, real_mount(where.mnt), where.dentry);
                m->mnt_ns = real_mount(where.mnt)->mnt_ns;
                if (m->mnt_ns) {
                    list_add_tail(&m->mnt_list, &m->mnt_ns->list);
                    m->mnt_ns->mounts++;
                }
            }
            path_put(&where);
            inode_unlock(p->dentry->d_inode);
        }
    }
    put_fs_context(fc);
    put_filesystem(type);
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

// mount(2) after the path lookup: only new mounts so far.
int path_mount(const char *dev_name, path *p, const char *type_page, unsigned long flags, void *data_page)
{
    constexpr unsigned long MS_RDONLY = 1, MS_NOSUID = 2, MS_NODEV = 4, MS_NOEXEC = 8, MS_SILENT = 0x8000;
    constexpr unsigned long MS_MGC_MSK = 0xffff0000, MS_MGC_VAL = 0xC0ED0000;
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    int mnt_flags = 0;
    if (flags & MS_NOSUID)
        mnt_flags |= MNTF_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNTF_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNTF_NOEXEC;
    int sb_flags = static_cast<int>(flags & (MS_RDONLY | MS_SILENT | SBF_SYNCHRONOUS | SBF_MANDLOCK |
                                             SBF_DIRSYNC | SBF_LAZYTIME));
    return do_new_mount(p, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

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
