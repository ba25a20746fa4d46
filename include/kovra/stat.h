// The kernel's attribute snapshot of an inode, filled by file systems and
// translated into the user records of the stat family.
#pragma once

#include <kovra/fs.h>
#include <abi/stat.h>

struct stat_result {
    u32 result_mask;
    umode_t mode;
    unsigned int nlink;
    u32 blksize;
    u64 attributes;
    u64 attributes_mask;
    u64 ino;
    dev_t dev;
    dev_t rdev;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    timespec64 atime;
    timespec64 mtime;
    timespec64 ctime;
    timespec64 btime;
    u64 blocks;
    u64 mnt_id;
    u32 dio_mem_align;
    u32 dio_offset_align;
};

void generic_fillattr(mnt_idmap *idmap, inode *inode, stat_result *stat);
void generic_fill_statx_attr(inode *inode, stat_result *stat);
int vfs_getattr_nosec(const path *path, stat_result *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr(const path *path, stat_result *stat, u32 request_mask, unsigned int query_flags);
int vfs_fstat(int fd, stat_result *stat);
int vfs_fstatat(int dfd, const char __user *filename, stat_result *stat, int flags);

void __inode_add_bytes(inode *inode, loff_t bytes);
void __inode_sub_bytes(inode *inode, loff_t bytes);
void inode_add_bytes(inode *inode, loff_t bytes);
void inode_sub_bytes(inode *inode, loff_t bytes);
void inode_set_bytes(inode *inode, loff_t bytes);
loff_t inode_get_bytes(inode *inode);
