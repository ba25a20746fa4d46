// The devices of major 1: the table and its node names, and those that need
// no hardware (null, zero and full).
#include "mem_internal.h"

#include <kovra/random.h>
#include <kovra/device.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/uaccess.h>
#include <kovra/uio.h>

constexpr unsigned MEM_MAJOR = 1;
constexpr size_t ZERO_CHUNK = 4096;

static bool signal_pending_now() { return signal_pending_state(TASK_INTERRUPTIBLE, current); }

static loff_t null_lseek(file *file, loff_t, int) { return file->f_pos = 0; }

static ssize_t read_null(file *, char __user *, size_t, loff_t *) { return 0; }

static ssize_t write_null(file *, const char __user *, size_t count, loff_t *) { return static_cast<ssize_t>(count); }

static ssize_t read_iter_null(kiocb *, iov_iter *) { return 0; }

static ssize_t write_iter_null(kiocb *, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return static_cast<ssize_t>(count);
}

static int uring_cmd_null(void *, unsigned int) { return 0; }

static ssize_t read_iter_zero(kiocb *iocb, iov_iter *iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter) < ZERO_CHUNK ? iov_iter_count(iter) : ZERO_CHUNK;
        size_t n = iov_iter_zero(chunk, iter);
        if (!n && iov_iter_count(iter))
            return written ? static_cast<ssize_t>(written) : -EFAULT;
        written += n;
        if (signal_pending_now())
            return written ? static_cast<ssize_t>(written) : -ERESTARTSYS;
        if (!need_resched())
            continue;
        if (iocb->ki_flags & KIOCB_NOWAIT)
            return written ? static_cast<ssize_t>(written) : -EAGAIN;
        schedule();
    }
    return static_cast<ssize_t>(written);
}

static ssize_t read_zero(file *, char __user *buf, size_t count, loff_t *)
{
    size_t cleared = 0;
    while (count) {
        size_t chunk = count < ZERO_CHUNK ? count : ZERO_CHUNK;
        size_t left = clear_user(buf + cleared, chunk);
        if (left) {
            cleared += chunk - left;
            return cleared ? static_cast<ssize_t>(cleared) : -EFAULT;
        }
        cleared += chunk;
        count -= chunk;
        if (signal_pending_now())
            break;
        if (need_resched())
            schedule();
    }
    return static_cast<ssize_t>(cleared);
}

static ssize_t write_full(file *, const char __user *, size_t, loff_t *) { return -ENOSPC; }

static const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    .uring_cmd = uring_cmd_null,
};

static const file_operations zero_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
};

static const file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

struct memdev {
    const char *name;
    umode_t mode;
    const file_operations *fops;
    unsigned int fmode;
};

// Indexed by minor; a slot without operations is empty.
static constexpr memdev devlist[] = {
    {},
    {"mem", 0, &mem_fops, FILE_MODE_UNSIGNED_OFFSET},
    {},
    {"null", 0666, &null_fops, FILE_MODE_NOWAIT},
    {"port", 0, &port_fops, 0},
    {"zero", 0666, &zero_fops, FILE_MODE_NOWAIT},
    {},
    {"full", 0666, &full_fops, 0},
    {"random", 0666, &random_fops, FILE_MODE_NOWAIT},
    {"urandom", 0666, &urandom_fops, FILE_MODE_NOWAIT},
    {},
    {"kmsg", 0644, &kmsg_fops, 0},
};

static int memory_open(inode *inode, file *filp)
{
    unsigned minor = MINOR(inode->i_rdev);
    if (minor >= sizeof(devlist) / sizeof(devlist[0]))
        return -ENXIO;
    const memdev *dev = &devlist[minor];
    if (!dev->fops)
        return -ENXIO;
    filp->f_op = dev->fops;
    filp->f_mode |= dev->fmode;
    if (dev->fops->open)
        return dev->fops->open(inode, filp);
    return 0;
}

static const file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

static char *mem_devnode(const device *dev, umode_t *mode)
{
    if (mode && devlist[MINOR(dev->devt)].mode)
        *mode = devlist[MINOR(dev->devt)].mode;
    return nullptr;
}

extern "C" int chr_dev_init()
{
    if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
        pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);
    class_ *mem_class = class_create("mem");
    if (IS_ERR(mem_class))
        return static_cast<int>(PTR_ERR(mem_class));
    mem_class->devnode_name = mem_devnode;
    for (unsigned minor = 1; minor < sizeof(devlist) / sizeof(devlist[0]); minor++) {
        if (!devlist[minor].name)
            continue;
        device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
    }
    return 0;
}
fs_initcall(chr_dev_init);
