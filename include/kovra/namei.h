// Path names and lookups: the kernel copy of a user path, the walk flags and
// the entry points that turn names into paths.
#pragma once

#include <kovra/fs.h>
#include <kovra/err.h>

// WALK_ flags.
#define WALK_FOLLOW 0x1
#define WALK_DIRECTORY 0x2
#define WALK_AUTOMOUNT 0x4
#define WALK_PARENT 0x10
#define WALK_REVAL 0x20
#define WALK_RCU 0x40
#define WALK_MOUNTPOINT 0x80
#define WALK_OPEN 0x100
#define WALK_CREATE 0x200
#define WALK_EXCL 0x400
#define WALK_RENAME_TARGET 0x800
#define WALK_EMPTY 0x4000
#define WALK_DOWN 0x8000
#define WALK_NO_SYMLINKS 0x10000
#define WALK_NO_MAGICLINKS 0x20000
#define WALK_NO_XDEV 0x40000
#define WALK_BENEATH 0x80000
#define WALK_IN_ROOT 0x100000
#define WALK_CACHED 0x200000

#define MAXSYMLINKS 40

// Kinds of the last component.
enum { COMP_NORM, COMP_ROOT, COMP_DOT, COMP_DOTDOT };

struct audit_names;
// A reference-counted kernel copy of a path name.
struct filename {
    const char *name;
    const char __user *uptr;
    int refcnt;
    audit_names *aname;
    const char iname[];
};

struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

// The hash of one component, salted with the parent dentry's address.
unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);
// Hash and length of the component at the start of name (ends at NUL or '/').
u64 hash_name(const void *salt, const char *name);

filename *getname(const char __user *filename);
filename *getname_flags(const char __user *filename, int flags, int *empty);
filename *getname_kernel(const char *filename);
void putname(filename *name);

int kern_path(const char *name, unsigned int flags, path *p_);
int user_path_at(int dfd, const char __user *name, unsigned flags, path *p_);
int filename_lookup(int dfd, filename *name, unsigned flags, path *p_, path *root);
dentry *kern_path_create(int dfd, const char *pathname, path *p_, unsigned int lookup_flags);
dentry *filename_create(int dfd, filename *name, path *p_, unsigned int lookup_flags);
void done_path_create(path *p_, dentry *d_);
dentry *lookup_one_len(const char *name, dentry *base, int len);
file *do_filp_open(int dfd, filename *pathname, const open_flags *op);
long do_mkdirat(int dfd, filename *name, umode_t mode);
long do_mknodat(int dfd, filename *name, umode_t mode, unsigned int dev);
long do_unlinkat(int dfd, filename *name);
long do_rmdir(int dfd, filename *name);
long do_symlinkat(filename *from, int newdfd, filename *to);
long do_linkat(int olddfd, filename *old, int newdfd, filename *new_name, int flags);
long do_renameat2(int olddfd, filename *from, int newdfd, filename *to, unsigned int flags);
