// Symbolic-link bodies: reading a link's text into a user buffer.

#include <kovra/fs.h>
#include <kovra/namei.h>
#include <kovra/mount.h>
#include <kovra/errno.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <asm/ptrace.h>

int readlink_copy(char __user *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return static_cast<int>(PTR_ERR(link));
    int len = static_cast<int>(strlen(link));
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, static_cast<unsigned long>(len)))
        return -EFAULT;
    return len;
}

const char *vfs_get_link(dentry *d, void *done)
{
    if (!d_is_symlink(d))
        return ERR_PTR<const char>(-EINVAL);
    inode *inode = d_inode(d);
    return inode->i_op->get_link(d, inode, done);
}

int vfs_readlink(dentry *d, char __user *buffer, int buflen)
{
    inode *inode = d_inode(d);
    if (!(inode->i_opflags & IOPF_DEFAULT_READLINK)) {
        if (inode->i_op->readlink)
            return inode->i_op->readlink(d, buffer, buflen);
        if (!d_is_symlink(d))
            return -EINVAL;
        spin_guard g(&inode->i_lock);
        inode->i_opflags |= IOPF_DEFAULT_READLINK;
    }
    const char *link = inode->i_link;
    if (!link)
        link = inode->i_op->get_link(d, inode, nullptr);
    return readlink_copy(buffer, buflen, link);
}

static long do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    int empty = 0;
    filename *name = getname_flags(pathname, WALK_EMPTY, &empty);
    path p;
    long error = filename_lookup(dfd, name, WALK_EMPTY, &p, nullptr);
    putname(name);
    if (error)
        return error;
    inode *inode = d_backing_inode(p.dentry);
    if (d_is_symlink(p.dentry) || inode->i_op->readlink)
        error = vfs_readlink(p.dentry, buf, bufsiz);
    else
        error = empty ? -ENOENT : -EINVAL;
    path_put(&p);
    return error;
}

long __arm64_sys_readlinkat(const pt_regs *regs)
{
    return do_readlinkat(static_cast<int>(SC_ARG(regs, 0)), reinterpret_cast<const char __user *>(SC_ARG(regs, 1)),
                         reinterpret_cast<char __user *>(SC_ARG(regs, 2)), static_cast<int>(SC_ARG(regs, 3)));
}
