// Kernfs: an in-memory tree of named nodes (directories, files, links) that
// subsystems build and tear down at run time, presented to the VFS with
// active references that let removal wait for callbacks in flight.
#pragma once

#include <kovra/atomic.h>
#include <kovra/fs.h>
#include <kovra/idr.h>
#include <kovra/list.h>
#include <kovra/rbtree.h>
#include <kovra/spinlock.h>
#include <kovra/types.h>
#include <kovra/wait.h>

struct kernfs_node;
struct kernfs_root;
struct kernfs_open_ctx;
struct kernfs_open_state;
struct kernfs_iattrs;
struct poll_wait_table;

// Node flags; the low four bits are the type.
enum : unsigned short {
    KERNFS_DIR = 0x0001,
    KERNFS_FILE = 0x0002,
    KERNFS_LINK = 0x0004,
    KERNFS_TYPE_MASK = 0x000f,
    KERNFS_ACTIVATED = 0x0010,
    KERNFS_NS = 0x0020,
    KERNFS_HAS_SEQ_SHOW = 0x0040,
    KERNFS_HAS_MMAP = 0x0080,
    KERNFS_HIDDEN = 0x0200,
    KERNFS_SUICIDAL = 0x0400,
    KERNFS_SUICIDED = 0x0800,
    KERNFS_EMPTY_DIR = 0x1000,
    KERNFS_HAS_RELEASE = 0x2000,
    KERNFS_REMOVING = 0x4000,
};

// Root flags.
enum : unsigned int {
    KERNFS_ROOT_CREATE_DEACTIVATED = 0x1,
    KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x2,
    KERNFS_ROOT_SUPPORT_EXPORTOP = 0x4,
    KERNFS_ROOT_SUPPORT_USER_XATTR = 0x8,
};

// A deactivated node's active count sits at this bias plus its users.
#define KN_DEACTIVATED_BIAS (-0x7fffffff)

// The buffer a seq_show callback formats into: `count` bytes are used of
// `size`; a callback that runs out of room sets count to size and the
// reader retries with a larger buffer.
struct seq_file {
    // Page-aligned, as attribute formatters check; buf_alloc is what to free.
    char *buf;
    char *buf_alloc;
    size_t size;
    size_t count;
    loff_t index;
    void *private_data;
};
static inline size_t seq_get_buf(seq_file *m, char **bufp)
{
    *bufp = m->buf + m->count;
    return m->size - m->count;
}
static inline void seq_commit(seq_file *m, int num)
{
    if (num < 0)
        m->count = m->size;
    else
        m->count += static_cast<size_t>(num);
}
static inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }

struct kernfs_dir_callbacks {
    int (*show_options)(seq_file *sf, kernfs_root *root);
    int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(kernfs_node *kn);
    int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
    int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_root *root);
};

struct kernfs_root {
    kernfs_node *kn;
    unsigned int flags;
    idr ino_idr;
    u32 last_id_lowbits;
    u32 id_highbits;
    const kernfs_dir_callbacks *syscall_ops;
    list_head supers;
    waitqueue_head deactivate_waitq;
    // Held for every change of the tree's shape; a plain mutex until the
    // kernel has reader-writer semaphores, so readers exclude each other too.
    struct mutex kernfs_rwsem;
};

struct kernfs_elem_dir {
    unsigned long subdirs;
    rbtree_root children;
    kernfs_root *root;
    unsigned long rev;
};

struct kernfs_elem_symlink {
    kernfs_node *target_kn;
};

struct kernfs_node_ops;
struct kernfs_elem_attr {
    const kernfs_node_ops *ops;
    kernfs_open_state *open;
    loff_t size;
    kernfs_node *notify_next;
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    kernfs_node *parent;
    const char *name;
    rbtree_node rb;
    const void *ns;
    unsigned int hash;
    union {
        kernfs_elem_dir dir;
        kernfs_elem_symlink symlink;
        kernfs_elem_attr attr;
    };
    void *priv;
    u64 id;
    unsigned short flags;
    umode_t mode;
    kernfs_iattrs *iattr;
};

