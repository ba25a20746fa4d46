// Directory entries: one name in one parent bound to an inode (or to nothing),
// found through a global hash keyed by parent and name hash.
#pragma once

#include <kovra/list.h>
#include <kovra/lockref.h>
#include <kovra/rcupdate.h>
#include <kovra/seqlock.h>
#include <kovra/types.h>

// The record around a member, nested members included.
#define member_container(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - __builtin_offsetof(type, member))

struct inode;
struct super_block;
struct path;
struct vfsmount;

// One path component: hash in the low half of hash_len, length in the high.
struct qstr {
    union {
        struct {
            u32 hash;
            u32 len;
        };
        u64 hash_len;
    };
    const unsigned char *name;
};
static_assert(sizeof(qstr) == 16);

#define hashlen_hash(hl) ((u32)(hl))
#define hashlen_len(hl) ((u32)((hl) >> 32))
#define hashlen_create(hash, len) (((u64)(len) << 32) | (u32)(hash))
#define QSTR_INIT(n, l) {{{.hash = 0, .len = (l)}}, (const unsigned char *)(n)}

#define DNAME_INLINE_LEN 32

// d_flags
#define D_OP_HASH 0x1u
#define D_OP_COMPARE 0x2u
#define D_OP_REVALIDATE 0x4u
#define D_OP_DELETE 0x8u
#define D_OP_PRUNE 0x10u
#define D_DISCONNECTED 0x20u
#define D_REFERENCED 0x40u
#define D_DONTCACHE 0x80u
#define D_CANT_MOUNT 0x100u
#define D_GENOCIDE 0x200u
#define D_SHRINK_LIST 0x400u
#define D_OP_WEAK_REVALIDATE 0x800u
#define D_PARENT_WATCHED 0x4000u
#define D_KILLED 0x8000u
#define D_MOUNTED 0x10000u
#define D_NEED_AUTOMOUNT 0x20000u
#define D_MANAGE_TRANSIT 0x40000u
#define D_MANAGED (D_MOUNTED | D_NEED_AUTOMOUNT | D_MANAGE_TRANSIT)
#define D_LRU_LIST 0x80000u
#define D_ENTRY_TYPE 0x700000u
#define D_MISS_TYPE 0x000000u
#define D_WHITEOUT_TYPE 0x100000u
#define D_DIRECTORY_TYPE 0x200000u
#define D_AUTODIR_TYPE 0x300000u
#define D_REGULAR_TYPE 0x400000u
#define D_SPECIAL_TYPE 0x500000u
#define D_SYMLINK_TYPE 0x600000u
#define D_MAY_FREE 0x800000u
#define D_FALLTHRU 0x1000000u
#define D_NOKEY_NAME 0x2000000u
#define D_OP_REAL 0x4000000u
#define D_IN_LOOKUP 0x10000000u
#define D_CURSOR 0x20000000u
#define D_NORCU 0x40000000u

struct dentry;

struct dentry_operations {
    int (*revalidate)(dentry *, unsigned int);
    int (*weak_revalidate)(dentry *, unsigned int);
    int (*hash)(const dentry *, qstr *);
    int (*compare)(const dentry *, unsigned int, const char *, const qstr *);
    int (*d_delete)(const dentry *);
    int (*d_init)(dentry *);
    void (*d_release)(dentry *);
    void (*d_prune)(dentry *);
    void (*d_iput)(dentry *, inode *);
    char *(*d_dname)(dentry *, char *, int);
    vfsmount *(*d_automount)(path *);
    int (*d_manage)(const path *, bool);
    dentry *(*d_real)(dentry *, const inode *);
};

// A hash-chain head whose bit 0 is the chain lock.
struct hlist_bl_head {
    hlist_node *first;
};

struct dentry {
    unsigned int d_flags;
    seqcount_t d_seq;
    hlist_node d_hash;
    dentry *d_parent;
    qstr d_name;
    inode *d_inode;
    unsigned char d_iname[DNAME_INLINE_LEN];
    lockref d_lockref;
    const dentry_operations *d_op;
    super_block *d_sb;
    unsigned long d_time;
    void *d_fsdata;
    list_head d_lru;
    list_head d_child;
    list_head d_subdirs;
    union {
        hlist_node d_alias;
        hlist_node d_in_lookup_hash;
        rcu_callback d_rcu;
    } d_u;
};

