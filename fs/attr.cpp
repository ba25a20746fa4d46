// Attribute changes: who may change an inode's owner, group, mode, size
// and times, and the one path (notify_change) every such change takes.

#include <kovra/fs.h>
#include <kovra/errno.h>
#include <kovra/bug.h>

#include "cred_view.h"

static bool in_group_or_capable(const inode *inode, kgid_t gid)
{
    return caller_in_group(gid) || (inode->i_uid != INVALID_UID && caller_capable(CAP_FSETID));
}

int setattr_should_drop_sgid(mnt_idmap *, const inode *inode)
{
    umode_t mode = inode->i_mode;
    if (!(mode & S_ISGID))
        return 0;
    if (mode & 0010)
        return CHG_KILL_SGID;
    if (!in_group_or_capable(inode, inode->i_gid))
        return CHG_KILL_SGID;
    return 0;
}

int setattr_should_drop_suidgid(mnt_idmap *idmap, inode *inode)
{
    int kill = 0;
    if (inode->i_mode & S_ISUID)
        kill = CHG_KILL_SUID;
    kill |= setattr_should_drop_sgid(idmap, inode);
    if (kill && !caller_capable(CAP_FSETID) && S_ISREG(inode->i_mode))
        return kill;
    return 0;
}

int may_setattr(mnt_idmap *idmap, inode *inode, unsigned int ia_valid)
{
    if (ia_valid & (CHG_MODE | CHG_UID | CHG_GID | CHG_TIMES_SET)) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }
    // Touching to now needs only write access, except on an immutable file.
    if ((ia_valid & CHG_TOUCH) && IS_IMMUTABLE(inode))
        return -EPERM;
    if ((ia_valid & CHG_TOUCH) && !inode_owner_or_capable(idmap, inode))
        return inode_permission(idmap, inode, MAY_WRITE);
    return 0;
}

int inode_newsize_ok(const inode *inode, loff_t offset)
{
    if (offset < 0)
        return -EINVAL;
    if (inode->i_size < offset) {
        if (offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else if (inode->i_flags & IFLAG_SWAPFILE) {
        return -ETXTBSY;
    }
    return 0;
}

static bool chown_ok(const inode *inode, kuid_t uid)
{
    if (caller_fsuid() == inode->i_uid && uid == inode->i_uid)
        return true;
    return caller_capable(CAP_CHOWN);
}

static bool chgrp_ok(const inode *inode, kgid_t gid)
{
    if (caller_fsuid() == inode->i_uid && (gid == inode->i_gid || caller_in_group(gid)))
        return true;
    return caller_capable(CAP_CHOWN);
}

int setattr_prepare(mnt_idmap *idmap, dentry *d, attr_change *attr)
{
    inode *inode = d_inode(d);
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & CHG_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }
    if (ia_valid & CHG_FORCE)
        return 0;
    if ((ia_valid & CHG_UID) && !chown_ok(inode, attr->ia_uid))
        return -EPERM;
    if ((ia_valid & CHG_GID) && !chgrp_ok(inode, attr->ia_gid))
        return -EPERM;
    if (ia_valid & CHG_MODE) {
        if (!inode_owner_or_capable(idmap, inode))
            return -EPERM;
        kgid_t gid = (ia_valid & CHG_GID) ? attr->ia_gid : inode->i_gid;
        if (!in_group_or_capable(inode, gid))
            attr->ia_mode &= ~S_ISGID;
    }
    if ((ia_valid & (CHG_MTIME_SET | CHG_ATIME_SET | CHG_TIMES_SET)) && !inode_owner_or_capable(idmap, inode))
        return -EPERM;
    return 0;
}

void setattr_copy(mnt_idmap *, inode *inode, const attr_change *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & CHG_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & CHG_GID)
        inode->i_gid = attr->ia_gid;
    if (ia_valid & CHG_ATIME)
        inode->i_atime = attr->ia_atime;
    if (ia_valid & CHG_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (ia_valid & CHG_CTIME)
        inode->i_ctime = attr->ia_ctime;
    if (ia_valid & CHG_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_or_capable(inode, inode->i_gid))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}

// Times below the file system's granularity are cut, not rounded.
static timespec64 timestamp_truncate(timespec64 t, const inode *inode)
{
    u32 gran = inode->i_sb->s_time_gran;
    if (gran >= 1000000000)
        t.tv_nsec = 0;
    else if (gran > 1)
        t.tv_nsec -= t.tv_nsec % gran;
    return t;
}

int notify_change(mnt_idmap *idmap, dentry *d, attr_change *attr, inode **)
{
    inode *inode = d->d_inode;
    umode_t mode = inode->i_mode;
    int error = may_setattr(idmap, inode, attr->ia_valid);
    if (error)
        return error;
    if (attr->ia_valid & CHG_MODE) {
        if (S_ISLNK(inode->i_mode))
            return -EOPNOTSUPP;
        if (attr->ia_mode & (S_ISUID | S_ISGID))
            inode->i_flags &= ~IFLAG_NOSEC;
    }
    timespec64 now = current_time(inode);
    attr->ia_ctime = now;
    attr->ia_atime = (attr->ia_valid & CHG_ATIME_SET) ? timestamp_truncate(attr->ia_atime, inode) : now;
    attr->ia_mtime = (attr->ia_valid & CHG_MTIME_SET) ? timestamp_truncate(attr->ia_mtime, inode) : now;
    // No security module keeps file capabilities: nothing to remove.
    attr->ia_valid &= ~CHG_KILL_PRIV;
    BUG_ON((attr->ia_valid & (CHG_KILL_SUID | CHG_KILL_SGID)) && (attr->ia_valid & CHG_MODE));
    if ((attr->ia_valid & CHG_KILL_SUID) && (mode & S_ISUID)) {
        attr->ia_valid |= CHG_MODE;
        attr->ia_mode = mode & ~S_ISUID;
    }
    if ((attr->ia_valid & CHG_KILL_SGID) && (mode & S_ISGID)) {
        if (!(attr->ia_valid & CHG_MODE)) {
            attr->ia_valid |= CHG_MODE;
            attr->ia_mode = mode;
        }
        attr->ia_mode &= ~S_ISGID;
    }
    if (!(attr->ia_valid & ~(CHG_KILL_SUID | CHG_KILL_SGID)))
        return 0;
    if ((attr->ia_valid & CHG_UID) ? attr->ia_uid == INVALID_UID : inode->i_uid == INVALID_UID)
        return -EOVERFLOW;
    if ((attr->ia_valid & CHG_GID) ? attr->ia_gid == INVALID_GID : inode->i_gid == INVALID_GID)
        return -EOVERFLOW;
    if (inode->i_op->setattr)
        return inode->i_op->setattr(idmap, d, attr);
    return simple_setattr(idmap, d, attr);
}
