// What the file layer asks of the caller's credentials: its file-system ids,
// its groups and its capabilities. The permission rules are written against
// these calls alone, so host tests can stand in for the caller.
#pragma once

#include <kovra/cred.h>
#include <kovra/fs.h>

#define CAP_SYS_CHROOT 18

kuid_t caller_fsuid();
kgid_t caller_fsgid();
kuid_t caller_uid();
kgid_t caller_gid();
bool caller_in_group(kgid_t gid);
bool caller_capable(int cap);

// An inode whose owner or group has no mapping cannot be judged by its ids.
static inline bool ids_mapped(const inode *inode)
{
    return inode->i_uid != INVALID_UID && inode->i_gid != INVALID_GID;
}
