// ioctl: the commands every file understands, then the file's own method.
// Inode flags, extent maps, preallocation, cloning and freezing need file
// system support that does not exist yet; those commands reach the file's
// own method like any other.

#include <kovra/fs.h>
#include <kovra/errno.h>
#include <kovra/file.h>
#include <kovra/stat.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

namespace {

constexpr unsigned FIGETBSZ = 0x2;
constexpr unsigned FIONREAD_CMD = 0x541B;
constexpr unsigned FIONBIO = 0x5421;
constexpr unsigned FIONCLEX = 0x5450;
constexpr unsigned FIOCLEX = 0x5451;
constexpr unsigned FIOASYNC = 0x5452;
constexpr unsigned FIOQSIZE = 0x5460;

int ioctl_fionbio(file *filp, int __user *argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    spin_guard g(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    return 0;
}

int ioctl_fioasync(unsigned int fd, file *filp, int __user *argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    unsigned flag = on ? O_ASYNC : 0;
    if ((flag ^ filp->f_flags) & O_ASYNC) {
        if (!filp->f_op->fasync)
            return -ENOTTY;
        error = filp->f_op->fasync(static_cast<int>(fd), filp, on);
    }
    return error < 0 ? error : 0;
}

int ioctl_file_size(file *filp, int __user *argp)
{
    // The count may be negative past the end; it is passed on as it is.
    return put_user(static_cast<int>(i_size_read(file_inode(filp)) - filp->f_pos), argp);
}

long do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    auto __user *argp = reinterpret_cast<int __user *>(arg);
    inode *inode = file_inode(filp);
    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fd, true);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, false);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, argp);
    case FIOQSIZE:
        if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
            loff_t res = inode_get_bytes(inode);
            return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIGETBSZ:
        if (!inode->i_sb->s_blocksize)
            return -EINVAL;
        return put_user(static_cast<int>(inode->i_sb->s_blocksize), argp);
    case FIONREAD_CMD:
        if (!S_ISREG(inode->i_mode))
            return vfs_ioctl(filp, cmd, arg);
        return ioctl_file_size(filp, argp);
    default:
        return -ENOIOCTLCMD;
    }
}

} // namespace

long vfs_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

long __arm64_sys_ioctl(const pt_regs *regs)
{
    unsigned fd = static_cast<unsigned>(SC_ARG(regs, 0));
    unsigned cmd = static_cast<unsigned>(SC_ARG(regs, 1));
    unsigned long arg = SC_ARG(regs, 2);
    fd_lookup_word f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    long error = do_vfs_ioctl(fd_file(f), fd, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = vfs_ioctl(fd_file(f), cmd, arg);
    fdput(f);
    return error;
}
