// The tty core: terminal drivers and their device numbers, opening and
// releasing terminals, and the file operations user space reaches.

#define pr_fmt(fmt) "tty: " fmt

#include <kovra/cdev.h>
#include <kovra/console.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/poll.h>
#include <kovra/pid.h>
#include <kovra/printk.h>
#include <kovra/signal.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>
#include <kovra/tty_jobctrl.h>
#include <kovra/uaccess.h>
#include <kovra/vsprintf.h>

#include "n_tty_internal.h"
#include "tty_internal.h"

DEFINE_MUTEX(tty_table_mutex);

namespace {

LIST_HEAD(tty_driver_list);

cdev tty_cdev;
cdev console_cdev;

// The core moves data between user space and the discipline through a
// kernel buffer of this size; longer requests go through it in turns.
constexpr size_t TTY_READ_CHUNK = 64;
constexpr size_t TTY_WRITE_CHUNK = 2048;

void destruct_tty_driver(kref *kref)
{
    auto *driver = container_of(kref, &tty_driver::refcount);
    if (driver->flags & TTY_DRIVER_INSTALLED) {
        for (unsigned i = 0; i < driver->num; i++) {
            if (driver->termios) {
                kfree(driver->termios[i]);
                driver->termios[i] = nullptr;
            }
        }
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
            cdev_del(driver->cdevs[0]);
    }
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

int tty_cdev_add(tty_driver *driver, dev_t dev, unsigned index, unsigned count);

void tty_unregister_line(tty_driver *driver, unsigned index)
{
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
        return;
    if (driver->cdevs[index]) {
        cdev_del(driver->cdevs[index]);
        driver->cdevs[index] = nullptr;
    }
}

// There is no device class yet, so a line is only its character device.
int tty_register_line(tty_driver *driver, unsigned index)
{
    if (index >= driver->num) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
        return -EINVAL;
    }
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
        return 0;
    if (driver->termios) {
        kfree(driver->termios[index]);
        driver->termios[index] = nullptr;
    }
    return tty_cdev_add(driver, MKDEV(driver->major, driver->minor_start) + index, index, 1);
}

tty_driver *tty_lookup_driver(dev_t device, file *filp, int *index)
{
    if (device == MKDEV(5, 1)) {
        tty_driver *console_driver = console_device(index);
        if (!console_driver)
            return ERR_PTR<tty_driver>(-ENODEV);
        if (!filp)
            return ERR_PTR<tty_driver>(-ENODEV);
        // The console never blocks its writers.
        filp->f_flags |= O_NONBLOCK;
        return tty_driver_kref_get(console_driver);
    }
    for (tty_driver &p : list_entries(&tty_driver_list, &tty_driver::driver_link)) {
        const dev_t base = MKDEV(p.major, p.minor_start);
        if (device < base || device >= base + p.num)
            continue;
        *index = static_cast<int>(device - base);
        return tty_driver_kref_get(&p);
    }
    return ERR_PTR<tty_driver>(-ENODEV);
}

tty_struct *alloc_tty_struct(tty_driver *driver, int idx)
{
    auto *tty = static_cast<tty_struct *>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
    if (!tty)
        return nullptr;
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    mutex_init(&tty->ldisc_sem);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    mutex_init(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    spin_lock_init(&tty->flow.lock);
    spin_lock_init(&tty->files_lock);
    INIT_LIST_HEAD(&tty->tty_files);
    spin_lock_init(&tty->ctrl_lock);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    tty_line_name(driver, idx, tty->name);
    return tty;
}

void tty_init_termios(tty_struct *tty)
{
    tty_driver *driver = tty->driver;
    const ktermios *saved = driver->termios ? driver->termios[tty->index] : nullptr;
    tty->termios = saved ? *saved : driver->init_termios;
    tty->termios.c_line = driver->init_termios.c_line;
}

void release_tty(tty_struct *tty)
{
    tty_driver *driver = tty->driver;
    tty_jobctrl_release(tty);
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_ldisc_release(tty);
    if (driver->termios && !(driver->flags & TTY_DRIVER_RESET_TERMIOS)) {
        ktermios *tp = driver->termios[tty->index];
        if (!tp)
            tp = static_cast<ktermios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
        if (tp) {
            *tp = tty->termios;
            driver->termios[tty->index] = tp;
        }
    }
    if (driver->ttys)
        driver->ttys[tty->index] = nullptr;
    if (tty->port)
        tty_port_tty_set(tty->port, nullptr);
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    kfree(tty->write_buf);
    kfree(tty);
    tty_driver_kref_put(driver);
}

tty_struct *file_tty(file *filp)
{
    return static_cast<tty_struct *>(filp->private_data);
}

int tty_paranoia_check(tty_struct *tty)
{
    if (!tty)
        return -EIO;
    if (tty_flag(tty, TTY_IO_ERROR))
        return -EIO;
    return 0;
}

ssize_t tty_read(file *filp, char __user *buf, size_t count, loff_t *)
{
    tty_struct *tty = file_tty(filp);
    if (int err = tty_paranoia_check(tty))
        return err;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t retval = -EIO;
    if (ld->ops->read) {
        u8 kernel_buf[TTY_READ_CHUNK];
        void *cookie = nullptr;
        size_t done = 0;
        retval = 0;
        do {
            const size_t size = min(count - done, sizeof(kernel_buf));
            const ssize_t n = ld->ops->read(tty, filp, kernel_buf, size, &cookie, 0);
            if (n < 0) {
                retval = n;
                break;
            }
            if (!n)
                continue;
            if (copy_to_user(buf + done, kernel_buf, static_cast<size_t>(n))) {
                retval = -EFAULT;
                // Finish the open read so the discipline drops its lock.
                while (cookie)
                    ld->ops->read(tty, filp, kernel_buf, 0, &cookie, 0);
                break;
            }
            done += static_cast<size_t>(n);
        } while (cookie);
        if (done)
            retval = static_cast<ssize_t>(done);
    }
    tty_ldisc_deref(ld);
    return retval;
}

ssize_t tty_write(file *filp, const char __user *buf, size_t count, loff_t *)
{
    tty_struct *tty = file_tty(filp);
    if (int err = tty_paranoia_check(tty))
        return err;
    if (!tty->ops->write)
        return -EIO;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t ret = -EIO;
    if (ld->ops->write) {
        if (!tty->write_buf)
            tty->write_buf = static_cast<u8 *>(kmalloc(TTY_WRITE_CHUNK, GFP_KERNEL));
        if (!tty->write_buf) {
            ret = -ENOMEM;
        } else {
            mutex_guard g(&tty->atomic_write_lock);
            size_t written = 0;
            ret = 0;
            while (written < count) {
                const size_t size = min(count - written, TTY_WRITE_CHUNK);
                if (copy_from_user(tty->write_buf, buf + written, size)) {
                    ret = -EFAULT;
                    break;
                }
                const ssize_t n = ld->ops->write(tty, filp, tty->write_buf, size);
                if (n <= 0) {
                    ret = n;
                    break;
                }
                written += static_cast<size_t>(n);
                if (static_cast<size_t>(n) != size)
                    break;
            }
            if (written)
                ret = static_cast<ssize_t>(written);
        }
    }
    tty_ldisc_deref(ld);
    return ret;
}

unsigned tty_poll(file *filp, poll_wait_table *wait)
{
    tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty))
        return 0;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0x10; // hung up
    unsigned mask = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
    tty_ldisc_deref(ld);
    return mask;
}

