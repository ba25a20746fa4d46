// Attribute queries: the snapshot a file system fills, its translation into
// the stat and statx records, and the inode's allocated-byte count.

#include <kovra/stat.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/file.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

void generic_fillattr(mnt_idmap *, inode *inode, stat_result *stat)
{
    // Only the initial id mapping exists: owners are reported as stored.
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    stat->blksize = 1U << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
}

void generic_fill_statx_attr(inode *inode, stat_result *stat)
{
    if (inode->i_flags & IFLAG_IMMUTABLE)
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    if (inode->i_flags & IFLAG_APPEND)
        stat->attributes |= STATX_ATTR_APPEND;
    stat->attributes_mask |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

int vfs_getattr_nosec(const path *path, stat_result *stat, u32 request_mask, unsigned int query_flags)
{
    inode *inode = path->dentry->d_inode;
    memset(stat, 0, sizeof(*stat));
    stat->result_mask = STATX_BASIC_STATS;
    if (inode->i_flags & IFLAG_AUTOMOUNT)
        stat->attributes |= STATX_ATTR_AUTOMOUNT;
    stat->attributes_mask |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
    if (inode->i_op && inode->i_op->getattr)
        return inode->i_op->getattr(path->mnt->mnt_idmap, path, stat, request_mask,
                                    query_flags & AT_STATX_SYNC_TYPE);
    generic_fillattr(path->mnt->mnt_idmap, inode, stat);
    return 0;
}

int vfs_getattr(const path *path, stat_result *stat, u32 request_mask, unsigned int query_flags)
{
    return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, stat_result *stat)
{
    file *f = fget_raw(static_cast<unsigned>(fd));
    if (!f)
        return -EBADF;
    int error = vfs_getattr(&f->f_path, stat, STATX_BASIC_STATS, 0);
    fput(f);
    return error;
}

static unsigned getname_statx_lookup_flags(int flags)
{
    unsigned lookup_flags = 0;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= WALK_FOLLOW;
    if (!(flags & AT_NO_AUTOMOUNT))
        lookup_flags |= WALK_AUTOMOUNT;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= WALK_EMPTY;
    return lookup_flags;
}

static int vfs_statx(int dfd, filename *name, int flags, stat_result *stat, u32 request_mask)
{
    constexpr int allowed = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE;
    if (flags & ~allowed)
        return -EINVAL;
    unsigned lookup_flags = getname_statx_lookup_flags(flags);
    path p;
    int error;
    for (;;) {
        error = filename_lookup(dfd, name, lookup_flags, &p, nullptr);
        if (error)
            return error;
        error = vfs_getattr(&p, stat, request_mask, static_cast<unsigned>(flags));
        stat->mnt_id = static_cast<u64>(real_mount(p.mnt)->mnt_id);
        stat->result_mask |= STATX_MNT_ID;
        if (p.mnt->mnt_root == p.dentry)
            stat->attributes |= STATX_ATTR_MOUNT_ROOT;
        stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
        path_put(&p);
        if (error != -ESTALE || (lookup_flags & WALK_REVAL))
            return error;
        lookup_flags |= WALK_REVAL;
    }
}

int vfs_fstatat(int dfd, const char __user *filename, stat_result *stat, int flags)
{
    struct filename *name = getname_flags(filename, getname_statx_lookup_flags(flags), nullptr);
    if (IS_ERR(name))
        return static_cast<int>(PTR_ERR(name));
    int ret = vfs_statx(dfd, name, flags | AT_NO_AUTOMOUNT, stat, STATX_BASIC_STATS);
    putname(name);
    return ret;
}

// The user encoding of device numbers in the stat records.
static u64 encode_dev(dev_t dev) { return new_encode_dev(MAJOR(dev), MINOR(dev)); }

static int cp_new_stat(const stat_result *stat, struct stat __user *statbuf)
{
    struct stat tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = stat->uid;
    tmp.st_gid = stat->gid;
    tmp.st_rdev = encode_dev(stat->rdev);
    tmp.st_size = stat->size;
    tmp.st_blksize = static_cast<__s32>(stat->blksize);
    tmp.st_blocks = static_cast<__s64>(stat->blocks);
    tmp.st_atime = stat->atime.tv_sec;
    tmp.st_atime_nsec = static_cast<__u64>(stat->atime.tv_nsec);
    tmp.st_mtime = stat->mtime.tv_sec;
    tmp.st_mtime_nsec = static_cast<__u64>(stat->mtime.tv_nsec);
    tmp.st_ctime = stat->ctime.tv_sec;
    tmp.st_ctime_nsec = static_cast<__u64>(stat->ctime.tv_nsec);
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static statx_timestamp to_statx_ts(const timespec64 &ts)
{
    return {ts.tv_sec, static_cast<__u32>(ts.tv_nsec), 0};
}

static int cp_statx(const stat_result *stat, struct statx __user *buffer)
{
    struct statx tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.stx_mask = stat->result_mask;
    tmp.stx_blksize = stat->blksize;
    tmp.stx_attributes = stat->attributes;
    tmp.stx_nlink = stat->nlink;
    tmp.stx_uid = stat->uid;
    tmp.stx_gid = stat->gid;
    tmp.stx_mode = stat->mode;
    tmp.stx_ino = stat->ino;
    tmp.stx_size = static_cast<__u64>(stat->size);
    tmp.stx_blocks = stat->blocks;
    tmp.stx_attributes_mask = stat->attributes_mask;
    tmp.stx_atime = to_statx_ts(stat->atime);
    tmp.stx_btime = to_statx_ts(stat->btime);
    tmp.stx_ctime = to_statx_ts(stat->ctime);
    tmp.stx_mtime = to_statx_ts(stat->mtime);
    tmp.stx_rdev_major = MAJOR(stat->rdev);
    tmp.stx_rdev_minor = MINOR(stat->rdev);
    tmp.stx_dev_major = MAJOR(stat->dev);
    tmp.stx_dev_minor = MINOR(stat->dev);
    tmp.stx_mnt_id = stat->mnt_id;
    tmp.stx_dio_mem_align = stat->dio_mem_align;
    tmp.stx_dio_offset_align = stat->dio_offset_align;
    return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int do_statx(int dfd, filename *name, unsigned flags, unsigned mask, struct statx __user *buffer)
{
    if (mask & STATX__RESERVED)
        return -EINVAL;
    if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
        return -EINVAL;
    stat_result stat;
    int error = vfs_statx(dfd, name, static_cast<int>(flags), &stat, mask);
    if (error)
        return error;
    return cp_statx(&stat, buffer);
}

long __arm64_sys_newfstat(const pt_regs *regs)
{
    stat_result stat;
    int error = vfs_fstat(static_cast<int>(SC_ARG(regs, 0)), &stat);
    if (error)
        return error;
    return cp_new_stat(&stat, reinterpret_cast<struct stat __user *>(SC_ARG(regs, 1)));
}

long __arm64_sys_newfstatat(const pt_regs *regs)
{
    stat_result stat;
    int error = vfs_fstatat(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                            &stat, static_cast<int>(SC_ARG(regs, 3)));
    if (error)
        return error;
    return cp_new_stat(&stat, reinterpret_cast<struct stat __user *>(SC_ARG(regs, 2)));
}

long __arm64_sys_statx(const pt_regs *regs)
{
    int flags = static_cast<int>(SC_ARG(regs, 2));
    filename *name =
        getname_flags(reinterpret_cast<const char __user *>(SC_ARG(regs, 1)), getname_statx_lookup_flags(flags), nullptr);
    if (IS_ERR(name))
        return PTR_ERR(name);
    long ret = do_statx(static_cast<int>(SC_ARG(regs, 0)), name, static_cast<unsigned>(flags),
                        static_cast<unsigned>(SC_ARG(regs, 3)), reinterpret_cast<struct statx __user *>(SC_ARG(regs, 4)));
    putname(name);
    return ret;
}

// The byte count: whole 512-byte units in i_blocks, the remainder in i_bytes.
void __inode_add_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks += static_cast<u64>(bytes >> 9);
    bytes &= 511;
    inode->i_bytes = static_cast<unsigned short>(inode->i_bytes + bytes);
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes -= 512;
    }
}

void __inode_sub_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks -= static_cast<u64>(bytes >> 9);
    bytes &= 511;
    if (inode->i_bytes < bytes) {
        inode->i_blocks--;
        inode->i_bytes += 512;
    }
    inode->i_bytes = static_cast<unsigned short>(inode->i_bytes - bytes);
}

void inode_add_bytes(inode *inode, loff_t bytes)
{
    spin_guard g(&inode->i_lock);
    __inode_add_bytes(inode, bytes);
}

void inode_sub_bytes(inode *inode, loff_t bytes)
{
    spin_guard g(&inode->i_lock);
    __inode_sub_bytes(inode, bytes);
}

void inode_set_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks = static_cast<u64>(bytes >> 9);
    inode->i_bytes = static_cast<unsigned short>(bytes & 511);
}

loff_t inode_get_bytes(inode *inode)
{
    spin_guard g(&inode->i_lock);
    return static_cast<loff_t>((inode->i_blocks << 9) + inode->i_bytes);
}
