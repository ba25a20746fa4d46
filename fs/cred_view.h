// What the file layer asks of the caller's credentials: its file-system ids,
// its groups and its capabilities. Tasks carry no credentials yet, so the
// kernel's answers are those of the initial, fully privileged root; the
// permission rules are written against these calls so they stay correct
// once credentials exist.
#pragma once

#include <kovra/fs.h>

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21
#define CAP_MKNOD 27

#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)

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
