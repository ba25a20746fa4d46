// tty_port: the state a line keeps between opens, and the default client
// that feeds received bytes to the terminal's line discipline.

#include <kovra/errno.h>
#include <kovra/kfifo.h>
#include <kovra/slab.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>

namespace {

size_t tty_port_default_receive_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
    tty_struct *tty = port->itty;
    if (!tty)
        return 0;
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return 0;
    const size_t ret = tty_ldisc_receive_buf(ld, p, f, count);
    tty_ldisc_deref(ld);
    return ret;
}

void tty_port_default_lookahead_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
    tty_struct *tty = port->itty;
    if (!tty)
        return;
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return;
    if (ld->ops->lookahead_buf)
        ld->ops->lookahead_buf(ld->tty, p, f, count);
    tty_ldisc_deref(ld);
}

void tty_port_default_wakeup(tty_port *port)
{
    if (tty_struct *tty = port->tty)
        tty_wakeup(tty);
}

void tty_port_shutdown(tty_port *port)
{
    mutex_guard g(&port->mutex);
    if (tty_port_initialized(port)) {
        tty_port_set_initialized(port, false);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
}

} // namespace

const tty_port_client_methods tty_port_default_client_ops = {
    .receive_buf = tty_port_default_receive_buf,
    .lookahead_buf = tty_port_default_lookahead_buf,
    .write_wakeup = tty_port_default_wakeup,
};

void tty_port_init(tty_port *port)
{
    *port = tty_port{};
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = (50 * 250) / 100;
    port->closing_wait = (3000 * 250) / 100;
    port->client_ops = &tty_port_default_client_ops;
    kref_init(&port->kref);
}

void tty_port_destroy(tty_port *port)
{
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index)
{
    if (index >= driver->num || !driver->ports)
        return;
    driver->ports[index] = port;
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

tty_struct *tty_port_tty_get(tty_port *port)
{
    spin_guard g(&port->lock);
    return port->tty;
}

void tty_port_tty_set(tty_port *port, tty_struct *tty)
{
    spin_guard g(&port->lock);
    port->tty = tty;
}

void tty_port_tty_wakeup(tty_port *port)
{
    port->client_ops->write_wakeup(port);
}

int tty_port_alloc_xmit_buf(tty_port *port)
{
    mutex_guard g(&port->buf_mutex);
    if (port->xmit_buf)
        return 0;
    port->xmit_buf = static_cast<u8 *>(kzalloc(4096, GFP_KERNEL));
    if (!port->xmit_buf)
        return -ENOMEM;
    __kfifo_init(&port->xmit_fifo, port->xmit_buf, 4096, 1);
    return 0;
}

void tty_port_free_xmit_buf(tty_port *port)
{
    mutex_guard g(&port->buf_mutex);
    kfree(port->xmit_buf);
    port->xmit_buf = nullptr;
    port->xmit_fifo = kfifo{};
}

// Serial lines are local here: no carrier to wait for, so an open only
// brings the hardware up on first use.
int tty_port_open(tty_port *port, tty_struct *tty, file *)
{
    {
        spin_guard g(&port->lock);
        port->count++;
    }
    tty_port_tty_set(port, tty);
    mutex_guard g(&port->mutex);
    if (!tty_port_initialized(port)) {
        tty->flags &= ~(1UL << TTY_IO_ERROR);
        if (port->ops && port->ops->activate) {
            const int retval = port->ops->activate(port, tty);
            if (retval)
                return retval;
        }
        tty_port_set_initialized(port, true);
    }
    return 0;
}

void tty_port_close(tty_port *port, tty_struct *tty, file *)
{
    {
        spin_guard g(&port->lock);
        if (--port->count > 0)
            return;
        port->count = 0;
    }
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, 0);
    tty_port_shutdown(port);
    tty_port_tty_set(port, nullptr);
}

void tty_port_hangup(tty_port *port)
{
    {
        spin_guard g(&port->lock);
        port->count = 0;
        port->tty = nullptr;
    }
    tty_port_shutdown(port);
    wake_up_interruptible(&port->open_wait);
}
