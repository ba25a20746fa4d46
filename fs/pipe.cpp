// The pipe ring: page-sized slots filled by writers and drained by readers,
// with blocking and non-blocking transfers, readiness, the readable-byte
// count and resizing.

#include <kovra/pipe_fs_i.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/gfp.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/poll.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>
#include <kovra/uio.h>

unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = PIPE_DEF_SLOTS * 1024;

namespace {

constexpr unsigned FIONREAD_CMD = 0x541B;
constexpr unsigned long EPOLL_IN = POLLIN | POLLRDNORM;
constexpr unsigned long EPOLL_OUT = POLLOUT | POLLWRNORM;

// Slots charged to pipe owners. Every task runs as the one user there is,
// so a single counter stands for the per-user one.
atomic_long_t user_pipe_slots;

void *poll_key(unsigned long mask) { return reinterpret_cast<void *>(mask); }

bool signal_pending_now() { return signal_pending_state(TASK_INTERRUPTIBLE, current); }

void anon_pipe_buf_release(pipe_info *pipe, pipe_ring_slot *buf)
{
    page *pg = buf->page;
    // A page only this pipe holds becomes the spare for the next write.
    if (page_ref_count(pg) == 1 && !pipe->spare_page)
        pipe->spare_page = pg;
    else
        __free_page(pg);
}

bool anon_pipe_buf_try_steal(pipe_info *, pipe_ring_slot *buf) { return page_ref_count(buf->page) == 1; }

const pipe_buf_ops anon_slot_ops = {
    .confirm = nullptr,
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

void pipe_buf_release(pipe_info *pipe, pipe_ring_slot *buf)
{
    const pipe_buf_ops *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}

int pipe_buf_confirm(pipe_info *pipe, pipe_ring_slot *buf)
{
    return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}

bool pipe_readable(const pipe_info *pipe)
{
    u32 head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
    return !pipe_empty(head, tail) || !READ_ONCE(pipe->writers);
}

bool pipe_writable(const pipe_info *pipe)
{
    u32 head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
    return !pipe_full(head, tail, READ_ONCE(pipe->slot_limit)) || !READ_ONCE(pipe->readers);
}

char *slot_data(const pipe_ring_slot *buf) { return static_cast<char *>(page_address(buf->page)) + buf->offset; }

// Moves the tail past an emptied slot; head and tail change under the
// reader queue's lock so that samplers holding it see a consistent ring.
void pipe_advance_tail(pipe_info *pipe, u32 tail) KOVRA_NO_TSA
{
    spin_lock(&pipe->rd_wait.lock);
    pipe->tail = tail;
    spin_unlock(&pipe->rd_wait.lock);
}

// A write without readers: the writer learns it by signal too.
void send_sigpipe() { send_sig(SIGPIPE, current, 0); }

} // namespace

void pipe_lock(pipe_info *pipe) KOVRA_NO_TSA
{
    if (pipe->open_files)
        mutex_lock(&pipe->mutex);
}

void pipe_unlock(pipe_info *pipe) KOVRA_NO_TSA
{
    if (pipe->open_files)
        mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(pipe_info *p1, pipe_info *p2) KOVRA_NO_TSA
{
    BUG_ON(p1 == p2);
    if (p1 < p2) {
        pipe_lock(p1);
        pipe_lock(p2);
    } else {
        pipe_lock(p2);
        pipe_lock(p1);
    }
}

void pipe_wait_readable(pipe_info *pipe) KOVRA_NO_TSA
{
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
    pipe_lock(pipe);
}

void pipe_wait_writable(pipe_info *pipe) KOVRA_NO_TSA
{
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
    pipe_lock(pipe);
}

bool generic_pipe_buf_get(pipe_info *, pipe_ring_slot *buf)
{
    if (WARN_ON_ONCE(page_ref_count(buf->page) <= 0))
        return false;
    get_page(buf->page);
    return true;
}

bool generic_pipe_buf_try_steal(pipe_info *, pipe_ring_slot *buf) { return page_ref_count(buf->page) == 1; }

void generic_pipe_buf_release(pipe_info *, pipe_ring_slot *buf) { __free_page(buf->page); }

ssize_t pipe_read(kiocb *iocb, iov_iter *to) KOVRA_NO_TSA
{
    size_t total_len = iov_iter_count(to);
    file *filp = iocb->ki_filp;
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    if (!total_len)
        return 0;
    ssize_t ret = 0;
    bool wake_next_reader = false;
    mutex_lock(&pipe->mutex);
    bool was_full = pipe_full(pipe->head, pipe->tail, pipe->slot_limit);
    for (;;) {
        u32 head = __atomic_load_n(&pipe->head, __ATOMIC_ACQUIRE);
        u32 tail = pipe->tail;
        u32 mask = pipe->ring_size - 1;
        if (!pipe_empty(head, tail)) {
            pipe_ring_slot *buf = &pipe->slots[tail & mask];
            size_t chars = buf->length;
            if (chars > total_len) {
                if (buf->flags & SLOT_WHOLE) {
                    if (!ret)
                        ret = -ENOBUFS;
                    break;
                }
                chars = total_len;
            }
            int error = pipe_buf_confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            if (copy_to_iter(slot_data(buf), chars, to) != chars) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += static_cast<ssize_t>(chars);
            buf->offset += static_cast<u32>(chars);
            buf->length -= static_cast<u32>(chars);
            // A packet is read once: whatever the reader did not take is gone.
            if (buf->flags & SLOT_PACKET) {
                total_len = chars;
                buf->length = 0;
            }
            if (!buf->length) {
                pipe_buf_release(pipe, buf);
                pipe_advance_tail(pipe, ++tail);
            }
            total_len -= chars;
            if (!total_len)
                break;
            if (!pipe_empty(head, tail))
                continue;
        }
        if (!pipe->writers)
            break;
        if (ret)
            break;
        if (filp->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&pipe->mutex);
        if (was_full)
            __wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE, poll_key(EPOLL_OUT));
        if (___wait_event(pipe->rd_wait, pipe_readable(pipe), TASK_INTERRUPTIBLE, 1, 0, schedule()) < 0)
            return -ERESTARTSYS;
        mutex_lock(&pipe->mutex);
        was_full = pipe_full(pipe->head, pipe->tail, pipe->slot_limit);
        wake_next_reader = true;
    }
    if (pipe_empty(pipe->head, pipe->tail))
        wake_next_reader = false;
    mutex_unlock(&pipe->mutex);
    if (was_full)
        __wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE, poll_key(EPOLL_OUT));
    if (wake_next_reader)
        __wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE, poll_key(EPOLL_IN));
    if (ret > 0 && !(filp->f_flags & O_NOATIME))
        file_inode(filp)->i_atime = current_time(file_inode(filp));
    return ret;
}

