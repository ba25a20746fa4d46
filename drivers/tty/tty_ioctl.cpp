// Settings requests and flow control shared by all disciplines.

#include <kovra/errno.h>
#include <kovra/string.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>
#include <kovra/uaccess.h>

namespace {

constexpr speed_t baud_table[] = {
    0,     50,    75,     110,    134,    150,    200,    300,    600,
    1200,  1800,  2400,   4800,   9600,   19200,  38400,  57600,  115200,
    230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000,
    2500000, 3000000, 3500000, 4000000,
};

void unset_locked_termios(tty_struct *tty, const ktermios *old)
{
    const ktermios *locked = &tty->termios_locked;
    auto keep = [](tcflag_t &now, tcflag_t was, tcflag_t lock) { now = (now & ~lock) | (was & lock); };
    keep(tty->termios.c_iflag, old->c_iflag, locked->c_iflag);
    keep(tty->termios.c_oflag, old->c_oflag, locked->c_oflag);
    keep(tty->termios.c_cflag, old->c_cflag, locked->c_cflag);
    keep(tty->termios.c_lflag, old->c_lflag, locked->c_lflag);
    tty->termios.c_line = locked->c_line ? old->c_line : tty->termios.c_line;
    for (int i = 0; i < NCCS; i++)
        if (locked->c_cc[i])
            tty->termios.c_cc[i] = old->c_cc[i];
}

void user_to_ktermios(ktermios *k, const termios *u)
{
    k->c_iflag = u->c_iflag;
    k->c_oflag = u->c_oflag;
    k->c_cflag = u->c_cflag;
    k->c_lflag = u->c_lflag;
    k->c_line = u->c_line;
    memcpy(k->c_cc, u->c_cc, sizeof(u->c_cc));
}

void ktermios_to_user(termios *u, const ktermios *k)
{
    u->c_iflag = k->c_iflag;
    u->c_oflag = k->c_oflag;
    u->c_cflag = k->c_cflag;
    u->c_lflag = k->c_lflag;
    u->c_line = k->c_line;
    memcpy(u->c_cc, k->c_cc, sizeof(u->c_cc));
}

int set_termios(tty_struct *tty, unsigned long arg, unsigned cmd)
{
    termios user;
    if (copy_from_user(&user, reinterpret_cast<const void __user *>(arg), sizeof(user)))
        return -EFAULT;
    ktermios tmp = tty->termios;
    user_to_ktermios(&tmp, &user);
    tmp.c_ispeed = tmp.c_ospeed = tty_termios_baud_rate(&tmp);
    if (cmd == TCSETSF) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            tty_ldisc_deref(ld);
        }
    }
    if ((cmd == TCSETSW || cmd == TCSETSF) && tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, 0);
    tty_set_termios(tty, &tmp);
    return 0;
}

int tty_perform_flush(tty_struct *tty, unsigned long arg)
{
    if (arg > 2)
        return -EINVAL;
    if (arg != 1) {
        tty_ldisc_flush(tty);
        tty_unthrottle(tty);
    }
    if (arg != 0)
        tty_driver_flush_buffer(tty);
    return 0;
}

} // namespace

speed_t tty_termios_baud_rate(const ktermios *termios)
{
    unsigned cbaud = termios->c_cflag & CBAUD;
    if (cbaud & 0x1000)
        cbaud = (cbaud & ~0x1000u) + 15;
    return cbaud < sizeof(baud_table) / sizeof(baud_table[0]) ? baud_table[cbaud] : 0;
}

void tty_termios_encode_baud_rate(ktermios *termios, speed_t ibaud, speed_t obaud)
{
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;
    for (unsigned i = 0; i < sizeof(baud_table) / sizeof(baud_table[0]); i++) {
        if (baud_table[i] != obaud)
            continue;
        termios->c_cflag &= ~CBAUD;
        termios->c_cflag |= i <= 15 ? i : (i - 15) | 0x1000;
        return;
    }
}

void tty_set_termios(tty_struct *tty, const ktermios *new_termios)
{
    ktermios old;
    {
        mutex_guard g(&tty->termios_rwsem);
        old = tty->termios;
        tty->termios = *new_termios;
        unset_locked_termios(tty, &old);
    }
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old);
        tty_ldisc_deref(ld);
    }
}

int tty_throttle_safe(tty_struct *tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (tty_flag(tty, TTY_THROTTLED))
        return 0;
    if (tty->flow_change != 1)
        return 1;
    tty->flags |= 1UL << TTY_THROTTLED;
    if (tty->ops->throttle)
        tty->ops->throttle(tty);
    return 0;
}

int tty_unthrottle_safe(tty_struct *tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (!tty_flag(tty, TTY_THROTTLED))
        return 0;
    if (tty->flow_change != 2)
        return 1;
    tty->flags &= ~(1UL << TTY_THROTTLED);
    if (tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    return 0;
}

void tty_unthrottle(tty_struct *tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (tty_flag(tty, TTY_THROTTLED)) {
        tty->flags &= ~(1UL << TTY_THROTTLED);
        if (tty->ops->unthrottle)
            tty->ops->unthrottle(tty);
    }
    tty->flow_change = 0;
}

int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TCGETS: {
        termios user;
        {
            mutex_guard g(&tty->termios_rwsem);
            ktermios_to_user(&user, &tty->termios);
        }
        return copy_to_user(reinterpret_cast<void __user *>(arg), &user, sizeof(user)) ? -EFAULT : 0;
    }
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
        return set_termios(tty, arg, cmd);
    case TCFLSH:
        return tty_perform_flush(tty, arg);
    default:
        return -ENOIOCTLCMD;
    }
}
