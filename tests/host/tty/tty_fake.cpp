// The parts of the tty core that N_TTY calls, reduced to what a host test
// needs: no sleeping, flow control only recorded.
#include <kovra/fs.h>
#include <kovra/string.h>
#include <kovra/uaccess.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>

#include "../../../drivers/tty/n_tty_internal.h"
#include "tty_fake.h"

// Nothing sleeps in these tests, so waking and user copies are trivial.
void __init_waitqueue_head(waitqueue_head *, const char *, void *) {}
int __wake_up(waitqueue_head *, unsigned int, int, void *) { return 0; }
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}

file *nonblocking_file()
{
    static file f{.f_flags = O_NONBLOCK};
    return &f;
}

unsigned int tty_write_room(tty_struct *tty) { return tty->ops->write_room(tty); }
unsigned int tty_chars_in_buffer(tty_struct *) { return 0; }
int tty_put_char(tty_struct *tty, unsigned char c) { return tty->ops->put_char(tty, c); }
void tty_driver_flush_buffer(tty_struct *) {}
void start_tty(tty_struct *tty) { tty->flow.stopped = false; }
void stop_tty(tty_struct *tty) { tty->flow.stopped = true; }
int tty_throttle_safe(tty_struct *) { return 0; }
int tty_unthrottle_safe(tty_struct *) { return 0; }
void tty_unthrottle(tty_struct *) {}
bool tty_buffer_restart_work(tty_port *) { return true; }
void tty_buffer_flush_work(tty_port *) {}
const char *tty_name(const tty_struct *) { return "fake0"; }
const char *tty_driver_name(const tty_struct *) { return "fake"; }
int n_tty_ioctl_helper(tty_struct *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
int tty_register_ldisc(const ldisc_methods *) { return 0; }

// Tests read without blocking; a wait would mean a test read an empty queue.
int n_tty_wait_input(tty_struct *, bool (*)(tty_struct *)) { return 1; }
int n_tty_wait_output(tty_struct *) { return 1; }
void n_tty_poll_register(tty_struct *, file *, poll_wait_table *) {}

int g_signals_sent[MAX_SIGNALS_SENT];
int g_signal_count;
int g_check_change_result;
int g_check_change_signal;

void n_tty_signal_pgrp(tty_struct *, int sig)
{
    if (g_signal_count < MAX_SIGNALS_SENT)
        g_signals_sent[g_signal_count++] = sig;
}

int n_tty_check_change(tty_struct *, int sig)
{
    g_check_change_signal = sig;
    return g_check_change_result;
}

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
