// Arm PrimeCell PL011 UART: the "ttyAMA" serial driver, its console and
// the early consoles.
//
// Ports are the devices of the AMBA bus whose peripheral id names a PL011.

#define pr_fmt(fmt) "uart-pl011: " fmt

#include <kovra/amba/bus.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/interrupt.h>
#include <kovra/kernel.h>
#include <kovra/of.h>
#include <kovra/of_address.h>
#include <kovra/of_irq.h>
#include <kovra/printk.h>
#include <kovra/serial_core.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>
#include <kovra/vsprintf.h>
#include <asm/io.h>

namespace {

constexpr unsigned UART01x_DR = 0x00;
constexpr unsigned UART01x_FR = 0x18;
constexpr unsigned UART011_IBRD = 0x24;
constexpr unsigned UART011_FBRD = 0x28;
constexpr unsigned UART011_LCRH = 0x2c;
constexpr unsigned UART011_CR = 0x30;
constexpr unsigned UART011_IFLS = 0x34;
constexpr unsigned UART011_IMSC = 0x38;
constexpr unsigned UART011_RIS = 0x3c;
constexpr unsigned UART011_ICR = 0x44;

constexpr u32 UART01x_FR_CTS = 1 << 0;
constexpr u32 UART01x_FR_DSR = 1 << 1;
constexpr u32 UART01x_FR_DCD = 1 << 2;
constexpr u32 UART01x_FR_BUSY = 1 << 3;
constexpr u32 UART01x_FR_RXFE = 1 << 4;
constexpr u32 UART01x_FR_TXFF = 1 << 5;
constexpr u32 UART011_FR_TXFE = 1 << 7;
constexpr u32 UART011_FR_RI = 1 << 8;

constexpr u32 UART011_DR_OE = 1 << 11;
constexpr u32 UART011_DR_BE = 1 << 10;
constexpr u32 UART011_DR_PE = 1 << 9;
constexpr u32 UART011_DR_FE = 1 << 8;
constexpr u32 UART_DUMMY_DR_RX = 1 << 16;

constexpr u32 UART011_CR_CTSEN = 1 << 15;
constexpr u32 UART011_CR_RTSEN = 1 << 14;
constexpr u32 UART011_CR_OUT2 = 1 << 13;
constexpr u32 UART011_CR_OUT1 = 1 << 12;
constexpr u32 UART011_CR_RTS = 1 << 11;
constexpr u32 UART011_CR_DTR = 1 << 10;
constexpr u32 UART011_CR_RXE = 1 << 9;
constexpr u32 UART011_CR_TXE = 1 << 8;
constexpr u32 UART011_CR_LBE = 1 << 7;
constexpr u32 UART01x_CR_UARTEN = 1 << 0;

constexpr u32 UART01x_LCRH_BRK = 1 << 0;
constexpr u32 UART01x_LCRH_PEN = 1 << 1;
constexpr u32 UART01x_LCRH_EPS = 1 << 2;
constexpr u32 UART01x_LCRH_STP2 = 1 << 3;
constexpr u32 UART01x_LCRH_FEN = 1 << 4;
constexpr u32 UART01x_LCRH_WLEN_5 = 0x00;
constexpr u32 UART01x_LCRH_WLEN_6 = 0x20;
constexpr u32 UART01x_LCRH_WLEN_7 = 0x40;
constexpr u32 UART01x_LCRH_WLEN_8 = 0x60;

constexpr u32 UART011_RTIM = 1 << 6;
constexpr u32 UART011_TXIM = 1 << 5;
constexpr u32 UART011_RXIM = 1 << 4;
constexpr u32 UART011_OEIS = 1 << 10;
constexpr u32 UART011_BEIS = 1 << 9;
constexpr u32 UART011_PEIS = 1 << 8;
constexpr u32 UART011_FEIS = 1 << 7;
constexpr u32 UART011_IFLS_RX4_8 = 2 << 3;
constexpr u32 UART011_IFLS_TX4_8 = 2 << 0;

constexpr int UART_NR = 14;
constexpr int SERIAL_AMBA_MAJOR = 204;
constexpr int SERIAL_AMBA_MINOR = 64;
constexpr unsigned AMBA_ISR_PASS_LIMIT = 256;

u32 fr(uart_port *port)
{
    return readl(port->membase + UART01x_FR);
}

void pl011_putc(uart_port *port, unsigned char c)
{
    while (fr(port) & UART01x_FR_TXFF)
        cpu_relax();
    if (port->iotype == UPIO_MEM32)
        writel(c, port->membase + UART01x_DR);
    else
        writeb(c, port->membase + UART01x_DR);
    while (fr(port) & UART01x_FR_BUSY)
        cpu_relax();
}

void pl011_early_write(console *con, const char *s, unsigned n)
{
    auto *dev = static_cast<earlycon_device *>(con->data);
    uart_console_write(&dev->port, s, n, pl011_putc);
}

// Erratum 44: BUSY cannot be trusted, wait for the transmit FIFO to drain.
void qdf2400_e44_putc(uart_port *port, unsigned char c)
{
    while (fr(port) & UART01x_FR_TXFF)
        cpu_relax();
    writel(c, port->membase + UART01x_DR);
    while (!(fr(port) & UART011_FR_TXFE))
        cpu_relax();
}

void qdf2400_e44_early_write(console *con, const char *s, unsigned n)
{
    auto *dev = static_cast<earlycon_device *>(con->data);
    uart_console_write(&dev->port, s, n, qdf2400_e44_putc);
}

int pl011_early_console_setup(earlycon_device *device, const char *)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = pl011_early_write;
    device->con->read = nullptr;
    return 0;
}

