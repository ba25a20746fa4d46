// fcntl: descriptor duplication, the close-on-exec flag, the changeable
// status flags and the pipe-size commands. There is no lock manager: lock
// queries see every range free and requests are granted. Signal owners,
// leases, directory notification and seals do not exist yet: -EINVAL.

#include <kovra/fs.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/file.h>
#include <kovra/pipe_fs_i.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

namespace {

constexpr unsigned F_DUPFD = 0;
constexpr unsigned F_GETFD = 1;
constexpr unsigned F_SETFD = 2;
constexpr unsigned F_GETFL = 3;
constexpr unsigned F_SETFL = 4;
constexpr unsigned F_GETLK = 5;
constexpr unsigned F_SETLK = 6;
constexpr unsigned F_SETLKW = 7;
constexpr unsigned F_OFD_GETLK = 36;
constexpr unsigned F_OFD_SETLK = 37;
constexpr unsigned F_OFD_SETLKW = 38;
constexpr unsigned F_DUPFD_CLOEXEC = 1030;
constexpr unsigned F_GET_RW_HINT = 1035;
constexpr unsigned F_SET_RW_HINT = 1036;
constexpr int FD_CLOEXEC = 1;
constexpr unsigned F_UNLCK = 2;
constexpr unsigned long RWH_WRITE_LIFE_EXTREME = 5;

// The bits F_SETFL may change.
constexpr u32 SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

// The user record of the lock commands.
struct flock {
    s16 l_type;
    s16 l_whence;
    u32 pad0;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
    u32 pad1;
};
static_assert(sizeof(flock) == 32 && __builtin_offsetof(flock, l_start) == 8 && __builtin_offsetof(flock, l_pid) == 24);

unsigned long nofile_limit() { return current->signal->rlim[7].rlim_cur; }

} // namespace

int f_dupfd(unsigned int from, file *f, unsigned flags)
{
    if (from >= nofile_limit())
        return -EINVAL;
    int fd = alloc_fd(from, static_cast<unsigned>(min(nofile_limit(), 0xffffffffUL)), flags);
    if (fd >= 0) {
        get_file(f);
        fd_install(static_cast<unsigned>(fd), f);
    }
    return fd;
}

static long setfl(int fd, file *filp, unsigned int arg)
{
    inode *inode = file_inode(filp);
    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
        return -EPERM;
    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME) && !inode_owner_or_capable(&nop_mnt_idmap, inode))
        return -EPERM;
    if (!S_ISFIFO(inode->i_mode) && (arg & O_DIRECT) && !(filp->f_mode & FILE_MODE_CAN_ODIRECT))
        return -EINVAL;
    if (filp->f_op->check_flags) {
        int error = filp->f_op->check_flags(static_cast<int>(arg));
        if (error)
            return error;
    }
    if (((arg ^ filp->f_flags) & O_ASYNC) && filp->f_op->fasync) {
        int error = filp->f_op->fasync(fd, filp, (arg & O_ASYNC) != 0);
        if (error < 0)
            return error;
    }
    spin_guard g(&filp->f_lock);
    filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    filp->f_u.f_iocb_flags = iocb_flags_for(filp->f_flags);
    return 0;
}

// Without a lock manager no lock is ever held: a query reports the range
// free and a request is granted.
static long fcntl_lock_query(unsigned cmd, unsigned long arg)
{
    auto __user *user = reinterpret_cast<flock __user *>(arg);
    flock fl;
    if (copy_from_user(&fl, user, sizeof(fl)))
        return -EFAULT;
    if (cmd == F_GETLK || cmd == F_OFD_GETLK) {
        fl.l_type = F_UNLCK;
        if (copy_to_user(user, &fl, sizeof(fl)))
            return -EFAULT;
    }
    return 0;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, file *filp)
{
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd(static_cast<unsigned>(min(arg, 0xffffffffUL)), filp, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd(static_cast<unsigned>(min(arg, 0xffffffffUL)), filp, O_CLOEXEC);
    case F_GETFD:
        return get_close_on_exec(static_cast<unsigned>(fd)) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec(static_cast<unsigned>(fd), arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return filp->f_flags;
    case F_SETFL:
        return setfl(fd, filp, static_cast<unsigned>(arg));
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return fcntl_lock_query(cmd, arg);
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        return pipe_fcntl(filp, cmd, arg);
    case F_GET_RW_HINT: {
        u64 hint = file_inode(filp)->i_write_hint;
        return copy_to_user(reinterpret_cast<void __user *>(arg), &hint, sizeof(hint)) ? -EFAULT : 0;
    }
    case F_SET_RW_HINT: {
        u64 hint;
        if (copy_from_user(&hint, reinterpret_cast<const void __user *>(arg), sizeof(hint)))
            return -EFAULT;
        if (hint > RWH_WRITE_LIFE_EXTREME)
            return -EINVAL;
        inode *inode = file_inode(filp);
        inode_lock(inode);
        inode->i_write_hint = static_cast<u8>(hint);
        inode_unlock(inode);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

static bool check_fcntl_cmd(unsigned cmd)
{
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL;
}

long __arm64_sys_fcntl(const pt_regs *regs)
{
    int fd = static_cast<int>(SC_ARG(regs, 0));
    unsigned cmd = static_cast<unsigned>(SC_ARG(regs, 1));
    file *f = fget_raw(static_cast<unsigned>(fd));
    if (!f)
        return -EBADF;
    long err = -EBADF;
    if (!(f->f_mode & FILE_MODE_PATH) || check_fcntl_cmd(cmd))
        err = do_fcntl(fd, cmd, SC_ARG(regs, 2), f);
    fput(f);
    return err;
}
