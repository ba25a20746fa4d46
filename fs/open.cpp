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
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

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

int do_truncate(mnt_idmap *, dentry *d, loff_t length, unsigned int, file *)
{
    if (length < 0)
        return -EINVAL;
    inode *inode = d->d_inode;
    inode_lock(inode);
    truncate_setsize(inode, length);
    inode->i_mtime = inode->i_ctime = current_time(inode);
    inode_unlock(inode);
    return 0;
}

int vfs_truncate(const path *p, loff_t length)
{
    inode *inode = p->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    return do_truncate(&nop_mnt_idmap, p->dentry, length, 0, nullptr);
}

int chmod_common(const path *p, umode_t mode)
{
    inode *inode = p->dentry->d_inode;
    inode_lock(inode);
    inode->i_mode = static_cast<umode_t>((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
    inode->i_ctime = current_time(inode);
    inode_unlock(inode);
    return 0;
}

int chown_common(const path *p, kuid_t user, kgid_t group)
{
    inode *inode = p->dentry->d_inode;
    inode_lock(inode);
    if (user != static_cast<kuid_t>(-1))
        inode->i_uid = user;
    if (group != static_cast<kgid_t>(-1))
        inode->i_gid = group;
    inode->i_ctime = current_time(inode);
    inode_unlock(inode);
    return 0;
}

int vfs_fchmod(file *f, umode_t mode) { return chmod_common(&f->f_path, mode); }
int vfs_fchown(file *f, kuid_t user, kgid_t group) { return chown_common(&f->f_path, user, group); }

int vfs_utimes(const path *p, timespec64 *times)
{
    inode *inode = p->dentry->d_inode;
    inode_lock(inode);
    if (times) {
        inode->i_atime = times[0];
        inode->i_mtime = times[1];
    }
    inode->i_ctime = current_time(inode);
    inode_unlock(inode);
    return 0;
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