int qdf2400_e44_early_console_setup(earlycon_device *device, const char *)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = qdf2400_e44_early_write;
    return 0;
}

struct pl011_port {
    uart_port port;
    unsigned int im;      // interrupt mask shadow
    unsigned int old_status;
    char type[12];
};

pl011_port *amba_ports[UART_NR];

pl011_port *to_pl011(uart_port *port)
{
    return container_of(port, &pl011_port::port);
}

unsigned int pl011_read(const pl011_port *uap, unsigned reg)
{
    const volatile void *addr = uap->port.membase + reg;
    if (uap->port.iotype == UPIO_MEM32)
        return readl_relaxed(addr);
    return *static_cast<const volatile u16 *>(addr);
}

void pl011_write(unsigned int val, const pl011_port *uap, unsigned reg)
{
    volatile void *addr = uap->port.membase + reg;
    if (uap->port.iotype == UPIO_MEM32)
        writel_relaxed(val, addr);
    else
        *static_cast<volatile u16 *>(addr) = static_cast<u16>(val);
}

int pl011_fifo_to_tty(pl011_port *uap)
{
    int fifotaken = 0;
    for (; fifotaken < 256; fifotaken++) {
        if (pl011_read(uap, UART01x_FR) & UART01x_FR_RXFE)
            break;
        unsigned int ch = pl011_read(uap, UART01x_DR) | UART_DUMMY_DR_RX;
        u8 flag = TTY_NORMAL;
        uap->port.icount.rx++;
        if (ch & (UART011_DR_OE | UART011_DR_BE | UART011_DR_PE | UART011_DR_FE)) {
            if (ch & UART011_DR_BE) {
                ch &= ~(UART011_DR_FE | UART011_DR_PE);
                uap->port.icount.brk++;
            } else if (ch & UART011_DR_PE) {
                uap->port.icount.parity++;
            } else if (ch & UART011_DR_FE) {
                uap->port.icount.frame++;
            }
            if (ch & UART011_DR_OE)
                uap->port.icount.overrun++;
            ch &= uap->port.read_status_mask;
            if (ch & UART011_DR_BE)
                flag = TTY_BREAK;
            else if (ch & UART011_DR_PE)
                flag = TTY_PARITY;
            else if (ch & UART011_DR_FE)
                flag = TTY_FRAME;
        }
        uart_insert_char(&uap->port, ch, UART011_DR_OE, ch, flag);
    }
    return fifotaken;
}

