// Path names: hashing of components, kernel copies of user names, the path
// walk (with references at every step), creation of the last component and
// the namespace operations behind mkdir, mknod, unlink, rmdir, symlink and
// link.

#include <kovra/namei.h>
#include <kovra/fs_struct.h>
#include <kovra/file.h>
#include <kovra/mount.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>
#include <kovra/syscalls.h>
#include <asm/ptrace.h>

#include "cred_view.h"

long strncpy_from_user(char *dst, const char __user *src, long count);
extern kmem_cache *names_cachep;

namespace {

constexpr u64 GOLDEN = 0x61C8864680B583EBULL;

u64 rol64(u64 w, unsigned s) { return (w << s) | (w >> (64 - s)); }

void hash_mix(u64 &x, u64 &y, u64 a)
{
    x ^= a;
    y ^= x;
    x = rol64(x, 12);
    x += y;
    y = rol64(y, 45);
    y *= 9;
}

u32 fold_hash(u64 x, u64 y)
{
    y ^= x * GOLDEN;
    y *= GOLDEN;
    return static_cast<u32>(y >> 32);
}

// Loads up to 8 bytes of a component without reading past its end.
u64 load_partial(const char *p, unsigned n)
{
    u64 a = 0;
    memcpy(&a, p, n);
    return a;
}

// Hashes the component [name, name+len).
u64 hash_component(const void *salt, const char *name, unsigned len)
{
    u64 x = 0, y = reinterpret_cast<u64>(salt);
    if (len == 0)
        return hashlen_create(static_cast<u32>((y * GOLDEN) >> 32), 0);
    unsigned n = len;
    const char *p = name;
    while (n >= 8) {
        u64 a;
        memcpy(&a, p, 8);
        hash_mix(x, y, a);
        p += 8;
        n -= 8;
    }
    if (n)
        x ^= load_partial(p, n);
    return hashlen_create(fold_hash(x, y), len);
}

struct nameidata {
    struct path path;
    qstr last;
    struct path root;
    struct inode *inode;
    unsigned int flags;
    int last_type;
    unsigned depth;
    int total_link_count;
    int dfd;
    filename *name;
};

void set_nameidata(nameidata *nd, int dfd, filename *name, const path *root)
{
    *nd = {};
    nd->dfd = dfd;
    nd->name = name;
    if (root) {
        nd->root = *root;
        path_get(&nd->root);
    }
}

void terminate_walk(nameidata *nd)
{
    if (nd->path.dentry)
        path_put(&nd->path);
    nd->path = {};
    if (nd->root.dentry)
        path_put(&nd->root);
    nd->root = {};
}

int set_root(nameidata *nd)
{
    if (!nd->root.dentry)
        get_fs_root(current->fs, &nd->root);
    return 0;
}

const char *path_init(nameidata *nd, unsigned flags)
{
    const char *s = nd->name->name;
    nd->flags = flags;
    nd->last_type = COMP_ROOT;
    if (*s == '/') {
        set_root(nd);
        nd->path = nd->root;
        path_get(&nd->path);
    } else if (nd->dfd == AT_FDCWD) {
        get_fs_pwd(current->fs, &nd->path);
    } else {
        fd_lookup_word f = fdget(static_cast<unsigned>(nd->dfd));
        if (fd_empty(f))
            return ERR_PTR<const char>(-EBADF);
        dentry *d = fd_file(f)->f_path.dentry;
        if (*s && !d_can_lookup(d)) {
            fdput(f);
            return ERR_PTR<const char>(-ENOTDIR);
        }
        nd->path = fd_file(f)->f_path;
        path_get(&nd->path);
        fdput(f);
    }
    nd->inode = nd->path.dentry->d_inode;
    return s;
}

int may_lookup(nameidata *nd) { return inode_permission(&nop_mnt_idmap, nd->inode, MAY_EXEC); }

// Looks name up in the cache, then asks the file system.
dentry *lookup_dcache(const qstr *name, dentry *dir, unsigned)
{
    return d_lookup(dir, name);
}

dentry *__lookup_slow(const qstr *name, dentry *dir, unsigned flags)
{
    inode *inode = dir->d_inode;
    if (IS_DEADDIR(inode))
        return ERR_PTR<dentry>(-ENOENT);
    dentry *d = d_lookup(dir, name);
    if (d)
        return d;
    d = d_alloc(dir, name);
    if (!d)
        return ERR_PTR<dentry>(-ENOMEM);
    dentry *old = inode->i_op->lookup(inode, d, flags);
    if (old) {
        dput(d);
        d = old;
    }
    return d;
}

dentry *lookup_slow(const qstr *name, dentry *dir, unsigned flags)
{
    inode *inode = dir->d_inode;
    inode_lock_shared(inode);
    dentry *res = __lookup_slow(name, dir, flags);
    inode_unlock_shared(inode);
    return res;
}

void follow_dotdot(nameidata *nd)
{
    set_root(nd);
    for (;;) {
        if (path_equal(&nd->path, &nd->root))
            return;
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            dentry *parent = dget_parent(nd->path.dentry);
            dput(nd->path.dentry);
            nd->path.dentry = parent;
            return;
        }
        if (!follow_up(&nd->path))
            return;
    }
}

