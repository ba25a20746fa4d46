// Logical port I/O: port numbers for memory-mapped I/O apertures and for
// hosts whose port accesses are driver callbacks.
#pragma once

#include <kovra/list.h>
#include <kovra/types.h>

struct fwnode_handle;

enum {
    PIO_KIND_INDIRECT = 0,
    PIO_KIND_MMIO = 1,
};

// Highest port number, the ports reserved at the top for indirect hosts, and
// the first of them.
inline constexpr unsigned long IO_SPACE_LIMIT = 0xffffff;
inline constexpr unsigned long PIO_INDIRECT_SIZE = 0x4000;
inline constexpr unsigned long MMIO_UPPER_LIMIT = IO_SPACE_LIMIT - PIO_INDIRECT_SIZE;
// Virtual address of port 0 of the memory-mapped port window.
inline constexpr unsigned long PCI_IOBASE = 0xfffffbfffe800000UL;

struct logic_pio_host_ops {
    u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
    void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
    u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
    void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth,
                 unsigned int count);
};

struct logic_pio_hwaddr {
    list_head list;
    fwnode_handle *fwnode;
    u64 hw_start;
    u64 io_start;
    u64 size;
    unsigned long flags;
    void *hostdata;
    const logic_pio_host_ops *ops;
};

int logic_pio_register_range(logic_pio_hwaddr *new_range);
void logic_pio_unregister_range(logic_pio_hwaddr *range);
logic_pio_hwaddr *find_io_range_by_fwnode(fwnode_handle *fwnode);
u64 logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, u64 hw_addr, u64 size);
unsigned long logic_pio_trans_cpuaddr(u64 hw_addr);

u8 logic_inb(unsigned long addr);
u16 logic_inw(unsigned long addr);
u32 logic_inl(unsigned long addr);
void logic_outb(u8 value, unsigned long addr);
void logic_outw(u16 value, unsigned long addr);
void logic_outl(u32 value, unsigned long addr);
void logic_insb(unsigned long addr, void *buffer, unsigned int count);
void logic_insw(unsigned long addr, void *buffer, unsigned int count);
void logic_insl(unsigned long addr, void *buffer, unsigned int count);
void logic_outsb(unsigned long addr, const void *buffer, unsigned int count);
void logic_outsw(unsigned long addr, const void *buffer, unsigned int count);
void logic_outsl(unsigned long addr, const void *buffer, unsigned int count);

// Accesses of the memory-mapped window, width 1, 2 or 4 bytes: single ones
// ordered against normal memory, string ones raw.
u32 pio_mmio_read(unsigned long port, size_t width);
void pio_mmio_write(unsigned long port, u32 value, size_t width);
void pio_mmio_reads(unsigned long port, void *buffer, size_t width, unsigned int count);
void pio_mmio_writes(unsigned long port, const void *buffer, size_t width, unsigned int count);