void pl011_rx_chars(pl011_port *uap) KOVRA_NO_TSA
{
    pl011_fifo_to_tty(uap);
    spin_unlock(&uap->port.lock);
    tty_flip_buffer_push(&uap->port.state->port);
    spin_lock(&uap->port.lock);
}

void pl011_stop_tx(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    uap->im &= ~UART011_TXIM;
    pl011_write(uap->im, uap, UART011_IMSC);
}

bool pl011_tx_char(pl011_port *uap, unsigned char c, bool from_irq)
{
    if (!from_irq && (pl011_read(uap, UART01x_FR) & UART01x_FR_TXFF))
        return false;
    pl011_write(c, uap, UART01x_DR);
    uap->port.icount.tx++;
    return true;
}

// Returns whether the transmit interrupt must stay enabled.
bool pl011_tx_chars(pl011_port *uap, bool from_irq)
{
    circ_buf *xmit = &uap->port.state->xmit;
    unsigned count = uap->port.fifosize >> 1;
    if (uap->port.x_char) {
        if (!pl011_tx_char(uap, uap->port.x_char, from_irq))
            return true;
        uap->port.x_char = 0;
        --count;
    }
    tty_struct *tty = uap->port.state->port.tty;
    if (uart_circ_empty(xmit) || (tty && tty->flow.stopped)) {
        pl011_stop_tx(&uap->port);
        return false;
    }
    do {
        if (from_irq && count-- == 0)
            break;
        if (!pl011_tx_char(uap, static_cast<unsigned char>(xmit->buf[xmit->tail]), from_irq))
            break;
        xmit->tail = static_cast<int>((xmit->tail + 1) & (UART_XMIT_SIZE - 1));
    } while (!uart_circ_empty(xmit));
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(&uap->port);
    if (uart_circ_empty(xmit)) {
        pl011_stop_tx(&uap->port);
        return false;
    }
    return true;
}

void pl011_start_tx(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    if (pl011_tx_chars(uap, false)) {
        uap->im |= UART011_TXIM;
        pl011_write(uap->im, uap, UART011_IMSC);
    }
}

void pl011_stop_rx(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    uap->im &= ~(UART011_RXIM | UART011_RTIM | UART011_FEIS | UART011_PEIS | UART011_BEIS |
                 UART011_OEIS);
    pl011_write(uap->im, uap, UART011_IMSC);
}

void pl011_modem_status(pl011_port *uap)
{
    const unsigned status = pl011_read(uap, UART01x_FR) & (UART01x_FR_DCD | UART01x_FR_DSR | UART01x_FR_CTS);
    const unsigned delta = status ^ uap->old_status;
    uap->old_status = status;
    if (!delta)
        return;
    if (delta & UART01x_FR_DSR)
        uap->port.icount.dsr++;
    if (delta & UART01x_FR_CTS)
        uap->port.icount.cts++;
    if (delta & UART01x_FR_DCD)
        uap->port.icount.dcd++;
    wake_up_interruptible(&uap->port.state->port.delta_msr_wait);
}

irqreturn_t pl011_int(int, void *dev_id)
{
    auto *uap = static_cast<pl011_port *>(dev_id);
    unsigned pass_counter = AMBA_ISR_PASS_LIMIT;
    int handled = 0;
    const unsigned long flags = spin_lock_irqsave(&uap->port.lock);
    unsigned status = pl011_read(uap, UART011_RIS) & uap->im;
    if (status) {
        do {
            pl011_write(status & ~(UART011_TXIM | UART011_RTIM | UART011_RXIM), uap, UART011_ICR);
            if (status & (UART011_RTIM | UART011_RXIM))
                pl011_rx_chars(uap);
            if (status & 0x0f)
                pl011_modem_status(uap);
            if (status & UART011_TXIM)
                pl011_tx_chars(uap, true);
            if (pass_counter-- == 0)
                break;
            status = pl011_read(uap, UART011_RIS) & uap->im;
        } while (status);
        handled = 1;
    }
    spin_unlock_irqrestore(&uap->port.lock, flags);
    return IRQ_RETVAL(handled);
}

