// Stand-ins around the permission and attribute sources: the caller's
// credentials come from g_caller, the clock stands still, and the file
// system's setattr slot applies the change the way memory-only ones do.

#include "perm_env.h"

#include "../../../fs/cred_view.h"

fake_caller g_caller;
int g_setattr_calls;
mnt_idmap nop_mnt_idmap;

kuid_t caller_fsuid() { return g_caller.fsuid; }
kgid_t caller_fsgid() { return g_caller.fsgid; }
kuid_t caller_uid() { return g_caller.fsuid; }
kgid_t caller_gid() { return g_caller.fsgid; }
bool caller_in_group(kgid_t gid) { return gid == g_caller.fsgid || g_caller.groups.count(gid); }
bool caller_capable(int cap) { return g_caller.caps.count(cap) != 0; }

timespec64 current_time(inode *) { return {1000, 0}; }

int simple_setattr(mnt_idmap *idmap, dentry *d, attr_change *attr)
{
    g_setattr_calls++;
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    if (attr->ia_valid & CHG_SIZE)
        d->d_inode->i_size = attr->ia_size;
    setattr_copy(idmap, d->d_inode, attr);
    return 0;
}

static const inode_operations plain_iops = {};

inode_fixture::inode_fixture(umode_t mode, kuid_t uid, kgid_t gid)
{
    sb.s_maxbytes = 1 << 20;
    sb.s_time_gran = 1;
    ino.i_mode = mode;
    ino.i_uid = uid;
    ino.i_gid = gid;
    ino.i_sb = &sb;
    ino.i_op = &plain_iops;
    d.d_inode = &ino;
    d.d_sb = &sb;
    d.d_parent = &d;
}

// No security module has a say in these tests.
int security_inode_permission(inode *, int) { return 0; }