int tiocgwinsz(tty_struct *tty, winsize __user *arg)
{
    winsize ws;
    {
        mutex_guard g(&tty->winsize_mutex);
        ws = tty->winsize;
    }
    return copy_to_user(arg, &ws, sizeof(ws)) ? -EFAULT : 0;
}

int tiocswinsz(tty_struct *tty, winsize __user *arg)
{
    winsize ws;
    if (copy_from_user(&ws, arg, sizeof(ws)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &ws);
    mutex_guard g(&tty->winsize_mutex);
    tty->winsize = ws;
    return 0;
}

long tty_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
    tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty))
        return -EINVAL;
    const long r = tty_jobctrl_ioctl(tty, tty, filp, cmd, arg);
    if (r != -ENOIOCTLCMD)
        return r;
    switch (cmd) {
    case TIOCGWINSZ:
        return tiocgwinsz(tty, reinterpret_cast<winsize __user *>(arg));
    case TIOCSWINSZ:
        return tiocswinsz(tty, reinterpret_cast<winsize __user *>(arg));
    case TIOCGETD:
        return put_user(tty->ldisc->ops->num, reinterpret_cast<int __user *>(arg)) ? -EFAULT : 0;
    default:
        break;
    }
    if (tty->ops->ioctl) {
        const int ret = tty->ops->ioctl(tty, cmd, arg);
        if (ret != -ENOIOCTLCMD)
            return ret;
    }
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    long ret = -ENOTTY;
    if (ld->ops->ioctl) {
        ret = ld->ops->ioctl(tty, cmd, arg);
        if (ret == -ENOIOCTLCMD)
            ret = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return ret;
}

// An existing terminal is reused; otherwise a new one is set up.
tty_struct *tty_open_by_driver(dev_t device, file *filp)
{
    int index = -1;
    tty_driver *driver;
    tty_struct *tty;
    {
        mutex_guard g(&tty_table_mutex);
        driver = tty_lookup_driver(device, filp, &index);
        if (IS_ERR(driver))
            return ERR_CAST<tty_struct>(driver);
        tty = driver->ttys ? driver->ttys[index] : nullptr;
        if (tty) {
            tty->count++;
            tty_driver_kref_put(driver);
            return tty;
        }
        tty = tty_init_dev(driver, index);
    }
    tty_driver_kref_put(driver);
    return tty;
}

