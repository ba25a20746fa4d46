// Open files of kernfs file nodes: every read and write runs the owner's
// callback under an active reference, so a node being removed refuses new
// calls and removal waits for the ones in flight.
#include "kernfs-internal.h"

#include <kovra/bug.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <kovra/uio.h>

namespace {

constexpr unsigned NR_KERNFS_LOCKS = 1024;
struct mutex open_file_mutex[NR_KERNFS_LOCKS];

struct mutex *kernfs_open_file_mutex_ptr(const kernfs_node *kn)
{
    const u64 idx = (reinterpret_cast<u64>(kn) * 0x61C8864680B583EBull) >> 54;
    return &open_file_mutex[idx];
}

char *page_align_up(char *p)
{
    return reinterpret_cast<char *>((reinterpret_cast<unsigned long>(p) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
}

const kernfs_node_ops *kernfs_ops(const kernfs_node *kn) { return kn->attr.ops; }

// Fails for a released open or a node that is being removed.
bool kernfs_get_active_of(kernfs_open_ctx *of)
{
    if (of->released)
        return false;
    return kernfs_get_active(of->kn) != nullptr;
}

void kernfs_unlink_open_file(kernfs_node *kn, kernfs_open_ctx *of, bool open_failed) KOVRA_NO_TSA
{
    struct mutex *m = kernfs_open_file_mutex_ptr(kn);
    mutex_lock(m);
    kernfs_open_state *on = kn->attr.open;
    if (!on) {
        mutex_unlock(m);
        return;
    }
    if (kn->flags & KERNFS_HAS_RELEASE) {
        WARN_ON_ONCE(of->released == open_failed);
        if (open_failed)
            on->nr_to_release--;
    }
    if (of->mmapped)
        on->nr_mmapped--;
    list_del(&of->list);
    if (list_empty(&on->files)) {
        kn->attr.open = nullptr;
        kfree(on);
    }
    mutex_unlock(m);
}

// Formats the whole content of a seq_show node; a callback that runs out
// of room makes the buffer grow and the pass run again.
ssize_t kernfs_seq_fill(kernfs_open_ctx *of, seq_file *sf)
{
    const kernfs_node_ops *ops = kernfs_ops(of->kn);
    for (size_t size = PAGE_SIZE;; size *= 2) {
        kfree(sf->buf_alloc);
        sf->buf = nullptr;
        sf->buf_alloc = static_cast<char *>(kmalloc(size + PAGE_SIZE, GFP_KERNEL));
        if (!sf->buf_alloc)
            return -ENOMEM;
        sf->buf = page_align_up(sf->buf_alloc);
        sf->size = size;
        sf->count = 0;
        loff_t pos = 0;
        void *v = ops->seq_start ? ops->seq_start(sf, &pos) : (pos ? nullptr : reinterpret_cast<void *>(1));
        int err = 0;
        while (v && !IS_ERR(v)) {
            of->event = of->kn->attr.open ? atomic_read(&of->kn->attr.open->event) : 0;
            err = ops->seq_show(sf, v);
            if (err < 0 || seq_has_overflowed(sf))
                break;
            v = ops->seq_next ? ops->seq_next(sf, v, &pos) : (++pos, nullptr);
        }
        if (ops->seq_stop)
            ops->seq_stop(sf, v);
        if (IS_ERR(v) && !err)
            err = static_cast<int>(PTR_ERR(v));
        if (err < 0)
            return err;
        if (!seq_has_overflowed(sf))
            return static_cast<ssize_t>(sf->count);
        if (size >= (1u << 22))
            return -ENOMEM;
    }
}

ssize_t kernfs_file_read_iter_seq(kiocb *iocb, iov_iter *iter)
{
    auto *sf = static_cast<seq_file *>(iocb->ki_filp->private_data);
    auto *of = static_cast<kernfs_open_ctx *>(sf->private_data);
    mutex_guard g(&of->mutex);
    if (!kernfs_get_active_of(of))
        return -ENODEV;
    ssize_t len = kernfs_seq_fill(of, sf);
    kernfs_put_active(of->kn);
    if (len < 0)
        return len;
    if (iocb->ki_pos >= len)
        return 0;
    const size_t avail = static_cast<size_t>(len - iocb->ki_pos);
    const size_t want = min(avail, iov_iter_count(iter));
    const size_t copied = _copy_to_iter(sf->buf + iocb->ki_pos, want, iter);
    if (!copied && want)
        return -EFAULT;
    iocb->ki_pos += static_cast<loff_t>(copied);
    return static_cast<ssize_t>(copied);
}

ssize_t kernfs_file_read_iter(kiocb *iocb, iov_iter *iter) KOVRA_NO_TSA
{
    auto *sf = static_cast<seq_file *>(iocb->ki_filp->private_data);
    auto *of = static_cast<kernfs_open_ctx *>(sf->private_data);
    const size_t len = min(iov_iter_count(iter), static_cast<size_t>(PAGE_SIZE));
    char *buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }
    ssize_t ret;
    mutex_lock(&of->mutex);
    if (!kernfs_get_active_of(of)) {
        ret = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    of->event = of->kn->attr.open ? atomic_read(&of->kn->attr.open->event) : 0;
    ret = kernfs_ops(of->kn)->read ? kernfs_ops(of->kn)->read(of, buf, len, iocb->ki_pos) : -EINVAL;
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (ret > 0) {
        if (ret > static_cast<ssize_t>(len)) {
            WARN_ON_ONCE(1);
            ret = -EFAULT;
        } else if (_copy_to_iter(buf, static_cast<size_t>(ret), iter) != static_cast<size_t>(ret)) {
            ret = -EFAULT;
        } else {
            iocb->ki_pos += ret;
        }
    }
out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return ret;
}

ssize_t kernfs_fop_read_iter(kiocb *iocb, iov_iter *iter)
{
    auto *sf = static_cast<seq_file *>(iocb->ki_filp->private_data);
    auto *of = static_cast<kernfs_open_ctx *>(sf->private_data);
    if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return kernfs_file_read_iter_seq(iocb, iter);
    return kernfs_file_read_iter(iocb, iter);
}

ssize_t kernfs_fop_write_iter(kiocb *iocb, iov_iter *iter) KOVRA_NO_TSA
{
    auto *sf = static_cast<seq_file *>(iocb->ki_filp->private_data);
    auto *of = static_cast<kernfs_open_ctx *>(sf->private_data);
    size_t len = iov_iter_count(iter);
    if (of->atomic_write_len) {
        if (len > of->atomic_write_len)
            return -E2BIG;
    } else {
        len = min(len, static_cast<size_t>(PAGE_SIZE));
    }
    char *buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }
    ssize_t ret;
    if (_copy_from_iter(buf, len, iter) != len) {
        ret = -EFAULT;
        goto out_free;
    }
    buf[len] = '\0';
    mutex_lock(&of->mutex);
    if (!kernfs_get_active_of(of)) {
        mutex_unlock(&of->mutex);
        ret = -ENODEV;
        goto out_free;
    }
    ret = kernfs_ops(of->kn)->write ? kernfs_ops(of->kn)->write(of, buf, len, iocb->ki_pos) : -EINVAL;
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (ret > 0)
        iocb->ki_pos += ret;
out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return ret;
}

int kernfs_fop_open(inode *inode, file *f) KOVRA_NO_TSA
{
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    kernfs_root *root = kernfs_root_of(kn);
    if (!kernfs_get_active(kn))
        return -ENODEV;
    const kernfs_node_ops *ops = kernfs_ops(kn);
    const bool has_read = ops->seq_show || ops->read || ops->mmap;
    const bool has_write = ops->write || ops->mmap;
    int error = -EACCES;
    kernfs_open_ctx *of = nullptr;
    seq_file *sf = nullptr;
    struct mutex *m = kernfs_open_file_mutex_ptr(kn);
    if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((f->f_mode & FILE_MODE_WRITE) && (!(inode->i_mode & 0222) || !has_write))
            goto err_out;
        if ((f->f_mode & FILE_MODE_READ) && (!(inode->i_mode & 0444) || !has_read))
            goto err_out;
    }
    error = -ENOMEM;
    of = static_cast<kernfs_open_ctx *>(kzalloc(sizeof(*of), GFP_KERNEL));
    sf = static_cast<seq_file *>(kzalloc(sizeof(*sf), GFP_KERNEL));
    if (!of || !sf)
        goto err_out;
    mutex_init(&of->mutex);
    mutex_init(&of->prealloc_mutex);
    INIT_LIST_HEAD(&of->list);
    of->kn = kn;
    of->file = f;
    of->seq = sf;
    of->atomic_write_len = ops->atomic_write_len;
    error = -EINVAL;
    if (ops->prealloc && ops->seq_show)
        goto err_out;
    if (ops->prealloc) {
        const size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
        error = -ENOMEM;
        of->prealloc_alloc = static_cast<char *>(kmalloc(len + 1 + PAGE_SIZE, GFP_KERNEL));
        if (!of->prealloc_alloc)
            goto err_out;
        of->prealloc_buf = page_align_up(of->prealloc_alloc);
    }
    sf->private_data = of;
    f->private_data = sf;
    f->f_mode |= FILE_MODE_PWRITE | FILE_MODE_PREAD;

    mutex_lock(m);
    if (!kn->attr.open) {
        auto *on = static_cast<kernfs_open_state *>(kzalloc(sizeof(kernfs_open_state), GFP_KERNEL));
        if (!on) {
            mutex_unlock(m);
            error = -ENOMEM;
            goto err_out;
        }
        atomic_set(&on->event, 1);
        init_waitqueue_head(&on->poll);
        INIT_LIST_HEAD(&on->files);
        kn->attr.open = on;
    }
    list_add_tail(&of->list, &kn->attr.open->files);
    if (kn->flags & KERNFS_HAS_RELEASE)
        kn->attr.open->nr_to_release++;
    mutex_unlock(m);

    if (ops->open) {
        error = ops->open(of);
        if (error) {
            kernfs_unlink_open_file(kn, of, true);
            goto err_out;
        }
    }
    kernfs_put_active(kn);
    return 0;

err_out:
    f->private_data = nullptr;
    if (of)
        kfree(of->prealloc_alloc);
    kfree(of);
    kfree(sf);
    kernfs_put_active(kn);
    return error;
}

void kernfs_release_file(kernfs_node *kn, kernfs_open_ctx *of)
{
    if (!of->released) {
        kernfs_ops(kn)->release(of);
        of->released = true;
        kn->attr.open->nr_to_release--;
    }
}

int kernfs_fop_release(inode *inode, file *f) KOVRA_NO_TSA
{
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    auto *sf = static_cast<seq_file *>(f->private_data);
    if (!sf)
        return 0;
    auto *of = static_cast<kernfs_open_ctx *>(sf->private_data);
    if (kn->flags & KERNFS_HAS_RELEASE) {
        struct mutex *m = kernfs_open_file_mutex_ptr(kn);
        mutex_lock(m);
        kernfs_release_file(kn, of);
        mutex_unlock(m);
    }
    kernfs_unlink_open_file(kn, of, false);
    kfree(sf->buf_alloc);
    kfree(sf);
    kfree(of->prealloc_alloc);
    kfree(of);
    return 0;
}

int kernfs_fop_fsync(file *, loff_t, loff_t, int) { return 0; }

} // namespace

