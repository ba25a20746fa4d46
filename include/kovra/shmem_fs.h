// tmpfs: files whose whole content lives in the page cache, and the unlinked
// files behind shared anonymous mappings.
#pragma once

#include <kovra/fs.h>
#include <kovra/fs_context.h>
#include <kovra/mempolicy.h>
#include <kovra/mm_types.h>
#include <kovra/percpu_counter.h>
#include <kovra/spinlock.h>

#define TMPFS_MAGIC 0x01021994
#define SHMEM_MAX_INDEX ((1UL << 51) - 1)
#define SHMEM_BOGO_DIRENT 20
#define SHMEM_SHORT_SYMLINK_LEN 128
#define SHMEM_INO_BATCH 1024
// Files of in-kernel users: exempt from security checks.
#define IFLAG_PRIVATE 0x200

// Seal bits of shmem_inode::seals.
#define F_SEAL_SEAL 0x1
#define F_SEAL_SHRINK 0x2
#define F_SEAL_GROW 0x4
#define F_SEAL_WRITE 0x8
#define F_SEAL_FUTURE_WRITE 0x10

// User-visible file flags of shmem_inode::file_flags.
#define FS_IMMUTABLE_FL 0x10
#define FS_APPEND_FL 0x20
#define FS_NODUMP_FL 0x40
#define FS_NOATIME_FL 0x80
#define SHMEM_FL_USER_MODIFIABLE 0xF0
#define SHMEM_FL_USER_VISIBLE 0x3DFFF
#define SHMEM_FL_INHERITED (FS_NODUMP_FL | FS_NOATIME_FL)

struct shmem_inode {
    spinlock_t lock;
    u32 seals;
    unsigned long flags;
    unsigned long charged_pages;
    unsigned long swapped_pages;
    unsigned long prealloc_end;
    list_head shrink_link;
    list_head swap_inodes_link;
    shared_policy_tree policy;
    list_head xattrs;
    spinlock_t xattr_lock;
    atomic_t swapoff_hold;
    timespec64 birth_time;
    u32 file_flags;
    inode vfs_inode;
};

static inline shmem_inode *SHMEM_I(inode *i)
{
    return reinterpret_cast<shmem_inode *>(reinterpret_cast<char *>(i) - __builtin_offsetof(shmem_inode, vfs_inode));
}

struct shmem_sb_state {
    unsigned long page_limit;
    percpu_counter pages_used;
    unsigned long inode_limit;
    unsigned long inodes_free;
    raw_spinlock_t state_lock;
    umode_t mode;
    u8 huge;
    kuid_t uid;
    kgid_t gid;
    bool wide_inode_numbers;
    u64 next_inode_number;
    u64 *inode_number_cache;
    mempolicy *mpol;
    spinlock_t shrinklist_lock;
    list_head shrinklist;
    unsigned long shrinklist_len;
};

static inline shmem_sb_state *SHMEM_SB(super_block *sb) { return static_cast<shmem_sb_state *>(sb->s_fs_info); }

// Bits of shmem_mount_options::given.
#define SHMEM_SEEN_BLOCKS 0x1
#define SHMEM_SEEN_INODES 0x2
#define SHMEM_SEEN_HUGE 0x4
#define SHMEM_SEEN_INUMS 0x8

struct shmem_mount_options {
    u64 blocks;
    u64 inodes;
    mempolicy *mpol;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    u8 wide_inode_numbers;
    int huge;
    u32 given;
};

enum shmem_lookup_mode {
    lookup_read = 0,
    lookup_noalloc = 1,
    lookup_cache = 2,
    lookup_write = 3,
    lookup_falloc = 4,
};

// The pages one fallocate has reached, published through i_private.
struct shmem_falloc_progress {
    void *waitq;
    unsigned long start;
    unsigned long next;
    unsigned long prealloc_count;
    unsigned long swapout_refused;
};

// Pages and their accounting (mm/shmem.cpp).
int shmem_get_folio_gfp(inode *inode, unsigned long index, struct page **pagep, shmem_lookup_mode mode, gfp_t gfp,
                        vm_area_struct *vma, fault_context *vmf, vm_fault_t *fault_type);
int shmem_get_folio(inode *inode, unsigned long index, struct page **pagep, shmem_lookup_mode mode);
struct page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
void shmem_recalc_inode(inode *inode);
bool shmem_charge(inode *inode, long pages);
void shmem_uncharge(inode *inode, long pages);
bool shmem_inode_acct_blocks(inode *inode, long pages);
void shmem_inode_unacct_blocks(inode *inode, long pages);
void shmem_truncate_range(inode *inode, loff_t lstart, loff_t lend);
void shmem_undo_range(inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
int shmem_setattr(mnt_idmap *idmap, dentry *d, attr_change *attr);
int shmem_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 request_mask, unsigned int flags);
long shmem_fallocate(file *f, int mode, loff_t offset, loff_t len);
void shmem_evict_inode(inode *inode);
bool shmem_is_huge(inode *inode, unsigned long index);
bool vma_is_shmem(const vm_area_struct *vma);
bool shmem_mapping(const address_space *mapping);
extern const aops shmem_aops;
extern const file_operations shmem_file_operations;
extern const inode_operations shmem_inode_operations;
extern const vma_operations shmem_vm_ops;

// The file system and its unlinked files (mm/shmem_fs.cpp).
int shmem_init_fs_context(fs_context *fc);
int shmem_parse_one(fs_context *fc, fs_param *param);
int shmem_parse_options(fs_context *fc, void *data);
int shmem_reconfigure(fs_context *fc);
int shmem_reserve_inode(super_block *sb, unsigned long *inop);
void shmem_free_inode(super_block *sb);
inode *shmem_get_inode(super_block *sb, inode *dir, umode_t mode, dev_t dev, unsigned long flags);
int shmem_statfs(dentry *d, statfs_result *buf);
// The mount options that differ from the defaults, as ",key=value" text.
int shmem_format_options(super_block *sb, char *buf, size_t size);
file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(vm_area_struct *vma);
extern vfsmount *shmem_internal_mount;