// A long name shared by the dentries (and snapshots) that carry it.
struct external_name {
    union {
        u32 count;
        rcu_callback head;
    } u;
    unsigned char name[];
};

struct dentry_name_snapshot {
    qstr name;
    unsigned char inline_name[DNAME_INLINE_LEN];
};

static inline bool d_unhashed(const dentry *d) { return d->d_hash.pprev == nullptr; }
static inline bool d_unlinked(const dentry *d) { return d_unhashed(d) && d->d_parent != d; }
static inline bool IS_ROOT(const dentry *d) { return d->d_parent == d; }
static inline unsigned int __d_entry_type(const dentry *d) { return READ_ONCE(d->d_flags) & D_ENTRY_TYPE; }
static inline bool d_is_miss(const dentry *d) { return __d_entry_type(d) == D_MISS_TYPE; }
static inline bool d_can_lookup(const dentry *d) { return __d_entry_type(d) == D_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const dentry *d) { return __d_entry_type(d) == D_AUTODIR_TYPE; }
static inline bool d_is_dir(const dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const dentry *d) { return __d_entry_type(d) == D_SYMLINK_TYPE; }
static inline bool d_is_reg(const dentry *d) { return __d_entry_type(d) == D_REGULAR_TYPE; }
static inline bool d_is_negative(const dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const dentry *d) { return !d_is_negative(d); }
static inline bool d_really_is_negative(const dentry *d) { return d->d_inode == nullptr; }
static inline bool d_really_is_positive(const dentry *d) { return d->d_inode != nullptr; }
static inline bool d_mountpoint(const dentry *d) { return READ_ONCE(d->d_flags) & D_MOUNTED; }
static inline inode *d_inode(const dentry *d) { return d->d_inode; }
static inline inode *d_backing_inode(const dentry *d) { return d->d_inode; }
static inline unsigned int d_count(const dentry *d) { return d->d_lockref.count; }

// Allocation and naming.
dentry *__d_alloc(super_block *sb, const qstr *name);
dentry *d_alloc(dentry *parent, const qstr *name);
dentry *d_alloc_anon(super_block *sb);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_pseudo(super_block *sb, const qstr *name);
dentry *d_alloc_cursor(dentry *parent);
void d_set_d_op(dentry *d_, const dentry_operations *op);
unsigned int d_flags_for_inode(inode *i_);
bool d_same_name(const dentry *d_, const dentry *parent, const qstr *name);

// The hash.
dentry *__d_lookup_rcu(const dentry *parent, const qstr *name, unsigned int *seqp);
dentry *__d_lookup(const dentry *parent, const qstr *name);
dentry *d_lookup(const dentry *parent, const qstr *name);
dentry *d_hash_and_lookup(dentry *dir, qstr *name);
void d_rehash(dentry *d_);
void __d_drop(dentry *d_);
void d_drop(dentry *d_);

// Attaching inodes.
void d_instantiate(dentry *d_, inode *i_);
void d_instantiate_new(dentry *d_, inode *i_);
void d_add(dentry *d_, inode *i_);
dentry *d_make_root(inode *root_inode);
dentry *d_find_any_alias(inode *i_);
dentry *d_find_alias(inode *i_);
void d_set_fallthru(dentry *d_);
// Renames: d takes target's place (target is unhashed), or the two swap.
void d_move(dentry *d_, dentry *target);
void d_exchange(dentry *d1, dentry *d2);
// The child of p1 on p2's ancestor chain, or null.
dentry *d_ancestor(dentry *p1, dentry *p2);
bool is_subdir(dentry *new_dentry, dentry *old_dentry);
void take_dentry_name_snapshot(dentry_name_snapshot *name, dentry *d_);
void release_dentry_name_snapshot(dentry_name_snapshot *name);

// References and teardown.
dentry *dget(dentry *d_);
dentry *dget_parent(dentry *d_);
void dput(dentry *d_);
void d_invalidate(dentry *d_);
void d_delete(dentry *d_);
void d_genocide(dentry *root);
void shrink_dcache_for_umount(super_block *sb);

void vfs_caches_init_early();
void vfs_caches_init();

// Global rename sequence: lookups that miss while it moves retry.
extern seqcount_t rename_lock_seq;
