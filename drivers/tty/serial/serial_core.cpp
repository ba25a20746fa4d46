// The serial core: turns a UART driver's description into a tty driver and
// runs the tty operations of every line through the port's methods.

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/serial_core.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>
#include <kovra/vsprintf.h>

namespace {

DEFINE_MUTEX(port_mutex);

uart_line_state *tty_state(tty_struct *tty)
{
    return static_cast<uart_line_state *>(tty->driver_data);
}

uart_port *uart_port_check(uart_line_state *state)
{
    return state->uart_port;
}

void uart_start(tty_struct *tty)
{
    uart_port *port = uart_port_check(tty_state(tty));
    if (!port)
        return;
    const unsigned long flags = spin_lock_irqsave(&port->lock);
    if (!uart_circ_empty(&port->state->xmit) && !tty->flow.stopped && !port->hw_stopped)
        port->ops->start_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
}

int uart_port_startup(tty_struct *tty, uart_line_state *state)
{
    uart_port *uport = uart_port_check(state);
    if (!uport || uport->type == PORT_UNKNOWN)
        return 1;
    if (!state->xmit.buf) {
        state->xmit.buf = static_cast<char *>(kzalloc(UART_XMIT_SIZE, GFP_KERNEL));
        if (!state->xmit.buf)
            return -ENOMEM;
        state->xmit.head = state->xmit.tail = 0;
    }
    if (uport->ops->pm)
        uport->ops->pm(uport, UART_PM_STATE_ON, state->pm_state);
    state->pm_state = UART_PM_STATE_ON;
    int retval = uport->ops->startup(uport);
    if (retval)
        return retval;
    if (uport->ops->set_termios)
        uport->ops->set_termios(uport, &tty->termios, nullptr);
    if (C_FLAG(tty, CBAUD)) {
        const unsigned long flags = spin_lock_irqsave(&uport->lock);
        uport->mctrl |= TIOCM_DTR | TIOCM_RTS;
        uport->ops->set_mctrl(uport, uport->mctrl);
        spin_unlock_irqrestore(&uport->lock, flags);
    }
    return 0;
}

int uart_port_activate(tty_port *port, tty_struct *tty)
{
    auto *state = container_of(port, &uart_line_state::port);
    uart_port *uport = uart_port_check(state);
    if (!uport)
        return -EIO;
    const int retval = uart_port_startup(tty, state);
    if (retval > 0)
        tty->flags |= 1UL << TTY_IO_ERROR;
    return retval < 0 ? retval : 0;
}

void uart_tty_port_shutdown(tty_port *port)
{
    auto *state = container_of(port, &uart_line_state::port);
    uart_port *uport = uart_port_check(state);
    if (!uport)
        return;
    {
        const unsigned long flags = spin_lock_irqsave(&uport->lock);
        uport->ops->stop_rx(uport);
        spin_unlock_irqrestore(&uport->lock, flags);
    }
    uport->ops->shutdown(uport);
    // The console keeps writing to the hardware, so its transmit buffer and
    // power stay as they are.
}

const tty_port_methods uart_port_ops = {
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
};

int uart_install(tty_driver *driver, tty_struct *tty)
{
    auto *drv = static_cast<uart_driver_desc *>(driver->driver_state);
    uart_line_state *state = drv->state + tty->index;
    tty->driver_data = state;
    const int ret = tty_port_install(&state->port, driver, tty);
    // The console's line keeps the settings the console was set up with.
    uart_port *uport = state->uart_port;
    if (!ret && uport && uport->cons && (uport->cons->flags & CONF_ENABLED) &&
        uport->cons->index == static_cast<short>(uport->line) && uport->cons->line_cflag) {
        tty->termios.c_cflag = static_cast<tcflag_t>(uport->cons->line_cflag);
        tty->termios.c_ispeed = uport->cons->line_ispeed;
        tty->termios.c_ospeed = uport->cons->line_ospeed;
    }
    return ret;
}

int uart_open(tty_struct *tty, file *filp)
{
    uart_line_state *state = tty_state(tty);
    return tty_port_open(&state->port, tty, filp);
}

void uart_close(tty_struct *tty, file *filp)
{
    uart_line_state *state = tty_state(tty);
    tty_port_close(&state->port, tty, filp);
}

ssize_t uart_write(tty_struct *tty, const u8 *buf, size_t count)
{
    uart_line_state *state = tty_state(tty);
    uart_port *port = uart_port_check(state);
    if (!port || !state->xmit.buf)
        return 0;
    circ_buf *circ = &state->xmit;
    size_t ret = 0;
    {
        const unsigned long flags = spin_lock_irqsave(&port->lock);
        while (count) {
            const unsigned space = uart_circ_chars_free(circ);
            const unsigned to_end = UART_XMIT_SIZE - static_cast<unsigned>(circ->head);
            const size_t c = min(count, static_cast<size_t>(min(space, to_end)));
            if (!c)
                break;
            memcpy(circ->buf + circ->head, buf, c);
            circ->head = static_cast<int>((circ->head + c) & (UART_XMIT_SIZE - 1));
            buf += c;
            count -= c;
            ret += c;
        }
        spin_unlock_irqrestore(&port->lock, flags);
    }
    uart_start(tty);
    return static_cast<ssize_t>(ret);
}

int uart_put_char(tty_struct *tty, u8 c)
{
    uart_line_state *state = tty_state(tty);
    uart_port *port = uart_port_check(state);
    if (!port || !state->xmit.buf)
        return 0;
    circ_buf *circ = &state->xmit;
    const unsigned long flags = spin_lock_irqsave(&port->lock);
    int ret = 0;
    if (uart_circ_chars_free(circ)) {
        circ->buf[circ->head] = static_cast<char>(c);
        circ->head = static_cast<int>((circ->head + 1) & (UART_XMIT_SIZE - 1));
        ret = 1;
    }
    spin_unlock_irqrestore(&port->lock, flags);
    return ret;
}

void uart_flush_chars(tty_struct *tty)
{
    uart_start(tty);
}

unsigned int uart_write_room(tty_struct *tty)
{
    uart_line_state *state = tty_state(tty);
    uart_port *port = uart_port_check(state);
    if (!port || !state->xmit.buf)
        return 0;
    const unsigned long flags = spin_lock_irqsave(&port->lock);
    const unsigned ret = uart_circ_chars_free(&state->xmit);
    spin_unlock_irqrestore(&port->lock, flags);
    return ret;
}

unsigned int uart_chars_in_buffer(tty_struct *tty)
{
    uart_line_state *state = tty_state(tty);
    uart_port *port = uart_port_check(state);
    if (!port)
        return 0;
    const unsigned long flags = spin_lock_irqsave(&port->lock);
    const unsigned ret = uart_circ_chars_pending(&state->xmit);
    spin_unlock_irqrestore(&port->lock, flags);
    return ret;
}

void uart_flush_buffer(tty_struct *tty)
{
    uart_line_state *state = tty_state(tty);
    uart_port *port = uart_port_check(state);
    if (!port)
        return;
    {
        const unsigned long flags = spin_lock_irqsave(&port->lock);
        state->xmit.head = state->xmit.tail = 0;
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
        spin_unlock_irqrestore(&port->lock, flags);
    }
    tty_port_tty_wakeup(&state->port);
}

void uart_stop(tty_struct *tty)
{
    uart_port *port = uart_port_check(tty_state(tty));
    if (!port)
        return;
    const unsigned long flags = spin_lock_irqsave(&port->lock);
    port->ops->stop_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
}

void uart_set_termios(tty_struct *tty, const ktermios *old)
{
    uart_port *uport = uart_port_check(tty_state(tty));
    if (!uport || !uport->ops->set_termios)
        return;
    uport->ops->set_termios(uport, &tty->termios, old);
}

const tty_driver_methods uart_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .set_termios = uart_set_termios,
    .stop = uart_stop,
    .start = uart_start,
    .flush_buffer = uart_flush_buffer,
};

} // namespace

