// Access decisions of the file layer: the mode test with the capability
// overrides, the sticky-directory rule and the hard-link protection.

#include <kovra/fs.h>
#include <kovra/mount.h>
#include <kovra/errno.h>
#include <kovra/security.h>

#include "cred_view.h"

// The mode test alone: the owner sees only the owner bits; others see the
// group bits when they are in the group and the group and other bits differ
// in what is asked.
static int acl_permission_check(const inode *inode, int mask)
{
    unsigned mode = inode->i_mode;
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (caller_fsuid() == inode->i_uid)
        return (mask & ~(mode >> 6)) ? -EACCES : 0;
    if ((mask & (mode ^ (mode >> 3))) && caller_in_group(inode->i_gid))
        mode >>= 3;
    return (mask & ~mode) ? -EACCES : 0;
}

// A capability counts over an inode only when its ids are mapped.
static bool capable_wrt_inode_uidgid(const inode *inode, int cap)
{
    return ids_mapped(inode) && caller_capable(cap);
}

int generic_permission(mnt_idmap *, inode *inode, int mask)
{
    int ret = acl_permission_check(inode, mask);
    if (ret != -EACCES)
        return ret;
    if (S_ISDIR(inode->i_mode)) {
        if (!(mask & MAY_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
            return 0;
        if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (mask == MAY_READ && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
        return 0;
    // Overriding never makes a file executable that has no execute bit at all.
    if ((!(mask & MAY_EXEC) || (inode->i_mode & 0111)) && capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
        return 0;
    return -EACCES;
}

int inode_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    if (mask & MAY_WRITE) {
        umode_t mode = inode->i_mode;
        if (sb_rdonly(inode->i_sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(inode))
            return -EPERM;
        if (!ids_mapped(inode))
            return -EACCES;
    }
    const int ret = (inode->i_op->permission && !(inode->i_opflags & IOPF_FASTPERM))
                        ? inode->i_op->permission(idmap, inode, mask)
                        : generic_permission(idmap, inode, mask);
    return ret ? ret : security_inode_permission(inode, mask);
}

bool inode_owner_or_capable(mnt_idmap *, const inode *inode)
{
    return caller_fsuid() == inode->i_uid || capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

int __check_sticky(mnt_idmap *idmap, inode *dir, inode *inode)
{
    kuid_t fsuid = caller_fsuid();
    if (inode->i_uid == fsuid || dir->i_uid == fsuid)
        return 0;
    return !inode_owner_or_capable(idmap, inode);
}

int sysctl_protected_hardlinks = 1;
int sysctl_protected_symlinks = 1;

int may_linkat(mnt_idmap *idmap, const path *link)
{
    inode *inode = link->dentry->d_inode;
    if (!ids_mapped(inode))
        return -EOVERFLOW;
    if (!sysctl_protected_hardlinks)
        return 0;
    // A safe source: a plain regular file the caller could open read-write.
    umode_t mode = inode->i_mode;
    if (S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | 0010)) != (S_ISGID | 0010) &&
        !inode_permission(idmap, inode, MAY_READ | MAY_WRITE))
        return 0;
    if (inode_owner_or_capable(idmap, inode))
        return 0;
    return -EPERM;
}