// Appends the start of a write to the last page when it fits there.
static ssize_t pipe_write_merge(pipe_info *pipe, iov_iter *from, size_t chars)
{
    u32 head = pipe->head;
    pipe_ring_slot *buf = &pipe->slots[(head - 1) & (pipe->ring_size - 1)];
    if (!(buf->flags & SLOT_CAN_MERGE) || buf->offset + buf->length + chars > PAGE_SIZE)
        return 0;
    int error = pipe_buf_confirm(pipe, buf);
    if (error)
        return error;
    size_t copied = copy_from_iter(slot_data(buf) + buf->length, chars, from);
    if (copied < chars)
        return -EFAULT;
    buf->length += static_cast<u32>(copied);
    return static_cast<ssize_t>(copied);
}

ssize_t pipe_write(kiocb *iocb, iov_iter *from) KOVRA_NO_TSA
{
    file *filp = iocb->ki_filp;
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    size_t total_len = iov_iter_count(from);
    if (!total_len)
        return 0;
    ssize_t ret = 0;
    bool was_empty = false;
    bool wake_next_writer = false;
    mutex_lock(&pipe->mutex);
    if (!pipe->readers) {
        send_sigpipe();
        ret = -EPIPE;
        goto out;
    }
    {
        u32 head = pipe->head;
        was_empty = pipe_empty(head, pipe->tail);
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (chars && !was_empty) {
            ssize_t merged = pipe_write_merge(pipe, from, chars);
            if (merged < 0) {
                ret = merged;
                goto out;
            }
            ret = merged;
            if (!iov_iter_count(from))
                goto out;
        }
    }
    for (;;) {
        if (!pipe->readers) {
            send_sigpipe();
            if (!ret)
                ret = -EPIPE;
            break;
        }
        u32 head = pipe->head;
        if (!pipe_full(head, pipe->tail, pipe->slot_limit)) {
            u32 mask = pipe->ring_size - 1;
            page *pg = pipe->spare_page;
            if (!pg) {
                pg = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
                if (!pg) {
                    if (!ret)
                        ret = -ENOMEM;
                    break;
                }
                pipe->spare_page = pg;
            }
            // Claim the slot before copying, so a fault leaves the ring sane.
            spin_lock(&pipe->rd_wait.lock);
            head = pipe->head;
            if (pipe_full(head, pipe->tail, pipe->slot_limit)) {
                spin_unlock(&pipe->rd_wait.lock);
                continue;
            }
            pipe->head = head + 1;
            spin_unlock(&pipe->rd_wait.lock);
            pipe_ring_slot *buf = &pipe->slots[head & mask];
            buf->page = pg;
            buf->ops = &anon_slot_ops;
            buf->offset = 0;
            buf->length = 0;
            buf->flags = (filp->f_flags & O_DIRECT_IO) ? SLOT_PACKET : SLOT_CAN_MERGE;
            buf->private_data = 0;
            pipe->spare_page = nullptr;
            size_t copied = copy_from_iter(page_address(pg), PAGE_SIZE, from);
            buf->length = static_cast<u32>(copied);
            ret += static_cast<ssize_t>(copied);
            if (copied < PAGE_SIZE && iov_iter_count(from)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            if (!iov_iter_count(from))
                break;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->slot_limit))
            continue;
        if (filp->f_flags & O_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending_now()) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        mutex_unlock(&pipe->mutex);
        if (was_empty)
            __wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE, poll_key(EPOLL_IN));
        (void)___wait_event(pipe->wr_wait, pipe_writable(pipe), TASK_INTERRUPTIBLE, 1, 0, schedule());
        mutex_lock(&pipe->mutex);
        was_empty = pipe_empty(pipe->head, pipe->tail);
        wake_next_writer = true;
    }