void traverse_mounts(path *p)
{
    while (d_mountpoint(p->dentry) && follow_down_one(p))
        ;
}

const char *pick_link(nameidata *nd, path *link, bool trailing);

// One step onto name's dentry; returns link text to follow, or null.
const char *walk_component(nameidata *nd, int trailing)
{
    if (nd->last_type != COMP_NORM) {
        if (nd->last_type == COMP_DOTDOT) {
            follow_dotdot(nd);
            nd->inode = nd->path.dentry->d_inode;
        }
        return nullptr;
    }
    dentry *d = lookup_dcache(&nd->last, nd->path.dentry, nd->flags);
    if (!d)
        d = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
    if (IS_ERR(d))
        return ERR_CAST<const char>(d);
    path next = {nd->path.mnt, d};
    mntget(next.mnt);
    traverse_mounts(&next);
    if (d_is_negative(next.dentry)) {
        path_put(&next);
        return ERR_PTR<const char>(-ENOENT);
    }
    if (d_is_symlink(next.dentry) && (!trailing || (nd->flags & WALK_FOLLOW)))
        return pick_link(nd, &next, trailing);
    path_put(&nd->path);
    nd->path = next;
    nd->inode = next.dentry->d_inode;
    return nullptr;
}

int link_path_walk(const char *name, nameidata *nd);

// In a sticky world-writable directory a trailing link is followed only
// when the follower or the directory's owner owns it: links planted in
// shared directories cannot redirect someone else's open.
int may_follow_link(const nameidata *nd, const inode *link)
{
    if (!sysctl_protected_symlinks)
        return 0;
    if (caller_fsuid() == link->i_uid)
        return 0;
    const inode *dir = nd->inode;
    if ((dir->i_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002))
        return 0;
    if (dir->i_uid != INVALID_UID && dir->i_uid == link->i_uid)
        return 0;
    return -EACCES;
}

// Links are followed by walking their text from the current directory (or
// the root for an absolute one); the budget is shared by the whole walk.
const char *pick_link(nameidata *nd, path *link, bool trailing)
{
    if (++nd->total_link_count > MAXSYMLINKS || (nd->flags & WALK_NO_SYMLINKS) ||
        (link->mnt->mnt_flags & MNTF_NOSYMFOLLOW)) {
        path_put(link);
        return ERR_PTR<const char>(-ELOOP);
    }
    inode *inode = link->dentry->d_inode;
    if (trailing) {
        int err = may_follow_link(nd, inode);
        if (err) {
            path_put(link);
            return ERR_PTR<const char>(err);
        }
    }
    const char *res = inode->i_link;
    if (!res)
        res = inode->i_op->get_link(link->dentry, inode, nullptr);
    if (IS_ERR(res)) {
        path_put(link);
        return res;
    }
    path_put(link);
    if (*res == '/') {
        set_root(nd);
        path_put(&nd->path);
        nd->path = nd->root;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
        while (*res == '/')
            res++;
    }
    return res;
}

// Walks a link's text completely (including its last component).
int walk_link_body(nameidata *nd, const char *body)
{
    if (++nd->depth > MAXSYMLINKS)
        return -ELOOP;
    int err = link_path_walk(body, nd);
    if (!err && nd->last_type == COMP_NORM) {
        unsigned saved = nd->flags;
        nd->flags |= WALK_FOLLOW;
        const char *s = walk_component(nd, 1);
        nd->flags = saved;
        while (s && !IS_ERR(s)) {
            err = walk_link_body(nd, s);
            if (err)
                break;
            s = nullptr;
        }
        if (IS_ERR(s))
            err = static_cast<int>(PTR_ERR(s));
    }
    nd->depth--;
    return err;
}

int link_path_walk(const char *name, nameidata *nd)
{
    nd->last_type = COMP_ROOT;
    nd->flags |= WALK_PARENT;
    while (*name == '/')
        name++;
    if (!*name) {
        nd->flags &= ~WALK_PARENT;
        return 0;
    }
    for (;;) {
        int err = may_lookup(nd);
        if (err)
            return err;
        u64 hash_len = hash_name(nd->path.dentry, name);
        int type = COMP_NORM;
        if (name[0] == '.') {
            if (hashlen_len(hash_len) == 1)
                type = COMP_DOT;
            else if (hashlen_len(hash_len) == 2 && name[1] == '.')
                type = COMP_DOTDOT;
        }
        if (hashlen_len(hash_len) > NAME_MAX)
            return -ENAMETOOLONG;
        nd->last.hash_len = hash_len;
        nd->last.name = reinterpret_cast<const unsigned char *>(name);
        nd->last_type = type;
        if (type == COMP_NORM && (nd->path.dentry->d_flags & D_OP_HASH)) {
            qstr q = nd->last;
            err = nd->path.dentry->d_op->hash(nd->path.dentry, &q);
            if (err < 0)
                return err;
            nd->last = q;
        }
        name += hashlen_len(hash_len);
        while (*name == '/')
            name++;
        if (!*name) {
            nd->flags &= ~WALK_PARENT;
            return 0;
        }
        const char *link = walk_component(nd, 0);
        if (IS_ERR(link))
            return static_cast<int>(PTR_ERR(link));
        if (link) {
            err = walk_link_body(nd, link);
            if (err)
                return err;
        }
        if (!d_can_lookup(nd->path.dentry))
            return -ENOTDIR;
    }
}

