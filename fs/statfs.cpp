// File-system statistics: the super block's numbers plus the flags of the
// mount they are seen through.

#include <kovra/fs.h>
#include <kovra/file.h>
#include <kovra/mount.h>
#include <kovra/namei.h>
#include <kovra/errno.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <abi/statfs.h>
#include <asm/ptrace.h>

namespace {

int flags_by_mnt(int mnt_flags)
{
    int flags = 0;
    if (mnt_flags & MNTF_READONLY)
        flags |= ST_RDONLY;
    if (mnt_flags & MNTF_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNTF_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNTF_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNTF_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNTF_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNTF_RELATIME)
        flags |= ST_RELATIME;
    if (mnt_flags & MNTF_NOSYMFOLLOW)
        flags |= ST_NOSYMFOLLOW;
    return flags;
}

int flags_by_sb(unsigned long s_flags)
{
    int flags = 0;
    if (s_flags & SBF_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & SBF_MANDLOCK)
        flags |= ST_MANDLOCK;
    if (s_flags & SBF_RDONLY)
        flags |= ST_RDONLY;
    return flags;
}

int statfs_by_dentry(dentry *d, statfs_result *buf)
{
    if (!d->d_sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    int retval = d->d_sb->s_op->statfs(d, buf);
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}

int user_statfs(const char __user *pathname, statfs_result *st)
{
    path p;
    int error = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW | WALK_AUTOMOUNT, &p);
    if (!error) {
        error = vfs_statfs(&p, st);
        path_put(&p);
    }
    return error;
}

int fd_statfs(int fd, statfs_result *st)
{
    fd_lookup_word f = fdget(static_cast<unsigned>(fd));
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_statfs(&fd_file(f)->f_path, st);
    fdput(f);
    return error;
}

long copy_out(const statfs_result &st, void __user *buf)
{
    return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : 0;
}

} // namespace

int vfs_get_fsid(dentry *d, u64 *fsid)
{
    statfs_result st;
    int error = statfs_by_dentry(d, &st);
    if (!error)
        memcpy(fsid, st.f_fsid, sizeof(*fsid));
    return error;
}

int vfs_statfs(const path *p, statfs_result *buf)
{
    int error = statfs_by_dentry(p->dentry, buf);
    if (!error)
        buf->f_flags = ST_VALID | flags_by_mnt(p->mnt->mnt_flags) | flags_by_sb(p->mnt->mnt_sb->s_flags);
    return error;
}

long __arm64_sys_statfs(const pt_regs *regs)
{
    statfs_result st;
    int error = user_statfs(reinterpret_cast<const char __user *>(SC_ARG(regs, 0)), &st);
    return error ? error : copy_out(st, reinterpret_cast<void __user *>(SC_ARG(regs, 1)));
}

long __arm64_sys_fstatfs(const pt_regs *regs)
{
    statfs_result st;
    int error = fd_statfs(static_cast<int>(SC_ARG(regs, 0)), &st);
    return error ? error : copy_out(st, reinterpret_cast<void __user *>(SC_ARG(regs, 1)));
}