int tty_release(inode *, file *filp);

// /dev/tty is the caller's controlling terminal; the driver's open must not
// block on it, so it runs non-blocking.
tty_struct *tty_open_current_tty(file *filp)
{
    mutex_guard g(&tty_table_mutex);
    tty_struct *tty = get_current_tty();
    if (!tty)
        return ERR_PTR<tty_struct>(-ENXIO);
    filp->f_flags |= O_NONBLOCK;
    tty->count++;
    return tty;
}

int tty_open(inode *inode, file *filp)
{
    const dev_t device = inode->i_rdev;
    const bool current_tty = device == MKDEV(5, 0);
    const unsigned int saved_flags = filp->f_flags;
    tty_struct *tty = current_tty ? tty_open_current_tty(filp) : tty_open_by_driver(device, filp);
    if (IS_ERR(tty))
        return static_cast<int>(PTR_ERR(tty));
    filp->private_data = tty;
    int retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
    if (current_tty)
        filp->f_flags = saved_flags;
    if (retval) {
        tty_release(inode, filp);
        return retval;
    }
    const bool noctty = (filp->f_flags & O_NOCTTY) || current_tty || device == MKDEV(4, 0) ||
                        device == MKDEV(5, 1);
    if (!noctty)
        tty_open_proc_set_tty(filp, tty);
    return 0;
}

int tty_release(inode *, file *filp)
{
    tty_struct *tty = file_tty(filp);
    if (!tty)
        return 0;
    if (tty->ops->close)
        tty->ops->close(tty, filp);
    filp->private_data = nullptr;
    mutex_guard g(&tty_table_mutex);
    if (--tty->count > 0)
        return 0;
    release_tty(tty);
    return 0;
}

const file_operations tty_fops = {
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
};

int tty_cdev_add(tty_driver *driver, dev_t dev, unsigned index, unsigned count)
{
    cdev *c = cdev_alloc();
    if (!c)
        return -ENOMEM;
    c->ops = &tty_fops;
    c->owner = driver->owner;
    driver->cdevs[index] = c;
    const int err = cdev_add(c, dev, count);
    if (err) {
        cdev_put(c);
        driver->cdevs[index] = nullptr;
    }
    return err;
}

} // namespace

const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHO_CARET | ECHO_KILL_WIPE | IEXTEN,
    .c_line = N_TTY,
    .c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

tty_driver *__tty_alloc_driver(unsigned int lines, void *owner, unsigned long flags)
{
    if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
        return ERR_PTR<tty_driver>(-EINVAL);
    auto *driver = static_cast<tty_driver *>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
    if (!driver)
        return ERR_PTR<tty_driver>(-ENOMEM);
    kref_init(&driver->refcount);
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->driver_link);
    bool ok = true;
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = static_cast<tty_struct **>(kcalloc(lines, sizeof(void *), GFP_KERNEL));
        driver->termios = static_cast<ktermios **>(kcalloc(lines, sizeof(void *), GFP_KERNEL));
        ok = driver->ttys && driver->termios;
    }
    const unsigned cdevs = (flags & TTY_DRIVER_DYNAMIC_ALLOC) ? 1 : lines;
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = static_cast<tty_port **>(kcalloc(lines, sizeof(void *), GFP_KERNEL));
        ok = ok && driver->ports;
    }
    driver->cdevs = static_cast<cdev **>(kcalloc(cdevs, sizeof(void *), GFP_KERNEL));
    if (!ok || !driver->cdevs) {
        kfree(driver->ports);
        kfree(driver->ttys);
        kfree(driver->termios);
        kfree(driver->cdevs);
        kfree(driver);
        return ERR_PTR<tty_driver>(-ENOMEM);
    }
    return driver;
}

// Without a device core there is no device record to hand back: the line's
// character device is all there is.
int tty_register_device(tty_driver *driver, unsigned index, void *)
{
    return tty_register_line(driver, index);
}

void tty_unregister_device(tty_driver *driver, unsigned index)
{
    tty_unregister_line(driver, index);
}

void tty_driver_kref_put(tty_driver *driver)
{
    kref_put(&driver->refcount, destruct_tty_driver);
}

void tty_set_operations(tty_driver *driver, const tty_driver_methods *op)
{
    driver->ops = op;
}