unsigned int pl011_tx_empty(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    const unsigned status = pl011_read(uap, UART01x_FR);
    return status & (UART01x_FR_BUSY | UART01x_FR_TXFF) ? 0 : 0x01;
}

unsigned int pl011_get_mctrl(uart_port *port)
{
    const unsigned status = pl011_read(to_pl011(port), UART01x_FR);
    unsigned result = 0;
    if (status & UART01x_FR_DCD)
        result |= TIOCM_CAR;
    if (status & UART01x_FR_DSR)
        result |= TIOCM_DSR;
    if (status & UART01x_FR_CTS)
        result |= TIOCM_CTS;
    if (status & UART011_FR_RI)
        result |= TIOCM_RNG;
    return result;
}

void pl011_set_mctrl(uart_port *port, unsigned int mctrl)
{
    pl011_port *uap = to_pl011(port);
    unsigned cr = pl011_read(uap, UART011_CR);
    constexpr struct {
        unsigned tiocm, cr;
    } map[] = {{TIOCM_RTS, UART011_CR_RTS}, {TIOCM_DTR, UART011_CR_DTR},
               {TIOCM_OUT1, UART011_CR_OUT1}, {TIOCM_OUT2, UART011_CR_OUT2},
               {TIOCM_LOOP, UART011_CR_LBE}};
    for (const auto &m : map)
        cr = (mctrl & m.tiocm) ? cr | m.cr : cr & ~m.cr;
    if (port->status & 0x04)
        cr = (mctrl & TIOCM_RTS) ? cr | UART011_CR_RTSEN : cr & ~UART011_CR_RTSEN;
    pl011_write(cr, uap, UART011_CR);
}

void pl011_break_ctl(uart_port *port, int break_state)
{
    pl011_port *uap = to_pl011(port);
    const unsigned long flags = spin_lock_irqsave(&port->lock);
    unsigned lcr_h = pl011_read(uap, UART011_LCRH);
    lcr_h = break_state == -1 ? lcr_h | UART01x_LCRH_BRK : lcr_h & ~UART01x_LCRH_BRK;
    pl011_write(lcr_h, uap, UART011_LCRH);
    spin_unlock_irqrestore(&port->lock, flags);
}

void pl011_enable_interrupts(pl011_port *uap)
{
    const unsigned long flags = spin_lock_irqsave(&uap->port.lock);
    pl011_write(UART011_RTIM | UART011_RXIM, uap, UART011_ICR);
    // A FIFO already above its trigger level would never raise RX again.
    for (unsigned i = 0; i < uap->port.fifosize * 2; i++) {
        if (pl011_read(uap, UART01x_FR) & UART01x_FR_RXFE)
            break;
        pl011_read(uap, UART01x_DR);
    }
    uap->im = UART011_RTIM | UART011_RXIM;
    pl011_write(uap->im, uap, UART011_IMSC);
    spin_unlock_irqrestore(&uap->port.lock, flags);
}

void pl011_disable_interrupts(pl011_port *uap)
{
    const unsigned long flags = spin_lock_irqsave(&uap->port.lock);
    uap->im = 0;
    pl011_write(uap->im, uap, UART011_IMSC);
    pl011_write(0xffff, uap, UART011_ICR);
    spin_unlock_irqrestore(&uap->port.lock, flags);
}

