// Path names of dentries: built right to left at the end of a buffer,
// for getcwd and for naming open files and mounts.

#include <kovra/fs.h>
#include <kovra/fs_struct.h>
#include <kovra/mount.h>
#include <kovra/errno.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>
#include <kovra/vsprintf.h>
#include <asm/ptrace.h>

extern kmem_cache *names_cachep;

namespace {

struct prepend_buffer {
    char *buf;
    int len; // bytes still free; -1 once something did not fit
};

prepend_buffer make_buffer(char *buf, int len) { return {buf + len, len}; }

char *extract_string(prepend_buffer *p)
{
    if (p->len >= 0)
        return p->buf;
    return ERR_PTR<char>(-ENAMETOOLONG);
}

bool prepend_char(prepend_buffer *p, char c)
{
    if (p->len > 0) {
        p->len--;
        *--p->buf = c;
        return true;
    }
    p->len = -1;
    return false;
}

// On overflow the tail that fits is still copied, so the caller can show a
// truncated name if it wants one; the result is an error all the same.
bool prepend(prepend_buffer *p, const char *str, int namelen)
{
    if (p->len < 0)
        return false;
    if (p->len < namelen) {
        str += namelen - p->len;
        p->buf -= p->len;
        memcpy(p->buf, str, static_cast<size_t>(p->len));
        p->len = -1;
        return false;
    }
    p->len -= namelen;
    p->buf -= namelen;
    memcpy(p->buf, str, static_cast<size_t>(namelen));
    return true;
}

// The pointer and length may disagree during a rename; the rename sequence
// check of the caller discards such a result.
bool prepend_name(prepend_buffer *p, const qstr *name)
{
    const char *dname = reinterpret_cast<const char *>(__atomic_load_n(&name->name, __ATOMIC_ACQUIRE));
    u32 dlen = READ_ONCE(name->len);
    if (!prepend(p, dname, static_cast<int>(dlen)))
        return false;
    return prepend_char(p, '/');
}

enum walk_result { REACHED_ROOT = 0, REACHED_GLOBAL_ROOT = 1, REACHED_DETACHED = 2, ESCAPED = 3 };

// Caller holds the mount hash lock and the RCU read lock.
int __prepend_path(const dentry *d, const mount *mnt, const path *root, prepend_buffer *p)
{
    while (d != root->dentry || &mnt->mnt != root->mnt) {
        const dentry *parent = READ_ONCE(d->d_parent);
        if (d == mnt->mnt.mnt_root) {
            const mount *m = READ_ONCE(mnt->mnt_parent);
            if (m != mnt) {
                d = READ_ONCE(mnt->mnt_mountpoint);
                mnt = m;
                continue;
            }
            return mnt->mnt_ns ? REACHED_GLOBAL_ROOT : REACHED_DETACHED;
        }
        if (d == parent)
            return ESCAPED;
        if (!prepend_name(p, &d->d_name))
            break;
        d = parent;
    }
    return REACHED_ROOT;
}

int prepend_path(const path *pth, const path *root, prepend_buffer *p)
{
    prepend_buffer b;
    int error;
    unsigned seq;
    do {
        b = *p;
        seq = read_seqcount_begin(&rename_lock_seq);
        rcu_read_guard rg;
        lock_mount_hash();
        error = __prepend_path(pth->dentry, real_mount(pth->mnt), root, &b);
        unlock_mount_hash();
    } while (read_seqcount_retry(&rename_lock_seq, seq));
    if (error == ESCAPED)
        b = *p;
    if (b.len == p->len)
        prepend_char(&b, '/');
    *p = b;
    return error;
}

} // namespace

char *__d_path(const path *pth, const path *root, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    if (prepend_path(pth, root, &b) > 0)
        return nullptr;
    return extract_string(&b);
}

char *d_absolute_path(const path *pth, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    const path root = {};
    prepend_char(&b, 0);
    if (prepend_path(pth, &root, &b) > 1)
        return ERR_PTR<char>(-EINVAL);
    return extract_string(&b);
}

char *d_path(const path *pth, char *buf, int buflen)
{
    dentry *d = pth->dentry;
    // Pseudo files name themselves, except the root of a mounted one.
    if (d->d_op && d->d_op->d_dname && (!IS_ROOT(d) || d != pth->mnt->mnt_root))
        return d->d_op->d_dname(d, buf, buflen);
    path root;
    get_fs_root(current->fs, &root);
    prepend_buffer b = make_buffer(buf, buflen);
    if (d_unlinked(d))
        prepend(&b, " (deleted)", 11);
    else
        prepend_char(&b, 0);
    prepend_path(pth, &root, &b);
    path_put(&root);
    return extract_string(&b);
}

static char *__dentry_path(const dentry *d, prepend_buffer *p)
{
    prepend_buffer b;
    unsigned seq;
    do {
        b = *p;
        seq = read_seqcount_begin(&rename_lock_seq);
        rcu_read_guard rg;
        const dentry *cur = d;
        while (!IS_ROOT(cur)) {
            const dentry *parent = READ_ONCE(cur->d_parent);
            if (!prepend_name(&b, &cur->d_name))
                break;
            cur = parent;
        }
    } while (read_seqcount_retry(&rename_lock_seq, seq));
    if (b.len == p->len)
        prepend_char(&b, '/');
    return extract_string(&b);
}

char *dentry_path_raw(const dentry *d, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    return __dentry_path(d, &b);
}

char *dentry_path(const dentry *d, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    if (d_unlinked(d)) {
        if (!prepend(&b, "//deleted", 10))
            return ERR_PTR<char>(-ENAMETOOLONG);
    } else {
        prepend_char(&b, 0);
    }
    return __dentry_path(d, &b);
}

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
    char temp[64];
    va_list args;
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > static_cast<int>(sizeof(temp)) || sz > buflen)
        return ERR_PTR<char>(-ENAMETOOLONG);
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

char *simple_dname(dentry *d, char *buffer, int buflen)
{
    prepend_buffer b = make_buffer(buffer, buflen);
    prepend(&b, " (deleted)", 11);
    prepend(&b, reinterpret_cast<const char *>(d->d_name.name), static_cast<int>(d->d_name.len));
    prepend_char(&b, '/');
    return extract_string(&b);
}

long __arm64_sys_getcwd(const pt_regs *regs)
{
    auto ubuf = reinterpret_cast<char __user *>(SC_ARG(regs, 0));
    unsigned long size = SC_ARG(regs, 1);
    auto *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    path root, pwd;
    get_fs_root(current->fs, &root);
    get_fs_pwd(current->fs, &pwd);
    long error = -ENOENT;
    if (!d_unlinked(pwd.dentry)) {
        prepend_buffer b = make_buffer(page, PATH_MAX);
        prepend_char(&b, 0);
        if (prepend_path(&pwd, &root, &b) > 0)
            prepend(&b, "(unreachable)", 13);
        unsigned long len = static_cast<unsigned long>(PATH_MAX - b.len);
        if (b.len < 0 || len > PATH_MAX)
            error = -ENAMETOOLONG;
        else if (len > size)
            error = -ERANGE;
        else if (copy_to_user(ubuf, b.buf, len))
            error = -EFAULT;
        else
            error = static_cast<long>(len);
    }
    path_put(&pwd);
    path_put(&root);
    kmem_cache_free(names_cachep, page);
    return error;
}
