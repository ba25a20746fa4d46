// The attribute records of the stat family as AArch64 tasks see them, and
// the bits of the extended attribute query.
#pragma once

#include <abi/types.h>

struct stat {
    __u64 st_dev;
    __u64 st_ino;
    __u32 st_mode;
    __u32 st_nlink;
    __u32 st_uid;
    __u32 st_gid;
    __u64 st_rdev;
    __u64 __pad1;
    __s64 st_size;
    __s32 st_blksize;
    __s32 __pad2;
    __s64 st_blocks;
    __s64 st_atime;
    __u64 st_atime_nsec;
    __s64 st_mtime;
    __u64 st_mtime_nsec;
    __s64 st_ctime;
    __u64 st_ctime_nsec;
    __u32 __unused4;
    __u32 __unused5;
};
KOVRA_ABI_ASSERT(sizeof(struct stat) == 128);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct stat, st_mode) == 16);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct stat, st_rdev) == 32);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct stat, st_size) == 48);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct stat, st_blksize) == 56);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct stat, st_blocks) == 64);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct stat, st_atime) == 72);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct stat, st_ctime_nsec) == 112);

struct statx_timestamp {
    __s64 tv_sec;
    __u32 tv_nsec;
    __s32 __reserved;
};
KOVRA_ABI_ASSERT(sizeof(struct statx_timestamp) == 16);

struct statx {
    __u32 stx_mask;
    __u32 stx_blksize;
    __u64 stx_attributes;
    __u32 stx_nlink;
    __u32 stx_uid;
    __u32 stx_gid;
    __u16 stx_mode;
    __u16 __spare0;
    __u64 stx_ino;
    __u64 stx_size;
    __u64 stx_blocks;
    __u64 stx_attributes_mask;
    struct statx_timestamp stx_atime;
    struct statx_timestamp stx_btime;
    struct statx_timestamp stx_ctime;
    struct statx_timestamp stx_mtime;
    __u32 stx_rdev_major;
    __u32 stx_rdev_minor;
    __u32 stx_dev_major;
    __u32 stx_dev_minor;
    __u64 stx_mnt_id;
    __u32 stx_dio_mem_align;
    __u32 stx_dio_offset_align;
    __u64 __spare3[12];
};
KOVRA_ABI_ASSERT(sizeof(struct statx) == 256);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct statx, stx_mode) == 28);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct statx, stx_attributes_mask) == 56);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct statx, stx_atime) == 64);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct statx, stx_mtime) == 112);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct statx, stx_rdev_major) == 128);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct statx, stx_mnt_id) == 144);
KOVRA_ABI_ASSERT(KOVRA_ABI_OFFSETOF(struct statx, stx_dio_offset_align) == 156);

#define STATX_TYPE 0x1U
#define STATX_MODE 0x2U
#define STATX_NLINK 0x4U
#define STATX_UID 0x8U
#define STATX_GID 0x10U
#define STATX_ATIME 0x20U
#define STATX_MTIME 0x40U
#define STATX_CTIME 0x80U
#define STATX_INO 0x100U
#define STATX_SIZE 0x200U
#define STATX_BLOCKS 0x400U
#define STATX_BASIC_STATS 0x7ffU
#define STATX_BTIME 0x800U
#define STATX_MNT_ID 0x1000U
#define STATX_DIOALIGN 0x2000U
#define STATX__RESERVED 0x80000000U

#define STATX_ATTR_IMMUTABLE 0x10
#define STATX_ATTR_APPEND 0x20
#define STATX_ATTR_AUTOMOUNT 0x1000
#define STATX_ATTR_MOUNT_ROOT 0x2000
#define STATX_ATTR_DAX 0x200000
