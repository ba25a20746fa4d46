// Accesses of the memory-mapped port window.

#include <kovra/logic_pio.h>
#include <asm/io.h>

static volatile void *port_addr(unsigned long port)
{
    return reinterpret_cast<volatile void *>(PCI_IOBASE + port);
}

u32 pio_mmio_read(unsigned long port, size_t width)
{
    switch (width) {
    case 1:
        return readb(port_addr(port));
    case 2:
        return readw(port_addr(port));
    default:
        return readl(port_addr(port));
    }
}

void pio_mmio_write(unsigned long port, u32 value, size_t width)
{
    switch (width) {
    case 1:
        writeb(static_cast<u8>(value), port_addr(port));
        break;
    case 2:
        writew(static_cast<u16>(value), port_addr(port));
        break;
    default:
        writel(value, port_addr(port));
        break;
    }
}

void pio_mmio_reads(unsigned long port, void *buffer, size_t width, unsigned int count)
{
    auto *p = static_cast<u8 *>(buffer);
    for (; count; count--, p += width) {
        if (width == 1) {
            *p = __raw_readb(port_addr(port));
        } else if (width == 2) {
            const u16 v = __raw_readw(port_addr(port));
            __builtin_memcpy(p, &v, 2);
        } else {
            const u32 v = __raw_readl(port_addr(port));
            __builtin_memcpy(p, &v, 4);
        }
    }
}

void pio_mmio_writes(unsigned long port, const void *buffer, size_t width, unsigned int count)
{
    const auto *p = static_cast<const u8 *>(buffer);
    for (; count; count--, p += width) {
        if (width == 1) {
            __raw_writeb(*p, port_addr(port));
        } else if (width == 2) {
            u16 v;
            __builtin_memcpy(&v, p, 2);
            __raw_writew(v, port_addr(port));
        } else {
            u32 v;
            __builtin_memcpy(&v, p, 4);
            __raw_writel(v, port_addr(port));
        }
    }
}
