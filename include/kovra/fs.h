// The file-system core records: inodes, super blocks, open files, their
// operation tables, and the interfaces between the VFS and file systems.
#pragma once

#include <kovra/atomic.h>
#include <kovra/dcache.h>
#include <kovra/ktime.h>
#include <kovra/list.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>
#include <kovra/uio.h>
#include <kovra/xarray.h>
#include <abi/fcntl.h>

typedef unsigned short umode_t;
#ifdef KOVRA_HOST
// The host C library already names device numbers.
#include <sys/types.h>
#else
typedef u32 dev_t;
#endif
typedef u32 kuid_t;
typedef u32 kgid_t;

struct file;
struct inode;
struct cdev;
struct super_block;
struct vfsmount;
struct fs_context;
struct file_system_type;
struct kiocb;
struct page;
struct readdir_context;
struct stat_result;
struct statfs_result;
struct attr_change;
struct seq_file;
struct poll_wait_table;
struct vm_area_struct;
// The identity mapping of mount owners; only the initial mapping exists.
struct mnt_idmap {
    int unused;
};
struct cred;

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))
// The compact 32-bit form of device numbers in archives and device nodes.
static inline dev_t new_decode_dev(u32 dev)
{
    unsigned major = (dev & 0xfff00) >> 8;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}