int uart_register_driver(uart_driver_desc *drv)
{
    drv->state = static_cast<uart_line_state *>(kcalloc(drv->nr, sizeof(uart_line_state), GFP_KERNEL));
    if (!drv->state)
        return -ENOMEM;
    tty_driver *normal = tty_alloc_driver(drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(normal)) {
        kfree(drv->state);
        return static_cast<int>(PTR_ERR(normal));
    }
    drv->tty_driver = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_ops);
    for (int i = 0; i < drv->nr; i++) {
        uart_line_state *state = drv->state + i;
        tty_port_init(&state->port);
        state->port.ops = &uart_port_ops;
        init_waitqueue_head(&state->remove_wait);
    }
    const int retval = tty_register_driver(normal);
    if (retval >= 0)
        return retval;
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    tty_driver_kref_put(normal);
    kfree(drv->state);
    return retval;
}

void uart_unregister_driver(uart_driver_desc *drv)
{
    tty_driver *p = drv->tty_driver;
    tty_unregister_driver(p);
    tty_driver_kref_put(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

tty_driver *uart_console_device(console *co, int *index)
{
    auto *p = static_cast<uart_driver_desc *>(co->data);
    *index = co->index;
    return p->tty_driver;
}

int uart_add_one_port(uart_driver_desc *drv, uart_port *uport)
{
    if (uport->line >= static_cast<unsigned>(drv->nr))
        return -EINVAL;
    mutex_guard g(&port_mutex);
    uart_line_state *state = drv->state + uport->line;
    if (state->uart_port)
        return -EINVAL;
    atomic_set(&state->refcount, 1);
    state->uart_port = uport;
    uport->state = state;
    state->pm_state = UART_PM_STATE_UNDEFINED;
    uport->cons = drv->cons;
    uport->minor = drv->tty_driver->minor_start + uport->line;
    uport->name = static_cast<char *>(kmalloc(32, GFP_KERNEL));
    if (uport->name)
        snprintf(uport->name, 32, "%s%d", drv->dev_name, drv->tty_driver->name_base + uport->line);
    if (!(uport->cons && (uport->cons->flags & CONF_ENABLED)))
        spin_lock_init(&uport->lock);
    if (uport->ops->config_port && (uport->flags & UPF_BOOT_AUTOCONF)) {
        uport->type = PORT_UNKNOWN;
        uport->ops->config_port(uport, UART_CONFIG_TYPE);
    }
    if (uport->type != PORT_UNKNOWN) {
        // No device core yet, so the line has no device name in front.
        const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
        pr_info("%s at MMIO 0x%llx (irq = %d, base_baud = %d) is a %s\n",
                uport->name ? uport->name : "", static_cast<unsigned long long>(uport->mapbase),
                uport->irq, uport->uartclk / 16, type ? type : "unknown");
        if (uport->ops->pm)
            uport->ops->pm(uport, UART_PM_STATE_ON, state->pm_state);
        state->pm_state = UART_PM_STATE_ON;
        {
            const unsigned long flags = spin_lock_irqsave(&uport->lock);
            uport->mctrl &= TIOCM_DTR;
            uport->ops->set_mctrl(uport, uport->mctrl);
            spin_unlock_irqrestore(&uport->lock, flags);
        }
        if (uport->cons && !(uport->cons->flags & CONF_ENABLED))
            register_console(uport->cons);
    }
    tty_port_link_device(&state->port, drv->tty_driver, uport->line);
    return tty_register_device(drv->tty_driver, uport->line, nullptr);
}

void uart_remove_one_port(uart_driver_desc *drv, uart_port *uport)
{
    uart_line_state *state = drv->state + uport->line;
    mutex_guard g(&port_mutex);
    if (state->uart_port != uport)
        return;
    tty_unregister_device(drv->tty_driver, uport->line);
    if (uport->cons)
        unregister_console(uport->cons);
    kfree(uport->name);
    uport->name = nullptr;
    uport->type = PORT_UNKNOWN;
    state->uart_port = nullptr;
}

void uart_write_wakeup(uart_port *port)
{
    tty_port_tty_wakeup(&port->state->port);
}

void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
    unsigned bits = 10;
    switch (cflag & CSIZE) {
    case CS5: bits = 7; break;
    case CS6: bits = 8; break;
    case CS7: bits = 9; break;
    default: break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    if (baud)
        port->frame_time = static_cast<unsigned>(1000000000ULL * bits / baud);
}

unsigned int uart_get_baud_rate(uart_port *, ktermios *termios, const ktermios *old,
                                unsigned int min, unsigned int max)
{
    for (int tries = 0; tries < 2; tries++) {
        unsigned baud = tty_termios_baud_rate(termios);
        if (baud >= min && baud <= max)
            return baud;
        // Fall back to the old rate, then to the nearest limit.
        if (!tries && old) {
            termios->c_cflag &= ~CBAUD;
            termios->c_cflag |= old->c_cflag & CBAUD;
            continue;
        }
        baud = baud < min ? min : max;
        tty_termios_encode_baud_rate(termios, baud, baud);
        return baud;
    }
    return min;
}

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun,
                      unsigned int ch, unsigned int flag)
{
    tty_port *tport = &port->state->port;
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, static_cast<u8>(ch), static_cast<u8>(flag)) == 0)
            ++port->icount.buf_overrun;
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow)
{
    ktermios termios{};
    termios.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, static_cast<speed_t>(baud), static_cast<speed_t>(baud));
    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    if (parity == 'o' || parity == 'O')
        termios.c_cflag |= PARODD | PARENB;
    else if (parity == 'e' || parity == 'E')
        termios.c_cflag |= PARENB;
    (void)flow;
    if (port->ops->set_termios)
        port->ops->set_termios(port, &termios, nullptr);
    co->line_cflag = static_cast<int>(termios.c_cflag);
    co->line_ispeed = co->line_ospeed = termios.c_ospeed;
    return 0;
}