void pl011_hwinit(pl011_port *uap)
{
    pl011_write(UART011_OEIS | UART011_BEIS | UART011_PEIS | UART011_FEIS | UART011_RTIM |
                    UART011_RXIM,
                uap, UART011_ICR);
    uap->im = pl011_read(uap, UART011_IMSC);
    pl011_write(UART011_RTIM | UART011_RXIM, uap, UART011_IMSC);
}

int pl011_startup(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    pl011_hwinit(uap);
    pl011_write(uap->im, uap, UART011_IMSC);
    const int retval = request_irq(uap->port.irq, pl011_int, 0, "uart-pl011", uap);
    if (retval)
        return retval;
    pl011_write(UART011_IFLS_RX4_8 | UART011_IFLS_TX4_8, uap, UART011_IFLS);
    {
        const unsigned long flags = spin_lock_irqsave(&uap->port.lock);
        unsigned cr = pl011_read(uap, UART011_CR) & (UART011_CR_RTS | UART011_CR_DTR);
        cr |= UART01x_CR_UARTEN | UART011_CR_RXE | UART011_CR_TXE;
        pl011_write(cr, uap, UART011_CR);
        spin_unlock_irqrestore(&uap->port.lock, flags);
    }
    uap->old_status = pl011_read(uap, UART01x_FR) & 0x07;
    pl011_enable_interrupts(uap);
    return 0;
}

void pl011_shutdown(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    pl011_disable_interrupts(uap);
    free_irq(uap->port.irq, uap);
    {
        const unsigned long flags = spin_lock_irqsave(&uap->port.lock);
        unsigned cr = pl011_read(uap, UART011_CR) & (UART011_CR_RTS | UART011_CR_DTR);
        cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
        pl011_write(cr, uap, UART011_CR);
        spin_unlock_irqrestore(&uap->port.lock, flags);
    }
    pl011_write(pl011_read(uap, UART011_LCRH) & ~(UART01x_LCRH_BRK | UART01x_LCRH_FEN), uap,
                UART011_LCRH);
}

void pl011_setup_status_masks(uart_port *port, const ktermios *termios)
{
    port->read_status_mask = UART011_DR_OE | 255;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART011_DR_FE | UART011_DR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->read_status_mask |= UART011_DR_BE;
    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART011_DR_FE | UART011_DR_PE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART011_DR_BE;
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART011_DR_OE;
    }
    if (!(termios->c_cflag & CREAD))
        port->ignore_status_mask |= UART_DUMMY_DR_RX;
}

void pl011_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
    pl011_port *uap = to_pl011(port);
    unsigned lcr_h;
    switch (termios->c_cflag & CSIZE) {
    case CS5: lcr_h = UART01x_LCRH_WLEN_5; break;
    case CS6: lcr_h = UART01x_LCRH_WLEN_6; break;
    case CS7: lcr_h = UART01x_LCRH_WLEN_7; break;
    default: lcr_h = UART01x_LCRH_WLEN_8; break;
    }
    if (termios->c_cflag & CSTOPB)
        lcr_h |= UART01x_LCRH_STP2;
    if (termios->c_cflag & PARENB) {
        lcr_h |= UART01x_LCRH_PEN;
        if (!(termios->c_cflag & PARODD))
            lcr_h |= UART01x_LCRH_EPS;
    }
    if (port->fifosize > 1)
        lcr_h |= UART01x_LCRH_FEN;

    const unsigned long flags = spin_lock_irqsave(&port->lock);
    // Without the input clock's rate the divisor cannot be computed: keep
    // the rate the firmware programmed.
    unsigned baud = 0;
    if (port->uartclk) {
        baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / 16);
        uart_update_timeout(port, termios->c_cflag, baud);
    }
    pl011_setup_status_masks(port, termios);
    const unsigned old_cr = pl011_read(uap, UART011_CR);
    pl011_write(0, uap, UART011_CR);
    if (baud) {
        const unsigned quot = static_cast<unsigned>((port->uartclk * 4ULL + baud / 2) / baud);
        pl011_write(quot & 0x3f, uap, UART011_FBRD);
        pl011_write(quot >> 6, uap, UART011_IBRD);
    }
    // The line-control write latches the divisors.
    pl011_write(lcr_h, uap, UART011_LCRH);
    pl011_write(old_cr, uap, UART011_CR);
    spin_unlock_irqrestore(&port->lock, flags);
}