int lookup_last(nameidata *nd)
{
    if (nd->last_type == COMP_NORM && nd->last.name[nd->last.len])
        nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
    const char *link = walk_component(nd, 1);
    if (IS_ERR(link))
        return static_cast<int>(PTR_ERR(link));
    if (link)
        return walk_link_body(nd, link);
    return 0;
}

int path_lookupat(nameidata *nd, unsigned flags, path *p)
{
    const char *s = path_init(nd, flags);
    if (IS_ERR(s))
        return static_cast<int>(PTR_ERR(s));
    int err = link_path_walk(s, nd);
    if (!err)
        err = lookup_last(nd);
    if (!err && (nd->flags & WALK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        err = -ENOTDIR;
    if (!err) {
        *p = nd->path;
        nd->path = {};
    }
    terminate_walk(nd);
    return err;
}

int path_parentat(nameidata *nd, unsigned flags, path *parent)
{
    const char *s = path_init(nd, flags);
    if (IS_ERR(s))
        return static_cast<int>(PTR_ERR(s));
    int err = link_path_walk(s, nd);
    if (!err) {
        *parent = nd->path;
        nd->path = {};
    }
    terminate_walk(nd);
    return err;
}

// The parent of name and its last component; the component points into name.
int filename_parentat(int dfd, filename *name, unsigned flags, path *parent, qstr *last, int *type)
{
    if (IS_ERR(name))
        return static_cast<int>(PTR_ERR(name));
    nameidata nd;
    set_nameidata(&nd, dfd, name, nullptr);
    int err = path_parentat(&nd, flags, parent);
    if (!err) {
        *last = nd.last;
        *type = nd.last_type;
    }
    return err;
}

dentry *lookup_one_qstr_excl(const qstr *name, dentry *base, unsigned flags)
{
    dentry *d = lookup_dcache(name, base, flags);
    if (d)
        return d;
    inode *dir = base->d_inode;
    if (IS_DEADDIR(dir))
        return ERR_PTR<dentry>(-ENOENT);
    d = d_alloc(base, name);
    if (!d)
        return ERR_PTR<dentry>(-ENOMEM);
    dentry *old = dir->i_op->lookup(dir, d, flags);
    if (old) {
        dput(d);
        d = old;
    }
    return d;
}

int may_create(inode *dir, dentry *child)
{
    if (d_really_is_positive(child))
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (caller_fsuid() == INVALID_UID || caller_fsgid() == INVALID_GID)
        return -EOVERFLOW;
    return inode_permission(&nop_mnt_idmap, dir, MAY_WRITE | MAY_EXEC);
}

int may_delete(inode *dir, dentry *victim, bool isdir)
{
    if (d_really_is_negative(victim))
        return -ENOENT;
    inode *inode = victim->d_inode;
    BUG_ON(victim->d_parent->d_inode != dir);
    if (!ids_mapped(inode))
        return -EOVERFLOW;
    int error = inode_permission(&nop_mnt_idmap, dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    if ((dir->i_mode & S_ISVTX) && __check_sticky(&nop_mnt_idmap, dir, inode))
        return -EPERM;
    if (IS_APPEND(inode) || IS_IMMUTABLE(inode) || (inode->i_flags & IFLAG_SWAPFILE))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return 0;
}

} // namespace

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len)
{
    return hashlen_hash(hash_component(salt, name, len));
}

u64 hashlen_string(const void *salt, const char *name)
{
    return hash_component(salt, name, static_cast<unsigned>(strlen(name)));
}

u64 hash_name(const void *salt, const char *name)
{
    unsigned len = 0;
    while (name[len] && name[len] != '/')
        len++;
    return hash_component(salt, name, len);
}

filename *getname_kernel(const char *filename)
{
    size_t len = strlen(filename) + 1;
    if (len > PATH_MAX)
        return ERR_PTR<struct filename>(-ENAMETOOLONG);
    auto *result = static_cast<struct filename *>(kmalloc(sizeof(struct filename) + len, GFP_KERNEL));
    if (!result)
        return ERR_PTR<struct filename>(-ENOMEM);
    memcpy(const_cast<char *>(result->iname), filename, len);
    result->name = result->iname;
    result->uptr = nullptr;
    result->aname = nullptr;
    result->refcnt = 1;
    return result;
}

filename *getname_flags(const char __user *filename, int flags, int *empty)
{
    auto *result = static_cast<struct filename *>(kmalloc(sizeof(struct filename) + PATH_MAX, GFP_KERNEL));
    if (!result)
        return ERR_PTR<struct filename>(-ENOMEM);
    char *kname = const_cast<char *>(result->iname);
    long len = strncpy_from_user(kname, filename, PATH_MAX);
    if (len < 0) {
        kfree(result);
        return ERR_PTR<struct filename>(len);
    }
    if (len == PATH_MAX) {
        kfree(result);
        return ERR_PTR<struct filename>(-ENAMETOOLONG);
    }
    if (len == 0) {
        if (empty)
            *empty = 1;
        if (!(flags & WALK_EMPTY)) {
            kfree(result);
            return ERR_PTR<struct filename>(-ENOENT);
        }
    }
    result->name = kname;
    result->uptr = filename;
    result->aname = nullptr;
    result->refcnt = 1;
    return result;
}

filename *getname(const char __user *filename) { return getname_flags(filename, 0, nullptr); }

void putname(filename *name)
{
    if (IS_ERR_OR_NULL(name))
        return;
    if (--name->refcnt > 0)
        return;
    kfree(name);
}

int filename_lookup(int dfd, filename *name, unsigned flags, path *p, path *root)
{
    if (IS_ERR(name))
        return static_cast<int>(PTR_ERR(name));
    nameidata nd;
    set_nameidata(&nd, dfd, name, root);
    return path_lookupat(&nd, flags, p);
}

int kern_path(const char *name, unsigned int flags, path *p)
{
    filename *f = getname_kernel(name);
    int ret = filename_lookup(AT_FDCWD, f, flags, p, nullptr);
    putname(f);
    return ret;
}

int user_path_at(int dfd, const char __user *name, unsigned flags, path *p)
{
    filename *f = getname_flags(name, flags, nullptr);
    int ret = filename_lookup(dfd, f, flags, p, nullptr);
    putname(f);
    return ret;
}

dentry *lookup_one_len(const char *name, dentry *base, int len)
{
    qstr this_name;
    this_name.name = reinterpret_cast<const unsigned char *>(name);
    this_name.hash_len = hash_component(base, name, static_cast<unsigned>(len));
    dentry *d = lookup_dcache(&this_name, base, 0);
    return d ? d : __lookup_slow(&this_name, base, 0);
}

dentry *filename_create(int dfd, filename *name, path *p, unsigned int lookup_flags)
{
    qstr last;
    int type;
    int err = filename_parentat(dfd, name, lookup_flags & WALK_REVAL, p, &last, &type);
    if (err)
        return ERR_PTR<dentry>(err);
    if (type != COMP_NORM) {
        path_put(p);
        return ERR_PTR<dentry>(-EEXIST);
    }
    bool want_dir = lookup_flags & WALK_DIRECTORY;
    int err2 = mnt_want_write(p->mnt);
    inode_lock_nested(p->dentry->d_inode, 1);
    dentry *d = lookup_one_qstr_excl(&last, p->dentry, WALK_CREATE | WALK_EXCL);
    if (IS_ERR(d))
        goto unlock;
    if (d_is_positive(d)) {
        dput(d);
        d = ERR_PTR<dentry>(-EEXIST);
        goto unlock;
    }
    // A trailing slash is only allowed on a directory being made.
    if (!want_dir && last.name[last.len]) {
        dput(d);
        d = ERR_PTR<dentry>(-ENOENT);
        goto unlock;
    }
    if (err2) {
        dput(d);
        d = ERR_PTR<dentry>(err2);
        goto unlock;
    }
    return d;
unlock:
    inode_unlock(p->dentry->d_inode);
    if (!err2)
        mnt_drop_write(p->mnt);
    path_put(p);
    return d;
}

dentry *kern_path_create(int dfd, const char *pathname, path *p, unsigned int lookup_flags)
{
    filename *f = getname_kernel(pathname);
    dentry *res = filename_create(dfd, f, p, lookup_flags);
    putname(f);
    return res;
}

void done_path_create(path *p, dentry *d)
{
    dput(d);
    inode_unlock(p->dentry->d_inode);
    mnt_drop_write(p->mnt);
    path_put(p);
}

int vfs_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool want_excl)
{
    int error = may_create(dir, d);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    return dir->i_op->create(idmap, dir, d, (mode & S_IALLUGO) | S_IFREG, want_excl);
}

int vfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode)
{
    int error = may_create(dir, d);
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    return dir->i_op->mkdir(idmap, dir, d, mode & (S_IRWXUGO | S_ISVTX));
}

int vfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, dev_t dev)
{
    int error = may_create(dir, d);
    if (error)
        return error;
    if (!dir->i_op->mknod)
        return -EPERM;
    return dir->i_op->mknod(idmap, dir, d, mode, dev);
}

int vfs_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *oldname)
{
    int error = may_create(dir, d);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    return dir->i_op->symlink(idmap, dir, d, oldname);
}

int vfs_link(dentry *old_dentry, mnt_idmap *, inode *dir, dentry *new_dentry, inode **)
{
    inode *inode = old_dentry->d_inode;
    if (!inode)
        return -ENOENT;
    int error = may_create(dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if (IS_APPEND(inode) || IS_IMMUTABLE(inode) || !ids_mapped(inode))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(inode->i_mode))
        return -EPERM;
    inode_lock(inode);
    if (inode->i_nlink == 0 && !(inode->i_state & I_RELINKABLE))
        error = -ENOENT;
    else
        error = dir->i_op->link(old_dentry, dir, new_dentry);
    inode_unlock(inode);
    return error;
}

int vfs_unlink(mnt_idmap *, inode *dir, dentry *d, inode **)
{
    int error = may_delete(dir, d, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;
    inode *target = d->d_inode;
    inode_lock(target);
    if (target->i_flags & IFLAG_SWAPFILE)
        error = -EPERM;
    else if (d_mountpoint(d))
        error = -EBUSY;
    else
        error = dir->i_op->unlink(dir, d);
    if (!error) {
        spin_guard g(&d->d_lockref.lock);
        d->d_flags |= D_CANT_MOUNT;
    }
    inode_unlock(target);
    if (!error) {
        // The inode's last release happens after the dentry has gone.
        ihold(target);
        d_delete(d);
        iput(target);
    }
    return error;
}

int vfs_rmdir(mnt_idmap *, inode *dir, dentry *d)
{
    int error = may_delete(dir, d, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;
    dget(d);
    inode_lock(d->d_inode);
    if (d_mountpoint(d) || (d->d_inode->i_flags & IFLAG_KERNEL_FILE))
        error = -EBUSY;
    else
        error = dir->i_op->rmdir(dir, d);
    if (!error) {
        d->d_inode->i_flags |= IFLAG_DEAD;
        d->d_flags |= D_CANT_MOUNT;
    }
    inode_unlock(d->d_inode);
    if (!error)
        d_delete(d);
    dput(d);
    return error;
}

long do_mknodat(int dfd, filename *name, umode_t mode, unsigned int dev)
{
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    case S_IFDIR:
        putname(name);
        return -EPERM;
    default:
        putname(name);
        return -EINVAL;
    }
    path p;
    dentry *d = filename_create(dfd, name, &p, 0);
    long error = PTR_ERR_OR_ZERO(d);
    if (!IS_ERR(d)) {
        mode &= ~current_umask();
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            error = vfs_create(&nop_mnt_idmap, p.dentry->d_inode, d, mode, true);
            break;
        case S_IFCHR:
        case S_IFBLK:
            error = vfs_mknod(&nop_mnt_idmap, p.dentry->d_inode, d, mode, new_decode_dev(dev));
            break;
        default:
            error = vfs_mknod(&nop_mnt_idmap, p.dentry->d_inode, d, mode, 0);
            break;
        }
        done_path_create(&p, d);
    }
    putname(name);
    return error;
}