static inline u32 new_encode_dev(unsigned major, unsigned minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// File types and permission bits.
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_IRWXUGO 0777
#define S_IALLUGO 07777
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

// Directory-entry types reported by getdents.
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
static inline unsigned char fs_umode_to_dtype(umode_t mode) { return (mode & S_IFMT) >> 12; }

#define MAX_LFS_FILESIZE 0x7fffffffffffffffLL
#define RW_COUNT_MAX 0x7ffff000L
#define NAME_MAX 255
#define PATH_MAX 4096
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4

// i_opflags
#define IOPF_FASTPERM 0x1
#define IOPF_LOOKUP 0x2
#define IOPF_NOFOLLOW 0x4
#define IOPF_XATTR 0x8
#define IOPF_DEFAULT_READLINK 0x10

// i_flags
#define IFLAG_SYNC 0x1
#define IFLAG_NOATIME 0x2
#define IFLAG_APPEND 0x4
#define IFLAG_IMMUTABLE 0x8
#define IFLAG_DEAD 0x10
#define IFLAG_DIRSYNC 0x40
#define IFLAG_NOCMTIME 0x80
#define IFLAG_SWAPFILE 0x100
#define IFLAG_AUTOMOUNT 0x800
#define IFLAG_NOSEC 0x1000
#define IFLAG_KERNEL_FILE 0x20000

// i_state
#define I_DIRTY_SYNC (1UL << 0)
#define I_DIRTY_DATASYNC (1UL << 1)
#define I_DIRTY_PAGES (1UL << 2)
#define __I_NEW 3
#define I_NEW (1UL << __I_NEW)
#define I_WILL_FREE (1UL << 4)
#define I_FREEING (1UL << 5)
#define I_CLEAR (1UL << 6)
#define I_SYNC (1UL << 7)
#define I_REFERENCED (1UL << 8)
#define I_RELINKABLE (1UL << 10)
#define I_DIRTY_TIME (1UL << 11)
#define I_BEING_CREATED (1UL << 15)
#define I_NO_CACHE (1UL << 16)
#define I_LRU_PINNED (1UL << 19)
#define I_DIRTY_INODE (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY_ALL (I_DIRTY_INODE | I_DIRTY_PAGES | I_DIRTY_TIME)

// FILE_MODE_ bits of f_mode.
#define FILE_MODE_READ (1U << 0)
#define FILE_MODE_WRITE (1U << 1)
#define FILE_MODE_LSEEK (1U << 2)
#define FILE_MODE_PREAD (1U << 3)
#define FILE_MODE_PWRITE (1U << 4)
#define FILE_MODE_UNSIGNED_OFFSET (1U << 13)
#define FILE_MODE_PATH (1U << 14)
#define FILE_MODE_ATOMIC_POS (1U << 15)
#define FILE_MODE_WRITER (1U << 16)
#define FILE_MODE_CAN_READ (1U << 17)
#define FILE_MODE_CAN_WRITE (1U << 18)
#define FILE_MODE_OPENED (1U << 19)
#define FILE_MODE_CREATED (1U << 20)
#define FILE_MODE_STREAM (1U << 21)
#define FILE_MODE_CAN_ODIRECT (1U << 22)
#define FILE_MODE_NONOTIFY (1U << 26)
#define FILE_MODE_NOWAIT (1U << 27)
#define FILE_MODE_NEED_UNMOUNT (1U << 28)
#define FILE_MODE_NOACCOUNT (1U << 29)

// KIOCB_ request flags.
#define KIOCB_DSYNC 0x2
#define KIOCB_SYNC 0x4
#define KIOCB_APPEND 0x10
#define KIOCB_NOWAIT 0x80
#define KIOCB_DIRECT 0x20000

// MAY_ permission masks.
#define MAY_EXEC 0x1
#define MAY_WRITE 0x2
#define MAY_READ 0x4
#define MAY_APPEND 0x8
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20
#define MAY_CHDIR 0x40

// Super-block flags (s_flags).
#define SBF_RDONLY 0x1
#define SBF_NOSUID 0x2
#define SBF_NODEV 0x4
#define SBF_NOEXEC 0x8
#define SBF_SYNCHRONOUS 0x10
#define SBF_MANDLOCK 0x40
#define SBF_DIRSYNC 0x80
#define SBF_SILENT 0x8000
#define SBF_POSIXACL 0x10000
#define SBF_KERNMOUNT 0x400000
#define SBF_I_VERSION 0x800000
#define SBF_LAZYTIME 0x2000000
#define SBF_BORN 0x20000000
#define SBF_ACTIVE 0x40000000
#define SBF_NOUSER 0x80000000

// Flags of file-system types.
#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_RENAME_DOES_D_MOVE 0x8000

// renameat2 flags (the host C library of the host tests names them too).
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 0x1
#define RENAME_EXCHANGE 0x2
#define RENAME_WHITEOUT 0x4
#endif

struct path {
    vfsmount *mnt;
    dentry *dentry;
};

struct address_space;

struct aops {
    int (*writepage)(page *, void *);
    int (*read_folio)(file *, struct folio *);
    int (*writepages)(address_space *, void *);
    bool (*dirty_folio)(address_space *, struct folio *);
    void (*readahead)(void *);
    int (*write_begin)(file *, address_space *mapping, loff_t pos, unsigned len, page **pagep, void **fsdata);
    int (*write_end)(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *page,
                     void *fsdata);
    unsigned long (*bmap)(address_space *, unsigned long);
    void (*invalidate_folio)(struct folio *, size_t, size_t);
    bool (*release_folio)(struct folio *, gfp_t);
    void (*free_folio)(struct folio *);
    ssize_t (*direct_IO)(kiocb *, iov_iter *);
    int (*migrate_folio)(address_space *, struct folio *, struct folio *, int);
    int (*launder_folio)(struct folio *);
    bool (*is_partially_uptodate)(struct folio *, size_t, size_t);
    void (*is_dirty_writeback)(struct folio *, bool *, bool *);
    int (*error_remove_page)(address_space *, page *);
    int (*swap_activate)(void *, file *, void *);
    void (*swap_deactivate)(file *);
    int (*swap_rw)(kiocb *, iov_iter *);
};

// The page cache of one file: pages indexed by their offset in pages.
struct address_space {
    inode *host;
    xarray i_pages;
    gfp_t gfp_mask;
    unsigned long nrpages;
    unsigned long flags;
    const aops *a_ops;
    u32 wb_err;
    void *private_data;
};

struct inode_operations {
    dentry *(*lookup)(inode *, dentry *, unsigned int);
    const char *(*get_link)(dentry *, inode *, void *);
    int (*permission)(mnt_idmap *, inode *, int);
    void *(*get_acl)(mnt_idmap *, dentry *, int);
    int (*readlink)(dentry *, char __user *, int);
    int (*create)(mnt_idmap *, inode *, dentry *, umode_t, bool);
    int (*link)(dentry *, inode *, dentry *);
    int (*unlink)(inode *, dentry *);
    int (*symlink)(mnt_idmap *, inode *, dentry *, const char *);
    int (*mkdir)(mnt_idmap *, inode *, dentry *, umode_t);
    int (*rmdir)(inode *, dentry *);
    int (*mknod)(mnt_idmap *, inode *, dentry *, umode_t, dev_t);
    int (*rename)(mnt_idmap *, inode *, dentry *, inode *, dentry *, unsigned int);
    int (*setattr)(mnt_idmap *, dentry *, attr_change *);
    int (*getattr)(mnt_idmap *, const path *, stat_result *, u32, unsigned int);
    ssize_t (*listxattr)(dentry *, char *, size_t);
    int (*fiemap)(inode *, void *, u64, u64);
    int (*update_time)(inode *, int);
    int (*atomic_open)(inode *, dentry *, file *, unsigned, umode_t);
    int (*tmpfile)(mnt_idmap *, inode *, file *, umode_t);
    int (*set_acl)(mnt_idmap *, dentry *, void *, int);
    int (*fileattr_set)(mnt_idmap *, dentry *, void *);
    int (*fileattr_get)(dentry *, void *);
};

struct inode {
    umode_t i_mode;
    unsigned short i_opflags;
    kuid_t i_uid;
    kgid_t i_gid;
    unsigned int i_flags;
    void *i_acl;
    void *i_default_acl;
    const inode_operations *i_op;
    super_block *i_sb;
    address_space *i_mapping;
    void *i_security;
    unsigned long i_ino;
    const unsigned int i_nlink;
    dev_t i_rdev;
    loff_t i_size;
    timespec64 i_atime;
    timespec64 i_mtime;
    timespec64 i_ctime;
    spinlock_t i_lock;
    unsigned short i_bytes;
    u8 i_blkbits;
    u8 i_write_hint;
    u64 i_blocks;
    unsigned long i_state;
    // Serialises namespace and content changes.
    struct mutex i_rwsem;
    unsigned long dirtied_when;
    unsigned long dirtied_time_when;
    hlist_node i_hash;
    list_head i_io_list;
    list_head i_lru;
    list_head i_sb_list;
    list_head i_wb_list;
    union {
        hlist_head i_dentry;
        rcu_callback i_rcu;
    };
    u64 i_version;
    u64 i_sequence;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    atomic_t i_readcount;
    union {
        const struct file_operations *i_fop;
        void (*free_inode)(inode *);
    };
    void *i_flctx;
    address_space i_data;
    list_head i_devices;
    union {
        void *i_pipe;
        struct cdev *i_cdev;
        char *i_link;
        unsigned i_dir_seq;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    void *i_fsnotify_marks;
    void *i_crypt_info;
    void *i_verity_info;
    void *i_private;
};

struct super_block_ops {
    inode *(*alloc_inode)(super_block *sb);
    void (*destroy_inode)(inode *);
    void (*free_inode)(inode *);
    void (*dirty_inode)(inode *, int flags);
    int (*write_inode)(inode *, void *wbc);
    int (*drop_inode)(inode *);
    void (*evict_inode)(inode *);
    void (*put_super)(super_block *);
    int (*sync_fs)(super_block *sb, int wait);
    int (*freeze_super)(super_block *, int);
    int (*freeze_fs)(super_block *);
    int (*thaw_super)(super_block *, int);
    int (*unfreeze_fs)(super_block *);
    int (*statfs)(dentry *, statfs_result *);
    int (*remount_fs)(super_block *, int *, char *);
    void (*umount_begin)(super_block *);
    int (*show_options)(seq_file *, dentry *);
    int (*show_devname)(seq_file *, dentry *);
    int (*show_path)(seq_file *, dentry *);
    int (*show_stats)(seq_file *, dentry *);
    long (*nr_cached_objects)(super_block *, void *);
    long (*free_cached_objects)(super_block *, void *);
    void (*shutdown)(super_block *sb);
};

struct super_block {
    list_head s_list;
    dev_t s_dev;
    u8 s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    file_system_type *s_type;
    const super_block_ops *s_op;
    unsigned long s_flags;
    unsigned long s_iflags;
    unsigned long s_magic;
    dentry *s_root;
    // Held for writing while the super block is set up or torn down.
    struct mutex s_umount;
    int s_count;
    atomic_t s_active;
    const dentry_operations *s_d_op;
    hlist_node s_instances;
    list_head s_mounts;
    void *s_fs_info;
    u32 s_time_gran;
    s64 s_time_min;
    s64 s_time_max;
    char s_id[32];
    atomic_long_t s_remove_count;
    spinlock_t s_inode_list_lock;
    list_head s_inodes;
};

struct kiocb {
    file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(kiocb *, long);
    void *private_data;
    int ki_flags;
    u16 ki_ioprio;
};

struct file_operations {
    void *owner;
    loff_t (*llseek)(file *, loff_t, int);
    ssize_t (*read)(file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(file *, const char __user *, size_t, loff_t *);
    ssize_t (*read_iter)(kiocb *, iov_iter *);
    ssize_t (*write_iter)(kiocb *, iov_iter *);
    int (*iopoll)(kiocb *, void *, unsigned int);
    int (*iterate)(file *, readdir_context *);
    int (*iterate_shared)(file *, readdir_context *);
    unsigned (*poll)(file *, poll_wait_table *);
    long (*unlocked_ioctl)(file *, unsigned int, unsigned long);
    long (*compat_ioctl)(file *, unsigned int, unsigned long);
    int (*mmap)(file *, vm_area_struct *);
    unsigned long mmap_supported_flags;
    int (*open)(inode *, file *);
    int (*flush)(file *, void *);
    int (*release)(inode *, file *);
    int (*fsync)(file *, loff_t, loff_t, int);
    int (*fasync)(int, file *, int);
    int (*lock)(file *, int, void *);
    ssize_t (*sendpage)(file *, page *, int, size_t, loff_t *, int);
    unsigned long (*get_unmapped_area)(file *, unsigned long, unsigned long, unsigned long, unsigned long);
    int (*check_flags)(int);
    int (*flock)(file *, int, void *);
    ssize_t (*splice_write)(void *, file *, loff_t *, size_t, unsigned int);
    ssize_t (*splice_read)(file *, loff_t *, void *, size_t, unsigned int);
    void (*splice_eof)(file *);
    int (*setlease)(file *, int, void **, void **);
    long (*fallocate)(file *, int, loff_t, loff_t);
    void (*show_fdinfo)(seq_file *, file *);
    ssize_t (*copy_file_range)(file *, loff_t, file *, loff_t, size_t, unsigned int);
    loff_t (*remap_file_range)(file *, loff_t, file *, loff_t, loff_t, unsigned int);
    int (*fadvise)(file *, loff_t, loff_t, int);
    int (*uring_cmd)(void *, unsigned int);
    int (*uring_cmd_iopoll)(void *, void *, unsigned int);
};

struct file {
    union {
        u32 f_iocb_flags;
        list_head f_delayed_link;
        rcu_callback f_rcuhead;
    } f_u;
    struct path f_path;
    inode *f_inode;
    const file_operations *f_op;
    spinlock_t f_lock;
    atomic_long_t f_count;
    u32 f_flags;
    u32 f_mode;
    struct mutex f_pos_lock;
    loff_t f_pos;
    const cred *f_cred;
    u64 f_version;
    void *f_security;
    void *private_data;
    void *f_ep;
    address_space *f_mapping;
    u32 f_wb_err;
    u32 f_sb_err;
};

// One step of a directory listing: emit returns false when the caller's
// buffer is full.
typedef bool (*filldir_t)(readdir_context *, const char *, int, loff_t, u64, unsigned);
struct readdir_context {
    filldir_t actor;
    loff_t pos;
};
static inline bool dir_emit(readdir_context *ctx, const char *name, int namelen, u64 ino, unsigned type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}
static inline bool dir_emit_dot(file *f, readdir_context *ctx)
{
    return ctx->actor(ctx, ".", 1, ctx->pos, f->f_path.dentry->d_inode->i_ino, DT_DIR);
}

struct file_system_type {
    const char *name;
    int fs_flags;
    int (*init_fs_context)(fs_context *);
    const struct fs_param_spec *parameters;
    dentry *(*mount)(file_system_type *, int, const char *, void *);
    void (*kill_sb)(super_block *);
    void *owner;
    file_system_type *next;
    hlist_head fs_supers;
};

static inline inode *file_inode(const file *f) { return f->f_inode; }
static inline dentry *file_dentry(const file *f) { return f->f_path.dentry; }
static inline loff_t i_size_read(const inode *i_) { return READ_ONCE(i_->i_size); }
static inline void i_size_write(inode *i_, loff_t size) { WRITE_ONCE(i_->i_size, size); }
static inline bool IS_DEADDIR(const inode *i_) { return i_->i_flags & IFLAG_DEAD; }
static inline bool IS_APPEND(const inode *i_) { return i_->i_flags & IFLAG_APPEND; }
static inline bool IS_IMMUTABLE(const inode *i_) { return i_->i_flags & IFLAG_IMMUTABLE; }
static inline bool sb_rdonly(const super_block *sb) { return sb->s_flags & SBF_RDONLY; }

// The inode lock: exclusive for every user until a reader-writer semaphore
// exists.
static inline void inode_lock(inode *i_) KOVRA_NO_TSA { mutex_lock(&i_->i_rwsem); }
static inline void inode_unlock(inode *i_) KOVRA_NO_TSA { mutex_unlock(&i_->i_rwsem); }
static inline void inode_lock_shared(inode *i_) KOVRA_NO_TSA { mutex_lock(&i_->i_rwsem); }
static inline void inode_unlock_shared(inode *i_) KOVRA_NO_TSA { mutex_unlock(&i_->i_rwsem); }
static inline void inode_lock_nested(inode *i_, unsigned) KOVRA_NO_TSA { mutex_lock(&i_->i_rwsem); }

// Inodes (fs/inode.cpp).
inode *new_inode(super_block *sb);
inode *new_inode_pseudo(super_block *sb);
void inode_init_once(inode *i_);
int inode_init_always(super_block *sb, inode *i_);
void inode_sb_list_add(inode *i_);
void __insert_inode_hash(inode *i_, unsigned long hashval);
static inline void insert_inode_hash(inode *i_) { __insert_inode_hash(i_, i_->i_ino); }
void __remove_inode_hash(inode *i_);
inode *iget_locked(super_block *sb, unsigned long ino);
inode *ilookup(super_block *sb, unsigned long ino);
int insert_inode_locked(inode *i_);
void unlock_new_inode(inode *i_);
void discard_new_inode(inode *i_);
inode *igrab(inode *i_);
void __iget(inode *i_);
void ihold(inode *i_);
void iput(inode *i_);
int generic_delete_inode(inode *i_);
void clear_inode(inode *i_);
void evict_inodes(super_block *sb);
void set_nlink(inode *i_, unsigned int nlink);
void clear_nlink(inode *i_);
void drop_nlink(inode *i_);
void inc_nlink(inode *i_);
unsigned int get_next_ino();
void init_special_inode(inode *i_, umode_t mode, dev_t rdev);
void inode_init_owner(mnt_idmap *idmap, inode *i_, const inode *dir, umode_t mode);
void inode_nohighmem(inode *i_);
timespec64 current_time(inode *i_);
void mark_inode_dirty(inode *i_);
void inode_init_early();
void inode_init();
extern const file_operations no_open_fops;

// Character-device numbers and the operations an open of a device inode
// starts from.
#define CHRDEV_MAJOR_MAX 512
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
static inline int register_chrdev(unsigned int major, const char *name, const file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}
int chrdev_open(inode *i_, file *filp);
void chrdev_init();
extern const file_operations def_chr_fops;

// Super blocks (fs/super.cpp).
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
                     int (*set)(super_block *, fs_context *));
int set_anon_super(super_block *s, void *data);
int set_anon_super_fc(super_block *s, fs_context *fc);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);
void deactivate_locked_super(super_block *s);
void deactivate_super(super_block *s);
void generic_shutdown_super(super_block *sb);
int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *, fs_context *));
int vfs_get_tree(fs_context *fc);

