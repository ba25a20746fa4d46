// Stand-ins for the VFS and scheduler services that kernfs and sysfs reach,
// and helpers that drive the file operations of kernfs nodes.
#include "sysfs_env.h"
#include <kovra/errno.h>
#include <kovra/panic.h>
#include <kovra/random.h>
#include <kovra/slab.h>
#include <kovra/uaccess.h>
#include <kovra/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern const file_operations kernfs_file_fops;

// Only kernel buffers are copied here; user copies are plain copies.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    memcpy((void *)to, from, n);
    return 0;
}
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    memcpy(to, (const void *)from, n);
    return 0;
}
unsigned long __copy_from_user_inatomic_nocache(void *to, const void __user *from, unsigned long n)
{
    return copy_from_user(to, from, n);
}
unsigned long __copy_from_user_flushcache(void *to, const void __user *from, unsigned n)
{
    return copy_from_user(to, from, n);
}
unsigned long clear_user(void __user *to, unsigned long n)
{
    memset((void *)to, 0, n);
    return 0;
}
size_t fault_in_readable(const char __user *, size_t) { return 0; }
size_t fault_in_safe_writeable(const char __user *, size_t) { return 0; }
void memcpy_flushcache(void *dst, const void *src, size_t cnt) { memcpy(dst, src, cnt); }
void get_random_bytes(void *buf, size_t len) { memset(buf, 0x5a, len); }
char *kstrdup(const char *s, gfp_t gfp) { return s ? kstrndup(s, strlen(s), gfp) : nullptr; }
char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    const size_t len = strnlen(s, max);
    char *p = static_cast<char *>(kmalloc(len + 1, gfp));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}
void panic(const char *fmt, ...)
{
    fprintf(stderr, "panic: %s\n", fmt);
    abort();
}

// Waits are polled: a sleeper yields its thread until its condition holds.
void __init_waitqueue_head(waitqueue_head *wq, const char *, void *)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
}
void init_wait_entry(wait_entry *e, int flags)
{
    e->flags = static_cast<unsigned>(flags);
    INIT_LIST_HEAD(&e->entry);
}
long prepare_to_wait_event(waitqueue_head *, wait_entry *, int) { return 0; }
void finish_wait(waitqueue_head *, wait_entry *) {}
int __wake_up(waitqueue_head *, unsigned int, int, void *) { return 0; }
void schedule() { std::this_thread::yield(); }
void ktime_get_real_ts64(timespec64 *ts) { *ts = {}; }

loff_t generic_file_llseek(file *f, loff_t offset, int) { return f->f_pos = offset; }
int register_filesystem(file_system_type *) { return 0; }
int kernfs_get_tree(fs_context *) { return -ENOSYS; }
void kernfs_free_fs_context(fs_context *) {}
void kernfs_kill_sb(super_block *) {}
const void *kernfs_super_ns(super_block *) { return nullptr; }

void sysfs_env_init()
{
    static bool done;
    if (done)
        return;
    kernfs_init();
    sysfs_init();
    done = true;
}

// The inode holds a node reference, as kernfs inodes do.
void env_open_node(env_open &o, kernfs_node *kn, bool read, bool write)
{
    o.ino.i_private = kernfs_get(kn);
    o.ino.i_mode = kn->mode;
    o.f.f_inode = &o.ino;
    o.f.f_mode = (read ? FILE_MODE_READ : 0) | (write ? FILE_MODE_WRITE : 0);
    o.open_error = kernfs_file_fops.open(&o.ino, &o.f);
}

void env_close(env_open &o)
{
    if (!o.open_error)
        kernfs_file_fops.release(&o.ino, &o.f);
    kernfs_put(static_cast<kernfs_node *>(o.ino.i_private));
    o.ino.i_private = nullptr;
}

ssize_t env_read(env_open &o, std::string &out, size_t max, loff_t pos)
{
    std::string buf(max, '\0');
    kvec v = {buf.data(), max};
    iov_iter it;
    iov_iter_kvec(&it, IOV_DIR_DEST, &v, 1, max);
    kiocb k{};
    k.ki_filp = &o.f;
    k.ki_pos = pos;
    const ssize_t n = kernfs_file_fops.read_iter(&k, &it);
    out = n > 0 ? buf.substr(0, static_cast<size_t>(n)) : "";
    return n;
}

ssize_t env_write(env_open &o, const std::string &data, loff_t pos)
{
    kvec v = {const_cast<char *>(data.data()), data.size()};
    iov_iter it;
    iov_iter_kvec(&it, IOV_DIR_SOURCE, &v, 1, data.size());
    kiocb k{};
    k.ki_filp = &o.f;
    k.ki_pos = pos;
    return kernfs_file_fops.write_iter(&k, &it);
}

kernfs_node *sysfs_lookup(const char *path) { return kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr); }

bool sysfs_exists(const char *path)
{
    kernfs_node *kn = sysfs_lookup(path);
    kernfs_put(kn);
    return kn != nullptr;
}

std::string sysfs_link_target(const char *path)
{
    kernfs_node *kn = sysfs_lookup(path);
    if (!kn || kernfs_type(kn) != KERNFS_LINK) {
        kernfs_put(kn);
        return "";
    }
    char buf[512];
    kernfs_path(kn->symlink.target_kn, buf, sizeof(buf));
    kernfs_put(kn);
    return buf + 1;
}
