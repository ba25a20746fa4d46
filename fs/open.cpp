// Opening files: open flags, finishing an open on a path, the open and close
// system calls and truncation.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/fs_struct.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/security.h>
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

#include "cred_view.h"

#define VALID_OPEN_FLAGS                                                                                   \
    (O_RDONLY | O_WRONLY | O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC | \
     O_ASYNC | O_DIRECTORY | O_NOFOLLOW | O_DIRECT | O_LARGEFILE | O_NOATIME | O_CLOEXEC | O_SYNC | O_PATH |  \
     __O_TMPFILE)

int build_open_flags(int flags, umode_t mode, open_flags *op)
{
    int lookup_flags = 0;
    int acc_mode = "\004\002\006\006"[flags & O_ACCMODE];
    flags &= VALID_OPEN_FLAGS;
    if (flags & (O_CREAT | __O_TMPFILE))
        op->mode = (mode & S_IALLUGO) | S_IFREG;
    else
        op->mode = 0;
    flags &= ~O_CLOEXEC;
    if (flags & __O_SYNC)
        flags |= O_DSYNC;
    if (flags & __O_TMPFILE)
        return -EOPNOTSUPP;
    if (flags & O_PATH) {
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
        acc_mode = 0;
    }
    op->open_flag = flags;
    if (flags & O_TRUNC)
        acc_mode |= MAY_WRITE;
    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND;
    op->acc_mode = acc_mode;
    op->intent = (flags & O_PATH) ? 0 : WALK_OPEN;
    if (flags & O_CREAT) {
        op->intent |= WALK_CREATE;
        if (flags & O_EXCL) {
            op->intent |= WALK_EXCL;
            flags |= O_NOFOLLOW;
        }
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= WALK_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= WALK_FOLLOW;
    op->lookup_flags = lookup_flags;
    return 0;
}

static int do_dentry_open(file *f, inode *inode, int (*open)(struct inode *, file *))
{
    path_get(&f->f_path);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    if (f->f_flags & O_PATH) {
        f->f_mode = FILE_MODE_PATH | FILE_MODE_OPENED;
        return 0;
    }
    int error = 0;
    if ((f->f_mode & FILE_MODE_WRITE) && S_ISREG(inode->i_mode)) {
        error = mnt_want_write(f->f_path.mnt);
        if (error)
            goto cleanup;
        atomic_inc(&inode->i_writecount);
        f->f_mode |= FILE_MODE_WRITER;
    }
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FILE_MODE_ATOMIC_POS;
    f->f_op = inode->i_fop;
    if (!f->f_op) {
        error = -ENODEV;
        goto cleanup;
    }
    error = security_file_open(f);
    if (error)
        goto cleanup;
    f->f_mode |= FILE_MODE_LSEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE;
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup;
    }
    f->f_mode |= FILE_MODE_OPENED;
    if ((f->f_mode & FILE_MODE_READ) && (f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FILE_MODE_CAN_READ;
    if ((f->f_mode & FILE_MODE_WRITE) && (f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FILE_MODE_CAN_WRITE;
    if (!f->f_op->llseek)
        f->f_mode &= ~FILE_MODE_LSEEK;
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    f->f_u.f_iocb_flags = iocb_flags_for(f->f_flags);
    return 0;
cleanup:
    if (f->f_mode & FILE_MODE_WRITER) {
        atomic_dec(&inode->i_writecount);
        mnt_drop_write(f->f_path.mnt);
        f->f_mode &= ~FILE_MODE_WRITER;
    }
    path_put(&f->f_path);
    f->f_path = {};
    f->f_inode = nullptr;
    return error;
}

int finish_open(file *f, dentry *d, int (*open)(inode *, file *))
{
    f->f_path.dentry = d;
    return do_dentry_open(f, d->d_inode, open);
}

int vfs_open(const path *p, file *f)
{
    f->f_path = *p;
    return do_dentry_open(f, p->dentry->d_inode, nullptr);
}

file *dentry_open(const path *p, int flags, const cred *creds)
{
    file *f = alloc_empty_file(flags, creds);
    if (IS_ERR(f))
        return f;
    int error = vfs_open(p, f);
    if (error) {
        fput(f);
        return ERR_PTR<file>(error);
    }
    return f;
}

file *file_open_name(filename *name, int flags, umode_t mode)
{
    open_flags op;
    int err = build_open_flags(flags, mode, &op);
    if (err)
        return ERR_PTR<file>(err);
    return do_filp_open(AT_FDCWD, name, &op);
}

file *filp_open(const char *filename, int flags, umode_t mode)
{
    struct filename *name = getname_kernel(filename);
    if (IS_ERR(name))
        return ERR_CAST<file>(name);
    file *f = file_open_name(name, flags, mode);
    putname(name);
    return f;
}

long do_sys_open(int dfd, const char __user *name, int flags, umode_t mode)
{
    open_flags op;
    int err = build_open_flags(flags, mode, &op);
    if (err)
        return err;
    filename *tmp = getname(name);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd >= 0) {
        file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd(static_cast<unsigned>(fd));
            fd = static_cast<int>(PTR_ERR(f));
        } else {
            fd_install(static_cast<unsigned>(fd), f);
        }
    }
    putname(tmp);
    return fd;
}

int filp_close(file *filp, void *id)
{
    if (!atomic_long_read(&filp->f_count)) {
        pr_err("VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (filp->f_op && filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    fput(filp);
    return retval;
}

int do_truncate(mnt_idmap *idmap, dentry *d, loff_t length, unsigned int time_attrs, file *filp)
{
    if (length < 0)
        return -EINVAL;
    attr_change newattrs{};
    newattrs.ia_size = length;
    newattrs.ia_valid = CHG_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= CHG_FILE;
    }
    // Growing or cutting a set-id program must not keep its privileges.
    int ret = setattr_should_drop_suidgid(idmap, d->d_inode);
    if (ret)
        newattrs.ia_valid |= static_cast<unsigned>(ret) | CHG_FORCE;
    inode_lock(d->d_inode);
    ret = notify_change(idmap, d, &newattrs, nullptr);
    inode_unlock(d->d_inode);
    return ret;
}

// Write access to an inode that is not being executed (-ETXTBSY otherwise).
static int get_write_access(inode *inode)
{
    int c = atomic_read(&inode->i_writecount);
    do {
        if (c < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
    return 0;
}

static void put_write_access(inode *inode) { atomic_dec(&inode->i_writecount); }

int vfs_truncate(const path *p, loff_t length)
{
    inode *inode = p->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    int error = mnt_want_write(p->mnt);
    if (error)
        return error;
    error = inode_permission(&nop_mnt_idmap, inode, MAY_WRITE);
    if (!error && IS_APPEND(inode))
        error = -EPERM;
    if (!error)
        error = get_write_access(inode);
    if (!error) {
        error = do_truncate(&nop_mnt_idmap, p->dentry, length, 0, nullptr);
        put_write_access(inode);
    }
    mnt_drop_write(p->mnt);
    return error;
}

static long do_sys_truncate(const char __user *pathname, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    path p;
    int error = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &p);
    if (!error) {
        error = vfs_truncate(&p, length);
        path_put(&p);
    }
    return error;
}

static long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    if (length < 0)
        return -EINVAL;
    fd_lookup_word f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    file *filp = fd_file(f);
    long error = -EINVAL;
    if (filp->f_flags & O_LARGEFILE)
        small = 0;
    dentry *d = filp->f_path.dentry;
    inode *inode = d->d_inode;
    if (!S_ISREG(inode->i_mode) || !(filp->f_mode & FILE_MODE_WRITE))
        goto out;
    if (small && length > 0x7fffffffLL)
        goto out;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto out;
    error = do_truncate(&nop_mnt_idmap, d, length, CHG_MTIME | CHG_CTIME, filp);
out:
    fdput(f);
    return error;
}

long __arm64_sys_truncate(const pt_regs *regs)
{
    return do_sys_truncate(reinterpret_cast<const char __user *>(SC_ARG(regs, 0)),
                           static_cast<loff_t>(SC_ARG(regs, 1)));
}

long __arm64_sys_ftruncate(const pt_regs *regs)
{
    return do_sys_ftruncate(static_cast<unsigned>(SC_ARG(regs, 0)), static_cast<loff_t>(SC_ARG(regs, 1)), 1);
}

int chmod_common(const path *p, umode_t mode)
{
    inode *inode = p->dentry->d_inode;
    int error = mnt_want_write(p->mnt);
    if (error)
        return error;
    inode_lock(inode);
    attr_change newattrs{};
    newattrs.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
    newattrs.ia_valid = CHG_MODE | CHG_CTIME;
    error = notify_change(&nop_mnt_idmap, p->dentry, &newattrs, nullptr);
    inode_unlock(inode);
    mnt_drop_write(p->mnt);
    return error;
}

int vfs_fchmod(file *f, umode_t mode) { return chmod_common(&f->f_path, mode); }

static long do_fchmodat(int dfd, const char __user *filename, umode_t mode)
{
    path p;
    int error = user_path_at(dfd, filename, WALK_FOLLOW, &p);
    if (!error) {
        error = chmod_common(&p, mode);
        path_put(&p);
    }
    return error;
}

long __arm64_sys_fchmod(const pt_regs *regs)
{
    fd_lookup_word f = fdget(static_cast<unsigned>(SC_ARG(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    int err = vfs_fchmod(fd_file(f), static_cast<umode_t>(SC_ARG(regs, 1)));
    fdput(f);
    return err;
}

long __arm64_sys_fchmodat(const pt_regs *regs)
{
    return do_fchmodat(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                       static_cast<umode_t>(SC_ARG(regs, 2)));
}

// The caller holds write access to the mount.
int chown_common(const path *p, kuid_t user, kgid_t group)
{
    inode *inode = p->dentry->d_inode;
    attr_change newattrs{};
    newattrs.ia_valid = CHG_CTIME;
    if (user != INVALID_UID) {
        newattrs.ia_valid |= CHG_UID;
        newattrs.ia_uid = user;
    }
    if (group != INVALID_GID) {
        newattrs.ia_valid |= CHG_GID;
        newattrs.ia_gid = group;
    }
    inode_lock(inode);
    if (!S_ISDIR(inode->i_mode))
        newattrs.ia_valid |= CHG_KILL_SUID | CHG_KILL_PRIV | setattr_should_drop_sgid(&nop_mnt_idmap, inode);
    int error = notify_change(&nop_mnt_idmap, p->dentry, &newattrs, nullptr);
    inode_unlock(inode);
    return error;
}

static long do_fchownat(int dfd, const char __user *filename, kuid_t user, kgid_t group, int flag)
{
    if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= WALK_EMPTY;
    path p;
    int error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error)
        return error;
    error = mnt_want_write(p.mnt);
    if (!error) {
        error = chown_common(&p, user, group);
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return error;
}

int vfs_fchown(file *f, kuid_t user, kgid_t group)
{
    int error = mnt_want_write(f->f_path.mnt);
    if (error)
        return error;
    error = chown_common(&f->f_path, user, group);
    mnt_drop_write(f->f_path.mnt);
    return error;
}

long __arm64_sys_fchownat(const pt_regs *regs)
{
    return do_fchownat(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                       static_cast<kuid_t>(SC_ARG(regs, 2)), static_cast<kgid_t>(SC_ARG(regs, 3)),
                       static_cast<int>(SC_ARG(regs, 4)));
}

long __arm64_sys_fchown(const pt_regs *regs)
{
    fd_lookup_word f = fdget(static_cast<unsigned>(SC_ARG(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    int err = vfs_fchown(fd_file(f), static_cast<kuid_t>(SC_ARG(regs, 1)), static_cast<kgid_t>(SC_ARG(regs, 2)));
    fdput(f);
    return err;
}

// access() answers for the real ids; with every caller root the real and
// effective identities coincide, so only the checks remain.
int do_faccessat(int dfd, const char __user *filename, int mode, int flags)
{
    if (mode & ~7)
        return -EINVAL;
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EACCESS | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= WALK_EMPTY;
    path p;
    int res = user_path_at(dfd, filename, lookup_flags, &p);
    if (res)
        return res;
    inode *inode = p.dentry->d_inode;
    if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode) && (p.mnt->mnt_flags & MNTF_NOEXEC)) {
        res = -EACCES;
        goto out;
    }
    res = inode_permission(&nop_mnt_idmap, inode, mode | MAY_ACCESS);
    // Devices, fifos and sockets stay writable on a read-only mount.
    if (!res && (mode & MAY_WRITE) && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode) &&
        !S_ISFIFO(inode->i_mode) && !S_ISSOCK(inode->i_mode) && __mnt_is_readonly(p.mnt))
        res = -EROFS;
out:
    path_put(&p);
    return res;
}

long __arm64_sys_faccessat(const pt_regs *regs)
{
    return do_faccessat(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                        static_cast<int>(SC_ARG(regs, 2)), 0);
}

long __arm64_sys_faccessat2(const pt_regs *regs)
{
    return do_faccessat(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                        static_cast<int>(SC_ARG(regs, 2)), static_cast<int>(SC_ARG(regs, 3)));
}

long __arm64_sys_openat(const pt_regs *regs)
{
    return do_sys_open(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                       static_cast<int>(SC_ARG(regs, 2)), static_cast<umode_t>(SC_ARG(regs, 3)));
}

long __arm64_sys_close(const pt_regs *regs)
{
    int retval = close_fd(static_cast<unsigned>(SC_ARG(regs, 0)));
    // A close interrupted by a signal has still closed the descriptor.
    if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
        retval == -ERESTART_RESTARTBLOCK)
        retval = -EINTR;
    return retval;
}

long __arm64_sys_chdir(const pt_regs *regs)
{
    path p;
    int error = user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(SC_ARG(regs, 0)),
                             WALK_FOLLOW | WALK_DIRECTORY, &p);
    if (error)
        return error;
    error = inode_permission(&nop_mnt_idmap, p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_pwd(current->fs, &p);
    path_put(&p);
    return error;
}

long __arm64_sys_fchdir(const pt_regs *regs)
{
    fd_lookup_word f = fdget(static_cast<unsigned>(SC_ARG(regs, 0)));
    if (fd_empty(f))
        return -EBADF;
    file *filp = fd_file(f);
    int error = -ENOTDIR;
    if (d_can_lookup(filp->f_path.dentry)) {
        error = inode_permission(&nop_mnt_idmap, file_inode(filp), MAY_EXEC | MAY_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &filp->f_path);
    }
    fdput(f);
    return error;
}

long __arm64_sys_chroot(const pt_regs *regs)
{
    path p;
    int error = user_path_at(AT_FDCWD, reinterpret_cast<const char __user *>(SC_ARG(regs, 0)),
                             WALK_FOLLOW | WALK_DIRECTORY, &p);
    if (error)
        return error;
    error = inode_permission(&nop_mnt_idmap, p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error && !caller_capable(CAP_SYS_CHROOT))
        error = -EPERM;
    if (!error)
        set_fs_root(current->fs, &p);
    path_put(&p);
    return error;
}
