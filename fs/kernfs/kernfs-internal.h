// What the parts of kernfs share among themselves.
#pragma once

#include <kovra/kernfs.h>
#include <kovra/slab.h>

struct kernfs_sb_info {
    super_block *sb;
    kernfs_root *root;
    const void *ns;
    list_head node;
};

static inline kernfs_sb_info *kernfs_info(super_block *sb) { return static_cast<kernfs_sb_info *>(sb->s_fs_info); }

static inline bool kernfs_active(const kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

static inline kernfs_node *kernfs_dentry_node(const dentry *d)
{
    return d->d_inode ? static_cast<kernfs_node *>(d->d_inode->i_private) : nullptr;
}

extern kmem_cache *kernfs_node_cache;
extern kmem_cache *kernfs_iattrs_cache;

// The tree lock: taken for reading and writing alike until the kernel has
// reader-writer semaphores.
void kernfs_lock(kernfs_root *root);
void kernfs_unlock(kernfs_root *root);

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned short flags);
int kernfs_add_one(kernfs_node *kn);
kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns);
bool kernfs_unlink_sibling(kernfs_node *kn);
kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos);

kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn, bool alloc);
void kernfs_iattrs_touch(kernfs_node *kn);

bool kernfs_should_drain_open_files(kernfs_node *kn);
void kernfs_drain_open_files(kernfs_node *kn);
void kernfs_open_init();
void kernfs_evict_inode(inode *inode);

extern const file_operations kernfs_file_fops;
extern const file_operations kernfs_dir_fops;
extern const inode_operations kernfs_dir_iops;
extern const inode_operations kernfs_file_iops;
extern const inode_operations kernfs_symlink_iops;
extern const dentry_operations kernfs_dops;
