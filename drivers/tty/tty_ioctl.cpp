// Settings requests and flow control shared by all disciplines.

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/string.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>
#include <kovra/tty_jobctrl.h>
#include <kovra/uaccess.h>

namespace {

static_assert(sizeof(ktermios) == sizeof(termios2));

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

void user_termio_to_ktermios(ktermios *k, const termio *u)
{
    // Only the low halves of the flags travel in this layout.
    auto low = [](tcflag_t &k, unsigned short u) { k = (k & 0xffff0000u) | u; };
    low(k->c_iflag, u->c_iflag);
    low(k->c_oflag, u->c_oflag);
    low(k->c_cflag, u->c_cflag);
    low(k->c_lflag, u->c_lflag);
    k->c_line = u->c_line;
    memcpy(k->c_cc, u->c_cc, NCC);
}

void ktermios_to_user_termio(termio *u, const ktermios *k)
{
    u->c_iflag = static_cast<unsigned short>(k->c_iflag);
    u->c_oflag = static_cast<unsigned short>(k->c_oflag);
    u->c_cflag = static_cast<unsigned short>(k->c_cflag);
    u->c_lflag = static_cast<unsigned short>(k->c_lflag);
    u->c_line = k->c_line;
    memcpy(u->c_cc, k->c_cc, NCC);
}

// Overlays the user's record, in the layout the request names, on tmp.
int read_user_settings(ktermios *tmp, unsigned long arg, unsigned cmd)
{
    const void __user *p = reinterpret_cast<const void __user *>(arg);
    switch (cmd) {
    case TCSETA:
    case TCSETAW:
    case TCSETAF: {
        termio u;
        if (copy_from_user(&u, p, sizeof(u)))
            return -EFAULT;
        user_termio_to_ktermios(tmp, &u);
        return 0;
    }
    case TCSETS2:
    case TCSETSW2:
    case TCSETSF2: {
        termios2 u;
        if (copy_from_user(&u, p, sizeof(u)))
            return -EFAULT;
        memcpy(tmp, &u, sizeof(u));
        return 0;
    }
    default: {
        termios u;
        if (copy_from_user(&u, p, sizeof(u)))
            return -EFAULT;
        user_to_ktermios(tmp, &u);
        return 0;
    }
    }
}

int set_termios(tty_struct *tty, unsigned long arg, unsigned cmd)
{
    if (int retval = tty_check_change(tty))
        return retval;
    ktermios tmp = tty->termios;
    if (int err = read_user_settings(&tmp, arg, cmd))
        return err;
    tmp.c_ispeed = tmp.c_ospeed = tty_termios_baud_rate(&tmp);
    const bool flush = cmd == TCSETSF || cmd == TCSETAF || cmd == TCSETSF2;
    const bool wait = flush || cmd == TCSETSW || cmd == TCSETAW || cmd == TCSETSW2;
    if (flush) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            tty_ldisc_deref(ld);
        }
    }
    if (wait && tty->ops->wait_until_sent)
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

int copy_out(unsigned long arg, const void *from, size_t n)
{
    return copy_to_user(reinterpret_cast<void __user *>(arg), from, n) ? -EFAULT : 0;
}

int get_termio(tty_struct *tty, unsigned long arg)
{
    termio u;
    {
        mutex_guard g(&tty->termios_rwsem);
        ktermios_to_user_termio(&u, &tty->termios);
    }
    return copy_out(arg, &u, sizeof(u));
}

int get_termios2(tty_struct *tty, unsigned long arg)
{
    ktermios k;
    {
        mutex_guard g(&tty->termios_rwsem);
        k = tty->termios;
    }
    termios2 u;
    memcpy(&u, &k, sizeof(u));
    return copy_out(arg, &u, sizeof(u));
}

int get_locked_termios(tty_struct *tty, unsigned long arg)
{
    termios u;
    {
        mutex_guard g(&tty->termios_rwsem);
        ktermios_to_user(&u, &tty->termios_locked);
    }
    return copy_out(arg, &u, sizeof(u));
}

int set_locked_termios(tty_struct *tty, unsigned long arg)
{
    if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    termios u;
    if (copy_from_user(&u, reinterpret_cast<const void __user *>(arg), sizeof(u)))
        return -EFAULT;
    mutex_guard g(&tty->termios_rwsem);
    user_to_ktermios(&tty->termios_locked, &u);
    return 0;
}

int set_soft_carrier(tty_struct *tty, unsigned long arg)
{
    int value;
    if (get_user(value, reinterpret_cast<int __user *>(arg)))
        return -EFAULT;
    ktermios old;
    {
        mutex_guard g(&tty->termios_rwsem);
        old = tty->termios;
        tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | (value ? CLOCAL : 0);
    }
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    mutex_guard g(&tty->termios_rwsem);
    return (tty->termios.c_cflag & CLOCAL) != (value ? CLOCAL : 0u) ? -EINVAL : 0;
}

void send_flow_char(tty_struct *tty, unsigned slot)
{
    const u8 ch = tty->termios.c_cc[slot];
    if (!ch)
        return;
    if (tty->ops->send_xchar)
        tty->ops->send_xchar(tty, ch);
    else
        tty_put_char(tty, ch);
}

int flow_control(tty_struct *tty, unsigned long arg)
{
    if (int retval = tty_check_change(tty))
        return retval;
    switch (arg) {
    case TCOOFF: {
        spin_guard g(&tty->flow.lock);
        if (!tty->flow.tco_stopped) {
            tty->flow.tco_stopped = true;
            __stop_tty(tty);
        }
        return 0;
    }
    case TCOON: {
        spin_guard g(&tty->flow.lock);
        if (tty->flow.tco_stopped) {
            tty->flow.tco_stopped = false;
            __start_tty(tty);
        }
        return 0;
    }
    case TCIOFF:
        send_flow_char(tty, VSTOP);
        return 0;
    case TCION:
        send_flow_char(tty, VSTART);
        return 0;
    default:
        return -EINVAL;
    }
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
    case TCSETA:
    case TCSETAW:
    case TCSETAF:
    case TCSETS2:
    case TCSETSW2:
    case TCSETSF2:
        return set_termios(tty, arg, cmd);
    case TCGETA:
        return get_termio(tty, arg);
    case TCGETS2:
        return get_termios2(tty, arg);
    case TIOCGLCKTRMIOS:
        return get_locked_termios(tty, arg);
    case TIOCSLCKTRMIOS:
        return set_locked_termios(tty, arg);
    case TIOCGSOFTCAR:
        return put_user(C_FLAG(tty, CLOCAL) ? 1 : 0, reinterpret_cast<int __user *>(arg)) ? -EFAULT
                                                                                            : 0;
    case TIOCSSOFTCAR:
        return set_soft_carrier(tty, arg);
    case TCGETX:
    case TCSETX:
    case TCSETXF:
    case TCSETXW:
        return -ENOTTY;
    case TCXONC:
        return flow_control(tty, arg);
    case TCFLSH: {
        if (int retval = tty_check_change(tty))
            return retval;
        return tty_perform_flush(tty, arg);
    }
    default:
        return -ENOIOCTLCMD;
    }
}