out:
    if (pipe_full(pipe->head, pipe->tail, pipe->slot_limit))
        wake_next_writer = false;
    mutex_unlock(&pipe->mutex);
    if (was_empty || READ_ONCE(pipe->polled))
        __wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE, poll_key(EPOLL_IN));
    if (wake_next_writer)
        __wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE, poll_key(EPOLL_OUT));
    if (ret > 0) {
        inode *inode = file_inode(filp);
        inode->i_mtime = inode->i_ctime = current_time(inode);
    }
    return ret;
}

long pipe_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    if (cmd != FIONREAD_CMD)
        return -ENOIOCTLCMD;
    int count = 0;
    {
        mutex_guard g(&pipe->mutex);
        u32 mask = pipe->ring_size - 1;
        for (u32 t = pipe->tail; t != pipe->head; t++)
            count += static_cast<int>(pipe->slots[t & mask].length);
    }
    return put_user(count, reinterpret_cast<int __user *>(arg));
}

unsigned pipe_poll(file *filp, poll_wait_table *wait)
{
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    WRITE_ONCE(pipe->polled, true);
    if (filp->f_mode & FILE_MODE_READ)
        poll_wait(filp, &pipe->rd_wait, wait);
    if (filp->f_mode & FILE_MODE_WRITE)
        poll_wait(filp, &pipe->wr_wait, wait);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    u32 head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
    unsigned mask = 0;
    if (filp->f_mode & FILE_MODE_READ) {
        if (!pipe_empty(head, tail))
            mask |= POLLIN | POLLRDNORM;
        if (!pipe->writers && filp->f_version != pipe->writer_opens)
            mask |= POLLHUP;
    }
    if (filp->f_mode & FILE_MODE_WRITE) {
        if (!pipe_full(head, tail, pipe->slot_limit))
            mask |= POLLOUT | POLLWRNORM;
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

int pipe_release(inode *inode, file *file) KOVRA_NO_TSA
{
    auto *pipe = static_cast<pipe_info *>(file->private_data);
    mutex_lock(&pipe->mutex);
    if (file->f_mode & FILE_MODE_READ)
        pipe->readers--;
    if (file->f_mode & FILE_MODE_WRITE)
        pipe->writers--;
    // The partner side is gone: every sleeper must look again.
    if (!pipe->readers != !pipe->writers) {
        wake_up_interruptible_all(&pipe->rd_wait);
        wake_up_interruptible_all(&pipe->wr_wait);
    }
    mutex_unlock(&pipe->mutex);
    put_pipe_info(inode, pipe);
    return 0;
}

unsigned long account_pipe_buffers(long delta)
{
    return static_cast<unsigned long>(atomic_long_add_return(delta, &user_pipe_slots));
}

bool too_many_pipe_buffers_soft(unsigned long total) { return pipe_user_pages_soft && total > pipe_user_pages_soft; }

bool too_many_pipe_buffers_hard(unsigned long total) { return pipe_user_pages_hard && total > pipe_user_pages_hard; }

// Every task holds every capability until credentials carry them.
bool pipe_is_unprivileged_user() { return false; }

pipe_info *alloc_pipe_info()
{
    unsigned long pipe_bufs = PIPE_DEF_SLOTS;
    unsigned int max_size = READ_ONCE(pipe_max_size);
    auto *pipe = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
    if (!pipe)
        return nullptr;
    if (pipe_bufs * PAGE_SIZE > max_size && pipe_is_unprivileged_user())
        pipe_bufs = max_size >> PAGE_SHIFT;
    unsigned long user_bufs = account_pipe_buffers(static_cast<long>(pipe_bufs));
    if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
        user_bufs = account_pipe_buffers(PIPE_MIN_DEF_SLOTS - static_cast<long>(pipe_bufs));
        pipe_bufs = PIPE_MIN_DEF_SLOTS;
    }
    if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
        goto fail_account;
    pipe->slots = static_cast<pipe_ring_slot *>(kcalloc(pipe_bufs, sizeof(pipe_ring_slot), GFP_KERNEL_ACCOUNT));
    if (!pipe->slots)
        goto fail_account;
    init_waitqueue_head(&pipe->rd_wait);
    init_waitqueue_head(&pipe->wr_wait);
    mutex_init(&pipe->mutex);
    pipe->reader_opens = pipe->writer_opens = 1;
    pipe->slot_limit = pipe->ring_size = pipe->accounted_slots = static_cast<u32>(pipe_bufs);
    return pipe;
fail_account:
    account_pipe_buffers(-static_cast<long>(pipe_bufs));
    kfree(pipe);
    return nullptr;
}

void free_pipe_info(pipe_info *pipe)
{
    account_pipe_buffers(-static_cast<long>(pipe->accounted_slots));
    for (u32 i = 0; i < pipe->ring_size; i++) {
        pipe_ring_slot *buf = &pipe->slots[i];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (pipe->spare_page)
        __free_page(pipe->spare_page);
    kfree(pipe->slots);
    kfree(pipe);
}

unsigned int round_pipe_size(unsigned long size)
{
    if (size > (1UL << 31))
        return 0;
    if (size < PAGE_SIZE)
        return PAGE_SIZE;
    unsigned long r = 1;
    while (r < size)
        r <<= 1;
    return static_cast<unsigned int>(r);
}

int pipe_resize_ring(pipe_info *pipe, unsigned int nr_slots) KOVRA_NO_TSA
{
    auto *bufs = static_cast<pipe_ring_slot *>(kcalloc(nr_slots, sizeof(pipe_ring_slot), GFP_KERNEL_ACCOUNT));
    if (!bufs)
        return -ENOMEM;
    spin_lock(&pipe->rd_wait.lock);
    u32 head = pipe->head, tail = pipe->tail, mask = pipe->ring_size - 1;
    u32 n = pipe_occupancy(head, tail);
    if (nr_slots < n) {
        spin_unlock(&pipe->rd_wait.lock);
        kfree(bufs);
        return -EBUSY;
    }
    if (n > 0) {
        u32 h = head & mask, t = tail & mask;
        if (h > t) {
            memcpy(bufs, pipe->slots + t, n * sizeof(pipe_ring_slot));
        } else {
            u32 tsize = pipe->ring_size - t;
            if (tsize > n)
                tsize = n;
            memcpy(bufs, pipe->slots + t, tsize * sizeof(pipe_ring_slot));
            memcpy(bufs + tsize, pipe->slots, (n - tsize) * sizeof(pipe_ring_slot));
        }
    }
    pipe->head = n;
    pipe->tail = 0;
    kfree(pipe->slots);
    pipe->slots = bufs;
    pipe->ring_size = nr_slots;
    pipe->slot_limit = nr_slots;
    pipe->accounted_slots = nr_slots;
    spin_unlock(&pipe->rd_wait.lock);
    wake_up_interruptible(&pipe->wr_wait);
    return 0;
}

static long pipe_set_size(pipe_info *pipe, unsigned long arg)
{
    unsigned int size = round_pipe_size(arg);
    unsigned int nr_slots = size >> PAGE_SHIFT;
    if (!nr_slots)
        return -EINVAL;
    if (nr_slots > pipe->slot_limit && size > pipe_max_size && pipe_is_unprivileged_user())
        return -EPERM;
    unsigned long user_bufs = account_pipe_buffers(static_cast<long>(nr_slots) - pipe->accounted_slots);
    long ret;
    if (nr_slots > pipe->slot_limit &&
        (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
        pipe_is_unprivileged_user()) {
        ret = -EPERM;
        goto out_revert;
    }
    ret = pipe_resize_ring(pipe, nr_slots);
    if (ret < 0)
        goto out_revert;
    return static_cast<long>(pipe->slot_limit) * PAGE_SIZE;
out_revert:
    account_pipe_buffers(static_cast<long>(pipe->accounted_slots) - nr_slots);
    return ret;
}

long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg)
{
    pipe_info *pipe = get_pipe_info(f, false);
    if (!pipe)
        return -EBADF;
    mutex_guard g(&pipe->mutex);
    switch (cmd) {
    case F_SETPIPE_SZ:
        return pipe_set_size(pipe, arg);
    case F_GETPIPE_SZ:
        return static_cast<long>(pipe->slot_limit) * PAGE_SIZE;
    default:
        return -EINVAL;
    }
}
