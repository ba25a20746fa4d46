// The record of a terminal driver and the methods the tty core calls.
#pragma once

#include <kovra/list.h>
#include <kovra/refcount.h>
#include <kovra/tty_termios.h>
#include <kovra/types.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct cdev;
struct winsize;
struct seq_file;

struct tty_driver_methods {
    tty_struct *(*lookup)(tty_driver *driver, file *filp, int idx);
    int (*install)(tty_driver *driver, tty_struct *tty);
    void (*remove)(tty_driver *driver, tty_struct *tty);
    int (*open)(tty_struct *tty, file *filp);
    void (*close)(tty_struct *tty, file *filp);
    void (*shutdown)(tty_struct *tty);
    void (*cleanup)(tty_struct *tty);
    ssize_t (*write)(tty_struct *tty, const u8 *buf, size_t count);
    int (*put_char)(tty_struct *tty, u8 ch);
    void (*flush_chars)(tty_struct *tty);
    unsigned int (*write_room)(tty_struct *tty);
    unsigned int (*chars_in_buffer)(tty_struct *tty);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct *tty, const ktermios *old);
    void (*throttle)(tty_struct *tty);
    void (*unthrottle)(tty_struct *tty);
    void (*stop)(tty_struct *tty);
    void (*start)(tty_struct *tty);
    void (*hangup)(tty_struct *tty);
    int (*break_ctl)(tty_struct *tty, int state);
    void (*flush_buffer)(tty_struct *tty);
    int (*ldisc_ok)(tty_struct *tty, int ldisc);
    void (*set_ldisc)(tty_struct *tty);
    void (*wait_until_sent)(tty_struct *tty, int timeout);
    void (*send_xchar)(tty_struct *tty, u8 ch);
    int (*tiocmget)(tty_struct *tty);
    int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear);
    int (*resize)(tty_struct *tty, winsize *ws);
    int (*get_icount)(tty_struct *tty, void *icount);
    int (*get_serial)(tty_struct *tty, void *p);
    int (*set_serial)(tty_struct *tty, void *p);
    void (*show_fdinfo)(tty_struct *tty, seq_file *m);
    int (*proc_show)(seq_file *m, void *driver);
};

// Driver types the core tells apart.
enum : short {
    TTY_DRIVER_TYPE_SYSTEM = 1,
    TTY_DRIVER_TYPE_CONSOLE = 2,
    TTY_DRIVER_TYPE_SERIAL = 3,
    TTY_DRIVER_TYPE_PTY = 4,
};

enum : short {
    SERIAL_TYPE_NORMAL = 1,
};

// Driver flag bits.
enum : unsigned long {
    TTY_DRIVER_INSTALLED = 0x01,
    TTY_DRIVER_RESET_TERMIOS = 0x02,
    TTY_DRIVER_REAL_RAW = 0x04,
    TTY_DRIVER_DYNAMIC_DEV = 0x08,
    TTY_DRIVER_DEVPTS_MEM = 0x10,
    TTY_DRIVER_HARDWARE_BREAK = 0x20,
    TTY_DRIVER_DYNAMIC_ALLOC = 0x40,
    TTY_DRIVER_UNNUMBERED_NODE = 0x80,
};

struct tty_driver {
    kref refcount;
    cdev **cdevs;
    void *owner;
    const char *driver_name;
    const char *name;
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    short type;
    short subtype;
    ktermios init_termios;
    unsigned long flags;
    void *proc_entry;
    tty_driver *other;
    tty_struct **ttys;
    tty_port **ports;
    ktermios **termios;
    void *driver_state;
    const tty_driver_methods *ops;
    list_head driver_link;
};

tty_driver *__tty_alloc_driver(unsigned int lines, void *owner, unsigned long flags);
#define tty_alloc_driver(lines, flags) __tty_alloc_driver(lines, nullptr, flags)
void tty_driver_kref_put(tty_driver *driver);
static inline void put_tty_driver(tty_driver *d) { tty_driver_kref_put(d); }
static inline tty_driver *tty_driver_kref_get(tty_driver *d)
{
    kref_get(&d->refcount);
    return d;
}
void tty_set_operations(tty_driver *driver, const tty_driver_methods *op);
int tty_register_driver(tty_driver *driver);
void tty_unregister_driver(tty_driver *driver);
int tty_register_device(tty_driver *driver, unsigned index, void *parent);
void tty_unregister_device(tty_driver *driver, unsigned index);
int tty_line_name(tty_driver *driver, int index, char *p);
const char *tty_name(const tty_struct *tty);
const char *tty_driver_name(const tty_struct *tty);