const char *pl011_type(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    return uap->port.type == PORT_AMBA ? uap->type : nullptr;
}

void pl011_config_port(uart_port *port, int flags)
{
    if (flags & UART_CONFIG_TYPE)
        port->type = PORT_AMBA;
}

const uart_port_methods amba_pl011_pops = {
    .tx_empty = pl011_tx_empty,
    .set_mctrl = pl011_set_mctrl,
    .get_mctrl = pl011_get_mctrl,
    .stop_tx = pl011_stop_tx,
    .start_tx = pl011_start_tx,
    .stop_rx = pl011_stop_rx,
    .break_ctl = pl011_break_ctl,
    .startup = pl011_startup,
    .shutdown = pl011_shutdown,
    .set_termios = pl011_set_termios,
    .type = pl011_type,
    .config_port = pl011_config_port,
};

void pl011_console_putchar(uart_port *port, unsigned char ch)
{
    pl011_port *uap = to_pl011(port);
    while (pl011_read(uap, UART01x_FR) & UART01x_FR_TXFF)
        cpu_relax();
    pl011_write(ch, uap, UART01x_DR);
}

void pl011_console_write(console *co, const char *s, unsigned int count) KOVRA_NO_TSA
{
    pl011_port *uap = amba_ports[co->index];
    bool locked = true;
    unsigned long flags = 0;
    if (oops_in_progress)
        locked = spin_trylock(&uap->port.lock);
    else
        flags = spin_lock_irqsave(&uap->port.lock);

    const unsigned old_cr = pl011_read(uap, UART011_CR);
    unsigned new_cr = old_cr & ~UART011_CR_CTSEN;
    new_cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
    pl011_write(new_cr, uap, UART011_CR);

    uart_console_write(&uap->port, s, count, pl011_console_putchar);

    while (pl011_read(uap, UART01x_FR) & UART01x_FR_BUSY)
        cpu_relax();
    pl011_write(old_cr, uap, UART011_CR);
    if (locked) {
        if (oops_in_progress)
            spin_unlock(&uap->port.lock);
        else
            spin_unlock_irqrestore(&uap->port.lock, flags);
    }
}

void pl011_console_get_options(pl011_port *uap, int *baud, int *parity, int *bits)
{
    if (!(pl011_read(uap, UART011_CR) & UART01x_CR_UARTEN))
        return;
    const unsigned lcr_h = pl011_read(uap, UART011_LCRH);
    *parity = 'n';
    if (lcr_h & UART01x_LCRH_PEN)
        *parity = (lcr_h & UART01x_LCRH_EPS) ? 'e' : 'o';
    *bits = (lcr_h & 0x60) == UART01x_LCRH_WLEN_7 ? 7 : 8;
    const unsigned ibrd = pl011_read(uap, UART011_IBRD);
    const unsigned fbrd = pl011_read(uap, UART011_FBRD);
    if (64 * ibrd + fbrd)
        *baud = static_cast<int>(uap->port.uartclk * 4 / (64 * ibrd + fbrd));
}

int pl011_console_setup(console *co, char *options)
{
    if (co->index >= UART_NR)
        co->index = 0;
    pl011_port *uap = amba_ports[co->index];
    if (!uap)
        return -ENODEV;
    int baud = 38400, bits = 8, parity = 'n', flow = 'n';
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    else
        pl011_console_get_options(uap, &baud, &parity, &bits);
    // The console keeps the line as the firmware set it when the clock rate
    // is unknown; set_termios then leaves the divisors alone.
    return uart_set_options(&uap->port, co, baud, parity, bits, flow);
}

