// The kernel-log device's file operations: each open file has its own
// reader, reads wait for new records on the log queue, writes log lines.

#include "devkmsg.h"

#include <abi/fcntl.h>
#include <abi/poll.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/poll.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/uaccess.h>
#include <kovra/uio.h>
#include <kovra/wait.h>

waitqueue_head log_waitq = {__SPIN_LOCK_UNLOCKED(log_waitq.lock), LIST_HEAD_INIT(log_waitq.head)};

// Readers sleeping for the next record; called after records are stored.
void wake_up_log_readers()
{
    if (waitqueue_active(&log_waitq))
        wake_up_interruptible(&log_waitq);
}

namespace {

bool record_at_or_after(u64 seq)
{
    printk_info info;
    return prb_read_valid_info(printk_rb(), seq, &info, nullptr);
}

int devkmsg_open(inode *, file *file)
{
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return -EPERM;
    // Writing needs no right to read what others logged.
    if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
        const int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }
    auto *user = static_cast<devkmsg_user *>(kvmalloc(sizeof(devkmsg_user), GFP_KERNEL));
    if (!user)
        return -ENOMEM;
    devkmsg_user_init(user);
    file->private_data = user;
    return 0;
}

ssize_t devkmsg_read(file *file, char __user *buf, size_t count, loff_t *)
{
    auto *user = static_cast<devkmsg_user *>(file->private_data);
    if (!user)
        return -EBADF;
    if (mutex_lock_interruptible(&user->lock))
        return -ERESTARTSYS;
    ssize_t ret;
    for (;;) {
        ret = devkmsg_format_next(user);
        if (ret != -EAGAIN)
            break;
        if (file->f_flags & O_NONBLOCK)
            break;
        const u64 seq = static_cast<u64>(atomic64_read(&user->seq));
        if (wait_event_interruptible(log_waitq, record_at_or_after(seq))) {
            ret = -ERESTARTSYS;
            break;
        }
    }
    if (ret > 0) {
        // A line that does not fit is lost rather than cut.
        if (static_cast<size_t>(ret) > count)
            ret = -EINVAL;
        else if (copy_to_user(buf, user->buf, static_cast<size_t>(ret)))
            ret = -EFAULT;
    }
    mutex_unlock(&user->lock);
    return ret;
}

ssize_t devkmsg_write(kiocb *iocb, iov_iter *from)
{
    auto *user = static_cast<devkmsg_user *>(iocb->ki_filp->private_data);
    const size_t len = iov_iter_count(from);
    if (!user || len > LOG_LINE_MAX)
        return -EINVAL;
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return static_cast<ssize_t>(len);
    char *line = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!line)
        return -ENOMEM;
    ssize_t ret = -EFAULT;
    if (copy_from_iter(line, len, from) == len) {
        line[len] = '\0';
        ret = devkmsg_store(user, line, len);
    }
    kfree(line);
    return ret;
}

loff_t devkmsg_llseek(file *file, loff_t offset, int whence)
{
    auto *user = static_cast<devkmsg_user *>(file->private_data);
    if (!user)
        return -EBADF;
    return devkmsg_seek(user, offset, whence);
}

unsigned devkmsg_poll(file *file, poll_wait_table *wait)
{
    auto *user = static_cast<devkmsg_user *>(file->private_data);
    if (!user)
        return POLLERR | POLLNVAL;
    poll_wait(file, &log_waitq, wait);
    return devkmsg_poll_mask(user);
}

int devkmsg_release(inode *, file *file)
{
    auto *user = static_cast<devkmsg_user *>(file->private_data);
    if (!user)
        return 0;
    if (user->rs.missed)
        pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm,
                user->rs.missed);
    kvfree(user);
    return 0;
}

} // namespace

const file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write_iter = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};