// File-system types (fs/filesystems.cpp).
int register_filesystem(file_system_type *fs);
int unregister_filesystem(file_system_type *fs);
file_system_type *get_fs_type(const char *name);
void put_filesystem(file_system_type *fs);

// Open files (fs/file_table.cpp, fs/open.cpp).
file *alloc_empty_file(int flags, const cred *cred);
file *alloc_empty_file_noaccount(int flags, const cred *cred);
void fput(file *f);
void __fput_sync(file *f);
void flush_delayed_fput();
static inline file *get_file(file *f)
{
    atomic_long_inc(&f->f_count);
    return f;
}
void files_init();
// FILE_MODE_READ/WRITE from the access mode of open flags.
u32 OPEN_FMODE(int flags);
void files_maxfiles_init();
int finish_open(file *f_, dentry *d_, int (*open)(inode *, file *));
int vfs_open(const path *p_, file *f_);
file *dentry_open(const path *p_, int flags, const cred *creds);
file *filp_open(const char *filename, int flags, umode_t mode);
file *file_open_name(struct filename *name, int flags, umode_t mode);
int filp_close(file *filp, void *id);
int build_open_flags(int flags, umode_t mode, struct open_flags *op);
long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);
int vfs_truncate(const path *p_, loff_t length);
int do_truncate(mnt_idmap *idmap, dentry *d_, loff_t length, unsigned int time_attrs, file *filp);
int vfs_fchmod(file *f_, umode_t mode);
int vfs_fchown(file *f_, kuid_t user, kgid_t group);
int chmod_common(const path *p_, umode_t mode);
int chown_common(const path *p_, kuid_t user, kgid_t group);
int vfs_utimes(const path *p_, timespec64 *times);
long do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags);
int do_faccessat(int dfd, const char __user *filename, int mode, int flags);