console amba_console = {
    .name = "ttyAMA",
    .write = pl011_console_write,
    .device = uart_console_device,
    .setup = pl011_console_setup,
    .flags = CONF_REPLAY | CONF_ANYTIME,
    .index = -1,
};

uart_driver_desc amba_reg = {
    .driver_name = "ttyAMA",
    .dev_name = "ttyAMA",
    .major = SERIAL_AMBA_MAJOR,
    .minor = SERIAL_AMBA_MINOR,
    .nr = UART_NR,
    .cons = &amba_console,
};

int pl011_find_free_port()
{
    for (int i = 0; i < UART_NR; i++)
        if (!amba_ports[i])
            return i;
    return -EBUSY;
}

// The input clock: the first "clocks" entry, when it is a fixed clock.
unsigned int pl011_clock_rate(device_node *np)
{
    device_node *clk = of_parse_phandle(np, "clocks", 0);
    u32 rate = 0;
    if (clk && of_property_read_u32(clk, "clock-frequency", &rate))
        rate = 0;
    of_node_put(clk);
    return rate;
}

int pl011_register_port(pl011_port *uap)
{
    pl011_write(0, uap, UART011_IMSC);
    pl011_write(0xffff, uap, UART011_ICR);
    if (!amba_reg.state) {
        const int ret = uart_register_driver(&amba_reg);
        if (ret < 0) {
            pr_err("Failed to register AMBA-PL011 driver\n");
            amba_ports[uap->port.line] = nullptr;
            return ret;
        }
    }
    const int ret = uart_add_one_port(&amba_reg, &uap->port);
    if (ret)
        amba_ports[uap->port.line] = nullptr;
    return ret;
}

int pl011_probe(amba_device *dev, const amba_id_entry *)
{
    const int portnr = pl011_find_free_port();
    if (portnr < 0)
        return portnr;
    auto *uap = static_cast<pl011_port *>(kzalloc(sizeof(pl011_port), GFP_KERNEL));
    if (!uap)
        return -ENOMEM;
    uap->port.membase = static_cast<unsigned char *>(ioremap(dev->res.start, resource_size(&dev->res)));
    if (!uap->port.membase) {
        kfree(uap);
        return -ENOMEM;
    }
    uap->port.mapbase = dev->res.start;
    uap->port.iotype = UPIO_MEM32;
    uap->port.irq = static_cast<unsigned>(dev->irq[0]);
    uap->port.fifosize = 16;
    uap->port.ops = &amba_pl011_pops;
    uap->port.flags = UPF_BOOT_AUTOCONF;
    uap->port.uartclk = dev->dev.of_node ? pl011_clock_rate(dev->dev.of_node) : 0;
    uap->port.line = static_cast<unsigned>(portnr);
    spin_lock_init(&uap->port.lock);
    snprintf(uap->type, sizeof(uap->type), "PL011 rev%u", amba_rev(dev));
    amba_ports[portnr] = uap;
    dev_set_drvdata(&dev->dev, uap);
    return pl011_register_port(uap);
}

constexpr amba_id_entry pl011_ids[] = {
    {0x00041011, 0x000fffff, nullptr},
    {0, 0, nullptr},
};

amba_driver pl011_driver = {
    .drv = {.name = "uart-pl011"},
    .probe = pl011_probe,
    .id_table = pl011_ids,
};

} // namespace

EARLYCON_DECLARE(qdf2400_e44, qdf2400_e44_early_console_setup);
OF_EARLYCON_DECLARE(pl011, "arm,sbsa-uart", pl011_early_console_setup);
OF_EARLYCON_DECLARE(pl011, "arm,pl011", pl011_early_console_setup);

extern "C" int pl011_init()
{
    pr_info("Serial: AMBA PL011 UART driver\n");
    amba_console.data = &amba_reg;
    return amba_driver_register(&pl011_driver);
}
device_initcall(pl011_init);