long do_mkdirat(int dfd, filename *name, umode_t mode)
{
    path p;
    dentry *d = filename_create(dfd, name, &p, WALK_DIRECTORY);
    long error = PTR_ERR_OR_ZERO(d);
    if (!IS_ERR(d)) {
        error = vfs_mkdir(&nop_mnt_idmap, p.dentry->d_inode, d, mode & ~current_umask());
        done_path_create(&p, d);
    }
    putname(name);
    return error;
}

static long do_remove(int dfd, filename *name, bool isdir)
{
    path p;
    qstr last;
    int type;
    inode *victim = nullptr;
    long error = filename_parentat(dfd, name, 0, &p, &last, &type);
    if (error) {
        putname(name);
        return error;
    }
    if (type != COMP_NORM) {
        error = isdir ? (type == COMP_DOTDOT ? -ENOTEMPTY : type == COMP_DOT ? -EINVAL : -EBUSY) : -EISDIR;
        goto out;
    }
    error = mnt_want_write(p.mnt);
    if (error)
        goto out;
    inode_lock_nested(p.dentry->d_inode, 1);
    {
        dentry *d = lookup_one_qstr_excl(&last, p.dentry, 0);
        error = PTR_ERR_OR_ZERO(d);
        if (!IS_ERR(d)) {
            if (!isdir && last.name[last.len])
                error = d_is_negative(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
            else if (isdir)
                error = vfs_rmdir(&nop_mnt_idmap, p.dentry->d_inode, d);
            else {
                victim = d->d_inode;
                if (victim)
                    ihold(victim);
                error = vfs_unlink(&nop_mnt_idmap, p.dentry->d_inode, d, nullptr);
            }
            dput(d);
        }
    }
    inode_unlock(p.dentry->d_inode);
    // The last release of an unlinked file happens outside the directory lock.
    if (victim)
        iput(victim);
    mnt_drop_write(p.mnt);
out:
    path_put(&p);
    putname(name);
    return error;
}

long do_unlinkat(int dfd, filename *name) { return do_remove(dfd, name, false); }
long do_rmdir(int dfd, filename *name) { return do_remove(dfd, name, true); }

long do_symlinkat(filename *from, int newdfd, filename *to)
{
    long error;
    if (IS_ERR(from)) {
        error = PTR_ERR(from);
    } else {
        path p;
        dentry *d = filename_create(newdfd, to, &p, 0);
        error = PTR_ERR_OR_ZERO(d);
        if (!IS_ERR(d)) {
            error = vfs_symlink(&nop_mnt_idmap, p.dentry->d_inode, d, from->name);
            done_path_create(&p, d);
        }
        to = nullptr;
    }
    putname(to);
    putname(from);
    return error;
}

long do_linkat(int olddfd, filename *old, int newdfd, filename *new_name, int flags)
{
    path old_path, new_path;
    long error;
    if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) {
        error = -EINVAL;
        goto out;
    }
    // Linking a descriptor's file by an empty name is reserved to callers
    // that may look up any file anyway.
    if ((flags & AT_EMPTY_PATH) && !caller_capable(CAP_DAC_READ_SEARCH)) {
        error = -ENOENT;
        goto out;
    }
    error = filename_lookup(olddfd, old, (flags & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW : 0, &old_path, nullptr);
    if (!error) {
        dentry *d = filename_create(newdfd, new_name, &new_path, 0);
        error = PTR_ERR_OR_ZERO(d);
        if (!IS_ERR(d)) {
            if (old_path.mnt != new_path.mnt)
                error = -EXDEV;
            else
                error = may_linkat(&nop_mnt_idmap, &old_path);
            if (!error)
                error = vfs_link(old_path.dentry, &nop_mnt_idmap, new_path.dentry->d_inode, d, nullptr);
            done_path_create(&new_path, d);
        }
        path_put(&old_path);
    }
out:
    putname(old);
    putname(new_name);
    return error;
}

// Moves between directories take this before the two directory locks, so
// that the ancestor test that picks the lock order cannot be invalidated by
// another cross-directory rename.
static DEFINE_MUTEX(rename_mutex);

// Locks two directories, an ancestor before its descendant.
static dentry *lock_two_directories(dentry *p1, dentry *p2)
{
    dentry *p = d_ancestor(p2, p1);
    if (p) {
        inode_lock_nested(p2->d_inode, 0);
        inode_lock_nested(p1->d_inode, 1);
        return p;
    }
    p = d_ancestor(p1, p2);
    inode_lock_nested(p1->d_inode, 0);
    inode_lock_nested(p2->d_inode, 1);
    return p;
}

dentry *lock_rename(dentry *p1, dentry *p2) KOVRA_NO_TSA
{
    if (p1 == p2) {
        inode_lock_nested(p1->d_inode, 0);
        return nullptr;
    }
    mutex_lock(&rename_mutex);
    return lock_two_directories(p1, p2);
}

void unlock_rename(dentry *p1, dentry *p2) KOVRA_NO_TSA
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&rename_mutex);
    }
}

