// Setting a file's access and modification times.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/errno.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <abi/time.h>
#include <asm/ptrace.h>

#define UTIME_NOW ((1L << 30) - 1L)
#define UTIME_OMIT ((1L << 30) - 2L)

static bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

int vfs_utimes(const path *p, timespec64 *times)
{
    if (times) {
        if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
            return -EINVAL;
        if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
            times = nullptr;
    }
    int error = mnt_want_write(p->mnt);
    if (error)
        return error;
    attr_change newattrs{};
    newattrs.ia_valid = CHG_CTIME | CHG_MTIME | CHG_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~CHG_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= CHG_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~CHG_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= CHG_MTIME_SET;
        }
        newattrs.ia_valid |= CHG_TIMES_SET;
    } else {
        newattrs.ia_valid |= CHG_TOUCH;
    }
    inode *inode = p->dentry->d_inode;
    inode_lock(inode);
    error = notify_change(&nop_mnt_idmap, p->dentry, &newattrs, nullptr);
    inode_unlock(inode);
    mnt_drop_write(p->mnt);
    return error;
}

static long do_utimes_fd(int fd, timespec64 *times, int flags)
{
    if (flags)
        return -EINVAL;
    fd_lookup_word f = fdget(static_cast<unsigned>(fd));
    if (fd_empty(f))
        return -EBADF;
    long error = vfs_utimes(&fd_file(f)->f_path, times);
    fdput(f);
    return error;
}

static long do_utimes_path(int dfd, const char __user *filename, timespec64 *times, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= WALK_EMPTY;
    path p;
    long error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error)
        return error;
    error = vfs_utimes(&p, times);
    path_put(&p);
    return error;
}

long do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags)
{
    if (filename == nullptr && dfd != AT_FDCWD)
        return do_utimes_fd(dfd, times, flags);
    return do_utimes_path(dfd, filename, times, flags);
}

long __arm64_sys_utimensat(const pt_regs *regs)
{
    auto utimes = reinterpret_cast<const __kernel_timespec __user *>(SC_ARG(regs, 2));
    timespec64 tstimes[2];
    if (utimes) {
        __kernel_timespec k[2];
        if (copy_from_user(k, utimes, sizeof(k)))
            return -EFAULT;
        for (int i = 0; i < 2; i++) {
            tstimes[i].tv_sec = k[i].tv_sec;
            tstimes[i].tv_nsec = static_cast<long>(k[i].tv_nsec);
        }
        // Nothing to change: not even the name is looked up.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                     utimes ? tstimes : nullptr, static_cast<int>(SC_ARG(regs, 3)));
}
