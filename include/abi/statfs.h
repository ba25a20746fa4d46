// File-system statistics as statfs and fstatfs report them.
#pragma once

#include <abi/types.h>

struct statfs_result {
    __s64 f_type;
    __s64 f_bsize;
    __u64 f_blocks;
    __u64 f_bfree;
    __u64 f_bavail;
    __u64 f_files;
    __u64 f_ffree;
    __s32 f_fsid[2];
    __s64 f_namelen;
    __s64 f_frsize;
    __s64 f_flags;
    __s64 f_spare[4];
};
KOVRA_ABI_ASSERT(sizeof(struct statfs_result) == 120);
KOVRA_ABI_ASSERT(__builtin_offsetof(struct statfs_result, f_fsid) == 56);
KOVRA_ABI_ASSERT(__builtin_offsetof(struct statfs_result, f_namelen) == 64);
KOVRA_ABI_ASSERT(__builtin_offsetof(struct statfs_result, f_flags) == 80);

#define ST_RDONLY 0x1
#define ST_NOSUID 0x2
#define ST_NODEV 0x4
#define ST_NOEXEC 0x8
#define ST_SYNCHRONOUS 0x10
#define ST_VALID 0x20
#define ST_MANDLOCK 0x40
#define ST_NOATIME 0x400
#define ST_NODIRATIME 0x800
#define ST_RELATIME 0x1000
#define ST_NOSYMFOLLOW 0x2000
