// Path-based file operations for start-up code: kernel strings, acting as
// the calling kernel task.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/fs_struct.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/errno.h>
#include <kovra/sched.h>
#include <kovra/string.h>

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page)
{
    path p;
    int ret = kern_path(dir_name, WALK_FOLLOW, &p);
    if (ret)
        return ret;
    ret = path_mount(dev_name, &p, type_page, flags, data_page);
    path_put(&p);
    return ret;
}

int init_chdir(const char *filename)
{
    path p;
    int error = kern_path(filename, WALK_FOLLOW | WALK_DIRECTORY, &p);
    if (error)
        return error;
    error = inode_permission(&nop_mnt_idmap, p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_pwd(current->fs, &p);
    path_put(&p);
    return error;
}

int init_chroot(const char *filename)
{
    path p;
    int error = kern_path(filename, WALK_FOLLOW | WALK_DIRECTORY, &p);
    if (error)
        return error;
    error = inode_permission(&nop_mnt_idmap, p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_root(current->fs, &p);
    path_put(&p);
    return error;
}

int init_chown(const char *filename, kuid_t user, kgid_t group, int flags)
{
    path p;
    int error = kern_path(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW, &p);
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

int init_chmod(const char *filename, umode_t mode)
{
    path p;
    int error = kern_path(filename, WALK_FOLLOW, &p);
    if (error)
        return error;
    error = chmod_common(&p, mode);
    path_put(&p);
    return error;
}

int init_eaccess(const char *filename)
{
    path p;
    int error = kern_path(filename, WALK_FOLLOW, &p);
    if (error)
        return error;
    error = inode_permission(&nop_mnt_idmap, p.dentry->d_inode, MAY_ACCESS);
    path_put(&p);
    return error;
}

// The type bits of what name refers to, or a negative error.
int init_stat_mode(const char *filename, int flags)
{
    path p;
    int error = kern_path(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW, &p);
    if (error)
        return error;
    int mode = p.dentry->d_inode->i_mode;
    path_put(&p);
    return mode;
}

int init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        dev = 0;
    else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
        return -EINVAL;
    path p;
    dentry *d = kern_path_create(AT_FDCWD, filename, &p, 0);
    if (IS_ERR(d))
        return static_cast<int>(PTR_ERR(d));
    if (!(p.dentry->d_inode->i_sb->s_flags & SBF_POSIXACL))
        mode &= ~current_umask();
    int error = vfs_mknod(&nop_mnt_idmap, p.dentry->d_inode, d, mode, new_decode_dev(dev));
    done_path_create(&p, d);
    return error;
}

int init_link(const char *oldname, const char *newname)
{
    path old_path, new_path;
    int error = kern_path(oldname, 0, &old_path);
    if (error)
        return error;
    dentry *d = kern_path_create(AT_FDCWD, newname, &new_path, 0);
    error = static_cast<int>(PTR_ERR_OR_ZERO(d));
    if (!IS_ERR(d)) {
        if (old_path.mnt != new_path.mnt)
            error = -EXDEV;
        else
            error = vfs_link(old_path.dentry, &nop_mnt_idmap, new_path.dentry->d_inode, d, nullptr);
        done_path_create(&new_path, d);
    }
    path_put(&old_path);
    return error;
}

int init_symlink(const char *oldname, const char *newname)
{
    path p;
    dentry *d = kern_path_create(AT_FDCWD, newname, &p, 0);
    if (IS_ERR(d))
        return static_cast<int>(PTR_ERR(d));
    int error = vfs_symlink(&nop_mnt_idmap, p.dentry->d_inode, d, oldname);
    done_path_create(&p, d);
    return error;
}

int init_unlink(const char *pathname) { return static_cast<int>(do_unlinkat(AT_FDCWD, getname_kernel(pathname))); }

int init_mkdir(const char *pathname, umode_t mode)
{
    path p;
    dentry *d = kern_path_create(AT_FDCWD, pathname, &p, WALK_DIRECTORY);
    if (IS_ERR(d))
        return static_cast<int>(PTR_ERR(d));
    if (!(p.dentry->d_inode->i_sb->s_flags & SBF_POSIXACL))
        mode &= ~current_umask();
    int error = vfs_mkdir(&nop_mnt_idmap, p.dentry->d_inode, d, mode);
    done_path_create(&p, d);
    return error;
}

int init_rmdir(const char *pathname) { return static_cast<int>(do_rmdir(AT_FDCWD, getname_kernel(pathname))); }

int init_utimes(const char *filename, timespec64 *ts)
{
    path p;
    int error = kern_path(filename, 0, &p);
    if (error)
        return error;
    error = vfs_utimes(&p, ts);
    path_put(&p);
    return error;
}

int init_dup(file *f)
{
    int fd = get_unused_fd_flags(0);
    if (fd < 0)
        return fd;
    fd_install(static_cast<unsigned>(fd), get_file(f));
    return 0;
}
