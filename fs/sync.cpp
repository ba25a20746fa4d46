// Pushing dirty data out: the whole system, one file system, one file.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/errno.h>
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

int sync_filesystem(super_block *sb)
{
    if (sb_rdonly(sb))
        return 0;
    if (sb->s_op->sync_fs) {
        int ret = sb->s_op->sync_fs(sb, 0);
        if (ret)
            return ret;
        return sb->s_op->sync_fs(sb, 1);
    }
    return 0;
}

// Every file system so far lives in memory only, none with a sync_fs
// method or a backing device: a system-wide sync has nothing to write.
void ksys_sync() {}

long __arm64_sys_sync(const pt_regs *)
{
    ksys_sync();
    return 0;
}

long __arm64_sys_syncfs(const pt_regs *regs)
{
    fd_lookup_word f = fdget(static_cast<unsigned>(SC_ARG(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    super_block *sb = fd_file(f)->f_path.dentry->d_sb;
    mutex_lock(&sb->s_umount);
    int ret = sync_filesystem(sb);
    mutex_unlock(&sb->s_umount);
    fdput(f);
    return ret;
}

int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync)
{
    if (!f->f_op || !f->f_op->fsync)
        return -EINVAL;
    return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file *f, int datasync) { return vfs_fsync_range(f, 0, MAX_LFS_FILESIZE, datasync); }

static long do_fsync(unsigned int fd, int datasync)
{
    fd_lookup_word f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int ret = vfs_fsync(fd_file(f), datasync);
    fdput(f);
    return ret;
}

long __arm64_sys_fsync(const pt_regs *regs) { return do_fsync(static_cast<unsigned>(SC_ARG(regs, 0)), 0); }
long __arm64_sys_fdatasync(const pt_regs *regs) { return do_fsync(static_cast<unsigned>(SC_ARG(regs, 0)), 1); }
