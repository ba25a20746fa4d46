// Arm PrimeCell PL011 UART: the early console for now; the full driver
// follows with the serial core.

#include <kovra/errno.h>
#include <kovra/serial_core.h>
#include <asm/io.h>

namespace {

constexpr unsigned UART01x_DR = 0x00;
constexpr unsigned UART01x_FR = 0x18;
constexpr u32 UART01x_FR_BUSY = 1 << 3;
constexpr u32 UART01x_FR_TXFF = 1 << 5;
constexpr u32 UART011_FR_TXFE = 1 << 7;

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

} // namespace

EARLYCON_DECLARE(qdf2400_e44, qdf2400_e44_early_console_setup);
OF_EARLYCON_DECLARE(pl011, "arm,sbsa-uart", pl011_early_console_setup);
OF_EARLYCON_DECLARE(pl011, "arm,pl011", pl011_early_console_setup);