const file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read_iter = kernfs_fop_read_iter,
    .write_iter = kernfs_fop_write_iter,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .fsync = kernfs_fop_fsync,
};

void kernfs_open_init()
{
    for (struct mutex &m : open_file_mutex)
        mutex_init(&m);
}

bool kernfs_should_drain_open_files(kernfs_node *kn)
{
    if (kernfs_type(kn) != KERNFS_FILE)
        return false;
    kernfs_open_state *on = READ_ONCE(kn->attr.open);
    return on && (on->nr_mmapped || on->nr_to_release);
}

void kernfs_drain_open_files(kernfs_node *kn) KOVRA_NO_TSA
{
    struct mutex *m = kernfs_open_file_mutex_ptr(kn);
    mutex_lock(m);
    kernfs_open_state *on = kn->attr.open;
    if (!on) {
        mutex_unlock(m);
        return;
    }
    for (kernfs_open_ctx &of : list_entries(&on->files, &kernfs_open_ctx::list)) {
        if (kn->flags & KERNFS_HAS_RELEASE)
            kernfs_release_file(kn, &of);
    }
    WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
    mutex_unlock(m);
}

kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  loff_t size, const kernfs_node_ops *ops, void *priv, const void *ns,
                                  const void *)
{
    kernfs_node *kn = kernfs_new_node(parent, name, (mode & S_IALLUGO) | S_IFREG, uid, gid, KERNFS_FILE);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;
    if (ops->release)
        kn->flags |= KERNFS_HAS_RELEASE;
    const int rc = kernfs_add_one(kn);
    if (rc) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(rc);
    }
    return kn;
}

// Pollers learn of the change through the event counter; there are no
// file-change watchers to tell yet.
void kernfs_notify(kernfs_node *kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;
    struct mutex *m = kernfs_open_file_mutex_ptr(kn);
    mutex_guard g(m);
    kernfs_open_state *on = kn->attr.open;
    if (on) {
        atomic_inc(&on->event);
        wake_up_all(&on->poll);
    }
}

unsigned int kernfs_generic_poll(kernfs_open_ctx *of, poll_wait_table *)
{
    kernfs_open_state *on = of->kn->attr.open;
    if (on && of->event != atomic_read(&on->event))
        return 0x14f;
    return 0x145;
}