// Read and write (fs/read_write.cpp).
ssize_t kernel_read(file *f_, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(file *f_, const void *buf, size_t count, loff_t *pos);
ssize_t vfs_read(file *f_, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(file *f_, const char __user *buf, size_t count, loff_t *pos);
loff_t vfs_llseek(file *f_, loff_t offset, int whence);
loff_t generic_file_llseek(file *f_, loff_t offset, int whence);
loff_t generic_file_llseek_size(file *f_, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t no_llseek(file *f_, loff_t offset, int whence);
int rw_verify_area(int read_write, file *f_, const loff_t *ppos, size_t count);
loff_t vfs_setpos(file *f_, loff_t offset, loff_t maxsize);
loff_t default_llseek(file *f_, loff_t offset, int whence);
// Devices without a position: seeking leaves it where it is.
static inline loff_t noop_llseek(file *f_, loff_t, int) { return f_->f_pos; }
loff_t fixed_size_llseek(file *f_, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(file *f_, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(file *f_, loff_t offset, int whence, loff_t size);
ssize_t vfs_iter_read(file *f_, iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iter_write(file *f_, iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iocb_iter_read(file *f_, kiocb *iocb, iov_iter *iter);
ssize_t vfs_iocb_iter_write(file *f_, kiocb *iocb, iov_iter *iter);
ssize_t vfs_readv(file *f_, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags);
ssize_t vfs_writev(file *f_, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags);
ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);

// ioctl (fs/ioctl.cpp): the file's own method, with "not mine" made -ENOTTY.
long vfs_ioctl(file *f_, unsigned int cmd, unsigned long arg);
static inline void init_sync_kiocb(kiocb *kiocb, file *filp)
{
    *kiocb = {};
    kiocb->ki_filp = filp;
    kiocb->ki_flags = filp->f_u.f_iocb_flags;
}
static inline u32 iocb_flags_for(u32 f_flags)
{
    u32 r = 0;
    if (f_flags & O_APPEND)
        r |= KIOCB_APPEND;
    if (f_flags & O_DIRECT)
        r |= KIOCB_DIRECT;
    if (f_flags & O_DSYNC)
        r |= KIOCB_DSYNC;
    if (f_flags & __O_SYNC)
        r |= KIOCB_SYNC;
    return r;
}
int iterate_dir(file *f_, readdir_context *ctx);

// The page cache of memory-only files (fs/filemap.cpp).
ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter);
ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from);
ssize_t generic_perform_write(kiocb *iocb, iov_iter *i);
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_setsize(inode *i_, loff_t newsize);
int page_symlink(inode *i_, const char *symname, int len);
const char *page_get_link(dentry *d_, inode *i_, void *done);
extern const inode_operations page_symlink_inode_operations;

// Namespace operations (fs/namei.cpp).
int vfs_create(mnt_idmap *idmap, inode *dir, dentry *d_, umode_t mode, bool want_excl);
int vfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d_, umode_t mode);
int vfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d_, umode_t mode, dev_t dev);
int vfs_symlink(mnt_idmap *idmap, inode *dir, dentry *d_, const char *oldname);
int vfs_link(dentry *old_dentry, mnt_idmap *idmap, inode *dir, dentry *new_dentry, inode **delegated);
int vfs_unlink(mnt_idmap *idmap, inode *dir, dentry *d_, inode **delegated);
int vfs_rmdir(mnt_idmap *idmap, inode *dir, dentry *d_);

int inode_permission(mnt_idmap *idmap, inode *i_, int mask);
int generic_permission(mnt_idmap *idmap, inode *i_, int mask);
bool inode_owner_or_capable(mnt_idmap *idmap, const inode *i_);
int __check_sticky(mnt_idmap *idmap, inode *dir, inode *i_);
int may_linkat(mnt_idmap *idmap, const path *link);
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_symlinks;

// The arguments of vfs_rename.
struct rename_request {
    mnt_idmap *old_mnt_userns;
    inode *old_dir;
    dentry *old_dentry;
    mnt_idmap *new_mnt_userns;
    inode *new_dir;
    dentry *new_dentry;
    inode **delegated_inode;
    unsigned int flags;
};
int vfs_rename(rename_request *rd);
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);

// Symbolic-link bodies (fs/symlink.cpp).
const char *vfs_get_link(dentry *d_, void *done);
int vfs_readlink(dentry *d_, char __user *buffer, int buflen);
int readlink_copy(char __user *buffer, int buflen, const char *link);

// Attribute changes (fs/attr.cpp). Bits of ia_valid:
#define CHG_MODE 0x1
#define CHG_UID 0x2
#define CHG_GID 0x4
#define CHG_SIZE 0x8
#define CHG_ATIME 0x10
#define CHG_MTIME 0x20
#define CHG_CTIME 0x40
#define CHG_ATIME_SET 0x80
#define CHG_MTIME_SET 0x100
#define CHG_FORCE 0x200
#define CHG_KILL_SUID 0x800
#define CHG_KILL_SGID 0x1000
#define CHG_FILE 0x2000
#define CHG_KILL_PRIV 0x4000
#define CHG_OPEN 0x8000
#define CHG_TIMES_SET 0x10000
#define CHG_TOUCH 0x20000

struct attr_change {
    unsigned int ia_valid;
    umode_t ia_mode;
    kuid_t ia_uid;
    kgid_t ia_gid;
    loff_t ia_size;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    file *ia_file;
};
int may_setattr(mnt_idmap *idmap, inode *i_, unsigned int ia_valid);
int inode_newsize_ok(const inode *i_, loff_t offset);
int setattr_prepare(mnt_idmap *idmap, dentry *d_, attr_change *attr);
void setattr_copy(mnt_idmap *idmap, inode *i_, const attr_change *attr);
int setattr_should_drop_sgid(mnt_idmap *idmap, const inode *i_);
int setattr_should_drop_suidgid(mnt_idmap *idmap, inode *i_);
int notify_change(mnt_idmap *idmap, dentry *d_, attr_change *attr, inode **delegated_inode);

// File-system statistics (fs/statfs.cpp).
int vfs_statfs(const path *p_, statfs_result *buf);
int vfs_get_fsid(dentry *d_, u64 *fsid);

// Writing back (fs/sync.cpp).
int sync_filesystem(super_block *sb);
void ksys_sync();
int vfs_fsync_range(file *f_, loff_t start, loff_t end, int datasync);
int vfs_fsync(file *f_, int datasync);

// Path names of dentries (fs/d_path.cpp).
char *d_path(const path *p_, char *buf, int buflen);
char *__d_path(const path *p_, const path *root, char *buf, int buflen);
char *d_absolute_path(const path *p_, char *buf, int buflen);
char *dentry_path_raw(const dentry *d_, char *buf, int buflen);
char *dentry_path(const dentry *d_, char *buf, int buflen);
char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...);
char *simple_dname(dentry *d_, char *buffer, int buflen);