// Locks the inodes a rename touches besides the parents: directories before
// other files, two other files by address.
static void lock_rename_children(inode *a, inode *b)
{
    if (a && b && a != b) {
        bool a_first = S_ISDIR(a->i_mode) != S_ISDIR(b->i_mode) ? S_ISDIR(a->i_mode) : a < b;
        inode_lock(a_first ? a : b);
        inode_lock(a_first ? b : a);
    } else if (a || b) {
        inode_lock(a ? a : b);
    }
}

static void unlock_rename_children(inode *a, inode *b)
{
    if (a)
        inode_unlock(a);
    if (b && b != a)
        inode_unlock(b);
}

int vfs_rename(rename_request *rd)
{
    inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
    dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
    unsigned int flags = rd->flags;
    inode *source = old_dentry->d_inode;
    inode *target = new_dentry->d_inode;
    bool is_dir = d_is_dir(old_dentry);
    bool new_is_dir = target && d_is_dir(new_dentry);
    if (source == target)
        return 0;
    int error = may_delete(old_dir, old_dentry, is_dir);
    if (error)
        return error;
    if (!target)
        error = may_create(new_dir, new_dentry);
    else
        error = may_delete(new_dir, new_dentry, (flags & RENAME_EXCHANGE) ? new_is_dir : is_dir);
    if (error)
        return error;
    if (!old_dir->i_op->rename)
        return -EPERM;
    // A directory that changes parent gets a new "..".
    if (new_dir != old_dir) {
        if (is_dir && (error = inode_permission(&nop_mnt_idmap, source, MAY_WRITE)))
            return error;
        if ((flags & RENAME_EXCHANGE) && new_is_dir &&
            (error = inode_permission(&nop_mnt_idmap, target, MAY_WRITE)))
            return error;
    }
    dget(new_dentry);
    bool lock_old = !is_dir || new_dir != old_dir;
    bool lock_new = target && (!new_is_dir || new_dir != old_dir || !(flags & RENAME_EXCHANGE));
    inode *locked_old = lock_old ? source : nullptr;
    inode *locked_new = lock_new ? target : nullptr;
    lock_rename_children(locked_old, locked_new);
    if ((source->i_flags & IFLAG_SWAPFILE) || (target && (target->i_flags & IFLAG_SWAPFILE)))
        error = -EPERM;
    else if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
        error = -EBUSY;
    else
        error = old_dir->i_op->rename(rd->new_mnt_userns, old_dir, old_dentry, new_dir, new_dentry, flags);
    if (!error && !(flags & RENAME_EXCHANGE) && target) {
        if (new_is_dir)
            target->i_flags |= IFLAG_DEAD;
        spin_guard g(&new_dentry->d_lockref.lock);
        new_dentry->d_flags |= D_CANT_MOUNT;
    }
    if (!error && !(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (flags & RENAME_EXCHANGE)
            d_exchange(old_dentry, new_dentry);
        else
            d_move(old_dentry, new_dentry);
    }
    unlock_rename_children(locked_old, locked_new);
    dput(new_dentry);
    return error;
}

long do_renameat2(int olddfd, filename *from, int newdfd, filename *to, unsigned int flags)
{
    path old_path{}, new_path{};
    qstr old_last, new_last;
    int old_type, new_type;
    dentry *old_dentry = nullptr, *new_dentry = nullptr, *trap;
    unsigned target_flags = WALK_RENAME_TARGET;
    long error = -EINVAL;
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        goto put_names;
    if ((flags & RENAME_EXCHANGE) && (flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)))
        goto put_names;
    if (flags & RENAME_EXCHANGE)
        target_flags = 0;
    error = filename_parentat(olddfd, from, 0, &old_path, &old_last, &old_type);
    if (error)
        goto put_names;
    error = filename_parentat(newdfd, to, 0, &new_path, &new_last, &new_type);
    if (error)
        goto exit1;
    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto exit2;
    error = -EBUSY;
    if (old_type != COMP_NORM)
        goto exit2;
    if (flags & RENAME_NOREPLACE)
        error = -EEXIST;
    if (new_type != COMP_NORM)
        goto exit2;
    error = mnt_want_write(old_path.mnt);
    if (error)
        goto exit2;
    trap = lock_rename(new_path.dentry, old_path.dentry);
    old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, 0);
    error = PTR_ERR(old_dentry);
    if (IS_ERR(old_dentry))
        goto exit3;
    error = -ENOENT;
    if (d_is_negative(old_dentry))
        goto exit4;
    new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, target_flags);
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto exit4;
    error = -EEXIST;
    if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
        goto exit5;
    if (flags & RENAME_EXCHANGE) {
        error = -ENOENT;
        if (d_is_negative(new_dentry))
            goto exit5;
        error = -ENOTDIR;
        if (!d_is_dir(new_dentry) && new_last.name[new_last.len])
            goto exit5;
    }
    error = -ENOTDIR;
    if (!d_is_dir(old_dentry)) {
        if (old_last.name[old_last.len])
            goto exit5;
        if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
            goto exit5;
    }
    // Neither may a directory move below itself nor replace an ancestor.
    error = -EINVAL;
    if (old_dentry == trap)
        goto exit5;
    error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
    if (new_dentry == trap)
        goto exit5;
    {
        rename_request rd = {
            .old_mnt_userns = &nop_mnt_idmap,
            .old_dir = old_path.dentry->d_inode,
            .old_dentry = old_dentry,
            .new_mnt_userns = &nop_mnt_idmap,
            .new_dir = new_path.dentry->d_inode,
            .new_dentry = new_dentry,
            .delegated_inode = nullptr,
            .flags = flags,
        };
        error = vfs_rename(&rd);
    }