struct kernfs_node_ops {
    int (*open)(kernfs_open_ctx *of);
    void (*release)(kernfs_open_ctx *of);
    int (*seq_show)(seq_file *sf, void *v);
    void *(*seq_start)(seq_file *sf, loff_t *ppos);
    void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(seq_file *sf, void *v);
    ssize_t (*read)(kernfs_open_ctx *of, char *buf, size_t bytes, loff_t off);
    size_t atomic_write_len;
    bool prealloc;
    ssize_t (*write)(kernfs_open_ctx *of, char *buf, size_t bytes, loff_t off);
    unsigned int (*poll)(kernfs_open_ctx *of, poll_wait_table *pt);
    int (*mmap)(kernfs_open_ctx *of, vm_area_struct *vma);
};

struct kernfs_open_ctx {
    kernfs_node *kn;
    file *file;
    seq_file *seq;
    void *priv;
    struct mutex mutex;
    struct mutex prealloc_mutex;
    int event;
    list_head list;
    // Page-aligned for the formatters; prealloc_alloc is what to free.
    char *prealloc_buf;
    char *prealloc_alloc;
    size_t atomic_write_len;
    bool mmapped : 1;
    bool released : 1;
    const void *vm_ops;
};

struct kernfs_open_state {
    atomic_t event;
    waitqueue_head poll;
    list_head files;
    unsigned int nr_mmapped;
    unsigned int nr_to_release;
};

struct kernfs_iattrs {
    kuid_t ia_uid;
    kgid_t ia_gid;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
};

// The private data of a mount context of a kernfs-based file system.
struct kernfs_mount_ctx {
    kernfs_root *root;
    void *ns_tag;
    unsigned long magic;
    bool new_sb_created;
};

static inline unsigned short kernfs_type(const kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }
static inline bool kernfs_ns_enabled(const kernfs_node *kn) { return kn->flags & KERNFS_NS; }
static inline void kernfs_enable_ns(kernfs_node *kn) { kn->flags |= KERNFS_NS; }
static inline u32 kernfs_id_ino(u64 id) { return static_cast<u32>(id); }
static inline u32 kernfs_id_gen(u64 id) { return static_cast<u32>(id >> 32); }
static inline kernfs_node *kernfs_of(const kernfs_open_ctx *of) { return of->kn; }

void kernfs_init();
kernfs_root *kernfs_create_root(const kernfs_dir_callbacks *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(kernfs_root *root);
kernfs_node *kernfs_root_to_node(kernfs_root *root);
kernfs_root *kernfs_root_of(const kernfs_node *kn);

kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void *priv, const void *ns);
kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name);
kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target);
kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  loff_t size, const kernfs_node_ops *ops, void *priv, const void *ns,
                                  const void *key);

kernfs_node *kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_get_active(kernfs_node *kn);
void kernfs_put_active(kernfs_node *kn);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns);
kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id);
kernfs_node *kernfs_get_parent(kernfs_node *kn);
static inline kernfs_node *kernfs_find_and_get(kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen);
static inline int kernfs_path(kernfs_node *kn, char *buf, size_t buflen)
{
    return kernfs_path_from_node(kn, nullptr, buf, buflen);
}
void pr_cont_kernfs_name(kernfs_node *kn);
void pr_cont_kernfs_path(kernfs_node *kn);
unsigned int kernfs_name_hash(const char *name, const void *ns);

void kernfs_activate(kernfs_node *kn);
void kernfs_show(kernfs_node *kn, bool show);
int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns);
void kernfs_remove(kernfs_node *kn);
int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns);
static inline int kernfs_remove_by_name(kernfs_node *parent, const char *name)
{
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}
bool kernfs_remove_self(kernfs_node *kn);
void kernfs_break_active_protection(kernfs_node *kn);
void kernfs_unbreak_active_protection(kernfs_node *kn);

void kernfs_notify(kernfs_node *kn);
unsigned int kernfs_generic_poll(kernfs_open_ctx *of, poll_wait_table *pt);

int kernfs_get_tree(fs_context *fc);
void kernfs_free_fs_context(fs_context *fc);
void kernfs_kill_sb(super_block *sb);
kernfs_root *kernfs_root_from_sb(super_block *sb);
const void *kernfs_super_ns(super_block *sb);
kernfs_node *kernfs_node_from_dentry(dentry *d);
inode *kernfs_get_inode(super_block *sb, kernfs_node *kn);
int kernfs_setattr_ids(kernfs_node *kn, kuid_t uid, kgid_t gid);
int kernfs_chmod(kernfs_node *kn, umode_t mode);
