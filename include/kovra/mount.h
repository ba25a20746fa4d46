// Mounts: a file-system tree (super block and root) attached at a point of
// another tree.
#pragma once

#include <kovra/fs.h>
#include <kovra/list.h>

#define MNTF_NOSUID 0x01
#define MNTF_NODEV 0x02
#define MNTF_NOEXEC 0x04
#define MNTF_NOATIME 0x08
#define MNTF_NODIRATIME 0x10
#define MNTF_RELATIME 0x20
#define MNTF_READONLY 0x40
#define MNTF_NOSYMFOLLOW 0x80
#define MNTF_SHRINKABLE 0x100
#define MNTF_INTERNAL 0x4000
#define MNTF_USER_SETTABLE_MASK 0xff
#define MNTF_ATIME_MASK (MNTF_NOATIME | MNTF_NODIRATIME | MNTF_RELATIME)
#define MNTF_LOCKED 0x800000
#define MNTF_DOOMED 0x1000000
#define MNTF_SYNC_UMOUNT 0x2000000
#define MNTF_UMOUNT 0x8000000

struct vfsmount {
    dentry *mnt_root;
    super_block *mnt_sb;
    int mnt_flags;
    mnt_idmap *mnt_idmap;
};

struct mnt_namespace;
struct mountpoint {
    hlist_node m_hash;
    dentry *m_dentry;
    hlist_head m_list;
    int m_count;
};

struct mount {
    hlist_node mnt_hash;
    mount *mnt_parent;
    dentry *mnt_mountpoint;
    vfsmount mnt;
    rcu_callback mnt_rcu;
    int mnt_count;
    int mnt_writers;
    list_head mnt_mounts;
    list_head mnt_child;
    list_head mnt_instance;
    const char *mnt_devname;
    list_head mnt_list;
    mnt_namespace *mnt_ns;
    mountpoint *mnt_mp;
    hlist_node mnt_mp_list;
    int mnt_id;
    // Set by an expiring unmount; any later release of a reference clears it.
    int mnt_expiry_mark;
};

struct mnt_namespace {
    mount *root;
    list_head list;
    unsigned int mounts;
    int count;
    u64 seq;
};

static inline mount *real_mount(vfsmount *mnt) { return member_container(mnt, mount, mnt); }
static inline bool mnt_has_parent(const mount *mnt) { return mnt != mnt->mnt_parent; }

vfsmount *mntget(vfsmount *mnt);
void mntput(vfsmount *mnt);
void path_get(const path *p_);
void path_put(const path *p_);
static inline bool path_equal(const path *a, const path *b) { return a->mnt == b->mnt && a->dentry == b->dentry; }
vfsmount *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data);
vfsmount *vfs_create_mount(fs_context *fc);
vfsmount *fc_mount(fs_context *fc);
vfsmount *kern_mount(file_system_type *type);
void kern_unmount(vfsmount *mnt);
mount *__lookup_mnt(vfsmount *mnt, dentry *d_);
vfsmount *lookup_mnt(const path *p_);
int follow_down_one(path *p_);
int follow_up(path *p_);
int path_mount(const char *dev_name, path *p_, const char *type_page, unsigned long flags, void *data_page);
int path_umount(path *p_, int flags);
// The lock over the mount tree, for walkers that must see it still.
void lock_mount_hash();
void unlock_mount_hash();
int mnt_want_write(vfsmount *m);
void mnt_drop_write(vfsmount *mnt);
int __mnt_is_readonly(vfsmount *mnt);
void mnt_init();

extern mnt_namespace *init_mnt_ns;