int tty_register_driver(tty_driver *driver)
{
    dev_t dev;
    int error;
    if (driver->major) {
        dev = MKDEV(driver->major, driver->minor_start);
        error = register_chrdev_region(dev, driver->num, driver->name);
    } else {
        error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
        if (!error) {
            driver->major = static_cast<int>(MAJOR(dev));
            driver->minor_start = static_cast<int>(MINOR(dev));
        }
    }
    if (error < 0)
        return error;
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, dev, 0, driver->num);
        if (error) {
            unregister_chrdev_region(dev, driver->num);
            return error;
        }
    }
    {
        mutex_guard g(&tty_table_mutex);
        list_add(&driver->driver_link, &tty_driver_list);
    }
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (unsigned i = 0; i < driver->num; i++) {
            error = tty_register_line(driver, i);
            if (!error)
                continue;
            while (i--)
                tty_unregister_line(driver, i);
            {
                mutex_guard g(&tty_table_mutex);
                list_del(&driver->driver_link);
            }
            unregister_chrdev_region(dev, driver->num);
            return error;
        }
    }
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;
}

void tty_unregister_driver(tty_driver *driver)
{
    unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
    mutex_guard g(&tty_table_mutex);
    list_del(&driver->driver_link);
}

int tty_line_name(tty_driver *driver, int index, char *p)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        return sprintf(p, "%s", driver->name);
    return sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

const char *tty_name(const tty_struct *tty)
{
    return tty ? tty->name : "NULL tty";
}

const char *tty_driver_name(const tty_struct *tty)
{
    return tty && tty->driver ? tty->driver->name : "";
}

int tty_standard_install(tty_driver *driver, tty_struct *tty)
{
    tty_init_termios(tty);
    tty_driver_kref_get(driver);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

// Called with tty_table_mutex held.
tty_struct *tty_init_dev(tty_driver *driver, int idx)
{
    tty_struct *tty = alloc_tty_struct(driver, idx);
    if (!tty)
        return ERR_PTR<tty_struct>(-ENOMEM);
    int retval = driver->ops->install ? driver->ops->install(driver, tty)
                                      : tty_standard_install(driver, tty);
    if (retval < 0) {
        kfree(tty);
        return ERR_PTR<tty_struct>(retval);
    }
    if (!tty->port && driver->ports)
        tty->port = driver->ports[idx];
    if (!tty->port) {
        pr_err("%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
               __func__, driver->name);
        retval = -EINVAL;
    } else {
        tty->port->itty = tty;
        retval = tty_ldisc_init(tty);
        if (!retval)
            retval = tty_ldisc_setup(tty, nullptr);
    }
    if (retval) {
        if (driver->ttys)
            driver->ttys[idx] = nullptr;
        tty_driver_kref_put(driver);
        kfree(tty);
        return ERR_PTR<tty_struct>(retval);
    }
    return tty;
}

unsigned int tty_write_room(tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

unsigned int tty_chars_in_buffer(tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

int tty_put_char(tty_struct *tty, unsigned char c)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, c);
    return tty->ops->write(tty, &c, 1) > 0 ? 1 : 0;
}

void tty_driver_flush_buffer(tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

void tty_wakeup(tty_struct *tty)
{
    if (tty_flag(tty, TTY_DO_WRITE_WAKEUP)) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible(&tty->write_wait);
}

void __stop_tty(tty_struct *tty)
{
    if (tty->flow.stopped)
        return;
    tty->flow.stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(tty_struct *tty)
{
    spin_guard g(&tty->flow.lock);
    __stop_tty(tty);
}

void __start_tty(tty_struct *tty)
{
    if (!tty->flow.stopped || tty->flow.tco_stopped)
        return;
    tty->flow.stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

void start_tty(tty_struct *tty)
{
    spin_guard g(&tty->flow.lock);
    __start_tty(tty);
}

int n_tty_wait_input(tty_struct *tty, bool (*done)(tty_struct *))
{
    return wait_event_interruptible(tty->read_wait, done(tty)) ? 1 : 0;
}

int n_tty_wait_output(tty_struct *tty)
{
    return wait_event_interruptible(tty->write_wait, tty_write_room(tty) > 0 ||
                                                         tty_flag(tty, TTY_HUPPED))
               ? 1
               : 0;
}

void n_tty_poll_register(tty_struct *tty, file *filp, poll_wait_table *wait)
{
    poll_wait(filp, &tty->read_wait, wait);
    poll_wait(filp, &tty->write_wait, wait);
}

void n_tty_signal_pgrp(tty_struct *tty, int sig)
{
    pid *pgrp = tty_get_pgrp(tty);
    if (!pgrp)
        return;
    kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
}

int n_tty_check_change(tty_struct *tty, int sig)
{
    return __tty_check_change(tty, sig);
}

// /dev/tty and /dev/console; the console's own line is found at open.
extern "C" int tty_init()
{
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(5, 0), 1) || register_chrdev_region(MKDEV(5, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    cdev_init(&console_cdev, &tty_fops);
    if (cdev_add(&console_cdev, MKDEV(5, 1), 1) ||
        register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    return 0;
}
fs_initcall(tty_init);