exit5:
    dput(new_dentry);
exit4:
    dput(old_dentry);
exit3:
    unlock_rename(new_path.dentry, old_path.dentry);
    mnt_drop_write(old_path.mnt);
exit2:
    path_put(&new_path);
exit1:
    path_put(&old_path);
put_names:
    putname(from);
    putname(to);
    return error;
}

// Opening: walk to the parent, then look up or create the last component.
static int open_last_lookups(nameidata *nd, file *f, const open_flags *op)
{
    int open_flag = op->open_flag;
    dentry *dir = nd->path.dentry;
    if (nd->last_type != COMP_NORM) {
        if (open_flag & O_CREAT)
            return -EISDIR;
        walk_component(nd, 1);
        return 0;
    }
    if (!(open_flag & O_CREAT)) {
        const char *link = walk_component(nd, 1);
        if (IS_ERR(link))
            return static_cast<int>(PTR_ERR(link));
        if (link)
            return walk_link_body(nd, link);
        return 0;
    }
    if (nd->last.name[nd->last.len])
        return -EISDIR;
    int err = 0;
    inode_lock(dir->d_inode);
    dentry *d = lookup_one_qstr_excl(&nd->last, dir, WALK_OPEN | WALK_CREATE);
    if (IS_ERR(d)) {
        inode_unlock(dir->d_inode);
        return static_cast<int>(PTR_ERR(d));
    }
    if (d_is_negative(d)) {
        err = mnt_want_write(nd->path.mnt);
        if (!err) {
            umode_t mode = op->mode & ~current_umask();
            err = vfs_create(&nop_mnt_idmap, dir->d_inode, d, mode, open_flag & O_EXCL);
            mnt_drop_write(nd->path.mnt);
            if (!err)
                f->f_mode |= FILE_MODE_CREATED;
        }
    } else if ((open_flag & O_EXCL)) {
        err = -EEXIST;
    }
    inode_unlock(dir->d_inode);
    if (err) {
        dput(d);
        return err;
    }
    path next = {nd->path.mnt, d};
    mntget(next.mnt);
    traverse_mounts(&next);
    if (d_is_symlink(next.dentry) && !(f->f_mode & FILE_MODE_CREATED)) {
        if (open_flag & O_NOFOLLOW) {
            path_put(&next);
            return -ELOOP;
        }
        const char *link = pick_link(nd, &next, true);
        if (IS_ERR(link))
            return static_cast<int>(PTR_ERR(link));
        return walk_link_body(nd, link);
    }
    path_put(&nd->path);
    nd->path = next;
    nd->inode = next.dentry->d_inode;
    return 0;
}