// The library of memory-only file systems (fs/libfs.cpp).
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const super_block_ops simple_super_operations;
extern const dentry_operations simple_dentry_operations;
extern const aops ram_aops;
dentry *simple_lookup(inode *dir, dentry *d, unsigned int flags);
int simple_link(dentry *old_dentry, inode *dir, dentry *d);
int simple_unlink(inode *dir, dentry *d);
int simple_rmdir(inode *dir, dentry *d);
int simple_empty(dentry *d);
int simple_rename(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                  unsigned int flags);
int simple_setattr(mnt_idmap *idmap, dentry *d, attr_change *attr);
int simple_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 request_mask, unsigned int flags);
int simple_statfs(dentry *d, statfs_result *buf);
int simple_open(inode *i_, file *f_);
int always_delete_dentry(const dentry *d);
ssize_t generic_read_dir(file *f_, char __user *buf, size_t size, loff_t *ppos);
int noop_fsync(file *f_, loff_t start, loff_t end, int datasync);
int dcache_dir_open(inode *i_, file *f_);
int dcache_dir_close(inode *i_, file *f_);
loff_t dcache_dir_lseek(file *f_, loff_t offset, int whence);
int dcache_readdir(file *f_, readdir_context *ctx);
int simple_read_folio(file *f_, struct folio *folio);
int simple_write_begin(file *f_, address_space *mapping, loff_t pos, unsigned len, page **pagep, void **fsdata);
int simple_write_end(file *f_, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                     void *fsdata);
bool noop_dirty_folio(address_space *mapping, struct folio *folio);

// Ramfs (fs/ramfs/inode.cpp).
inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev);
int ramfs_init_fs_context(fs_context *fc);

extern mnt_idmap nop_mnt_idmap;
