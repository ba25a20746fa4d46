// Line disciplines: the layer between a terminal's driver and its readers
// and writers.
#pragma once

#include <kovra/types.h>

struct tty_struct;
struct file;
struct poll_wait_table;

struct ldisc_methods {
    const char *name;
    int num;
    int (*open)(tty_struct *tty);
    void (*close)(tty_struct *tty);
    void (*flush_buffer)(tty_struct *tty);
    ssize_t (*read)(tty_struct *tty, file *filp, u8 *buf, size_t nr, void **cookie,
                    unsigned long offset);
    ssize_t (*write)(tty_struct *tty, file *filp, const u8 *buf, size_t nr);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct *tty, const struct ktermios *old);
    unsigned (*poll)(tty_struct *tty, file *filp, poll_wait_table *wait);
    void (*hangup)(tty_struct *tty);
    void (*receive_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    void (*write_wakeup)(tty_struct *tty);
    void (*dcd_change)(tty_struct *tty, bool active);
    size_t (*receive_buf2)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    void (*lookahead_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    void *owner;
};

struct tty_ldisc {
    const ldisc_methods *ops;
    tty_struct *tty;
};

constexpr int N_TTY = 0;
constexpr int NR_LDISCS = 31;

// Per-byte receive flags.
enum : u8 {
    TTY_NORMAL = 0,
    TTY_BREAK = 1,
    TTY_FRAME = 2,
    TTY_PARITY = 3,
    TTY_OVERRUN = 4,
};

int tty_register_ldisc(const ldisc_methods *new_ldisc);
void tty_unregister_ldisc(const ldisc_methods *ldisc);
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
int tty_ldisc_init(tty_struct *tty);
void tty_ldisc_deinit(tty_struct *tty);
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
void tty_ldisc_release(tty_struct *tty);
void n_tty_init();
void n_tty_inherit_ops(ldisc_methods *ops);