static int do_open(nameidata *nd, file *f, const open_flags *op)
{
    int open_flag = op->open_flag;
    int acc_mode = op->acc_mode;
    dentry *d = nd->path.dentry;
    if (d_is_negative(d))
        return -ENOENT;
    if (f->f_mode & FILE_MODE_CREATED) {
        open_flag &= ~O_TRUNC;
        acc_mode = 0;
    } else if ((open_flag & O_CREAT) && (open_flag & O_EXCL)) {
        return -EEXIST;
    }
    if ((open_flag & O_CREAT) && d_is_dir(d))
        return -EISDIR;
    if ((nd->flags & WALK_DIRECTORY) && !d_can_lookup(d))
        return -ENOTDIR;
    if (!d_is_reg(d))
        open_flag &= ~O_TRUNC;
    if (d_is_dir(d) && (acc_mode & MAY_WRITE))
        return -EISDIR;
    if (acc_mode) {
        int error = inode_permission(&nop_mnt_idmap, d->d_inode, acc_mode);
        if (error)
            return error;
    }
    f->f_flags = static_cast<u32>(open_flag);
    int error = vfs_open(&nd->path, f);
    if (!error && (open_flag & O_TRUNC))
        error = do_truncate(&nop_mnt_idmap, d, 0, 0, f);
    return error;
}

static file *path_openat(nameidata *nd, const open_flags *op, unsigned flags)
{
    file *f = alloc_empty_file(op->open_flag, nullptr);
    if (IS_ERR(f))
        return f;
    const char *s = path_init(nd, flags);
    int error = IS_ERR(s) ? static_cast<int>(PTR_ERR(s)) : link_path_walk(s, nd);
    if (!error)
        error = open_last_lookups(nd, f, op);
    if (!error)
        error = do_open(nd, f, op);
    terminate_walk(nd);
    if (!error)
        return f;
    fput(f);
    return ERR_PTR<file>(error);
}

file *do_filp_open(int dfd, filename *pathname, const open_flags *op)
{
    nameidata nd;
    set_nameidata(&nd, dfd, pathname, nullptr);
    return path_openat(&nd, op, static_cast<unsigned>(op->lookup_flags));
}

long __arm64_sys_mkdirat(const pt_regs *regs)
{
    return do_mkdirat(static_cast<int>(SC_ARG(regs, 0)),
                      getname(reinterpret_cast<const char __user *>(SC_ARG(regs, 1))),
                      static_cast<umode_t>(SC_ARG(regs, 2)));
}

long __arm64_sys_mknodat(const pt_regs *regs)
{
    return do_mknodat(static_cast<int>(SC_ARG(regs, 0)),
                      getname(reinterpret_cast<const char __user *>(SC_ARG(regs, 1))),
                      static_cast<umode_t>(SC_ARG(regs, 2)), static_cast<unsigned>(SC_ARG(regs, 3)));
}

static const char __user *user_name(const pt_regs *regs, int n)
{
    return reinterpret_cast<const char __user *>(SC_ARG(regs, n));
}

long __arm64_sys_unlinkat(const pt_regs *regs)
{
    int dfd = static_cast<int>(SC_ARG(regs, 0));
    int flag = static_cast<int>(SC_ARG(regs, 2));
    if (flag & ~AT_REMOVEDIR)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, getname(user_name(regs, 1)));
    return do_unlinkat(dfd, getname(user_name(regs, 1)));
}

long __arm64_sys_symlinkat(const pt_regs *regs)
{
    return do_symlinkat(getname(user_name(regs, 0)), static_cast<int>(SC_ARG(regs, 1)), getname(user_name(regs, 2)));
}

long __arm64_sys_linkat(const pt_regs *regs)
{
    int flags = static_cast<int>(SC_ARG(regs, 4));
    return do_linkat(static_cast<int>(SC_ARG(regs, 0)),
                     getname_flags(user_name(regs, 1), (flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0, nullptr),
                     static_cast<int>(SC_ARG(regs, 2)), getname(user_name(regs, 3)), flags);
}

long __arm64_sys_renameat2(const pt_regs *regs)
{
    return do_renameat2(static_cast<int>(SC_ARG(regs, 0)), getname(user_name(regs, 1)),
                        static_cast<int>(SC_ARG(regs, 2)), getname(user_name(regs, 3)),
                        static_cast<unsigned>(SC_ARG(regs, 4)));
}

long __arm64_sys_renameat(const pt_regs *regs)
{
    return do_renameat2(static_cast<int>(SC_ARG(regs, 0)), getname(user_name(regs, 1)),
                        static_cast<int>(SC_ARG(regs, 2)), getname(user_name(regs, 3)), 0);
}
