// Logical port I/O: a registry that gives port numbers to memory-mapped I/O
// apertures (ports from 0 up) and to indirect hosts (the top 16 KiB of
// ports), and the port accessors that dispatch on the number.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/logic_pio.h>
#include <kovra/printk.h>
#include <kovra/rculist.h>
#include <kovra/rcupdate.h>
#include <kovra/spinlock.h>

#undef pr_fmt
#define pr_fmt(fmt) "LOGIC PIO: " fmt

static LIST_HEAD(io_range_list);
static DEFINE_MUTEX(io_range_mutex);

using io_ranges = list_entries_rcu<logic_pio_hwaddr>;

int logic_pio_register_range(logic_pio_hwaddr *new_range)
{
    if (!new_range || !new_range->fwnode || !new_range->size ||
        (new_range->flags == PIO_KIND_INDIRECT && !new_range->ops))
        return -EINVAL;

    const u64 start = new_range->hw_start;
    const u64 end = new_range->hw_start + new_range->size;
    u64 mmio_end = 0, iio_end = MMIO_UPPER_LIMIT;

    mutex_guard g(&io_range_mutex);
    for (logic_pio_hwaddr &range : io_ranges(&io_range_list, &logic_pio_hwaddr::list)) {
        if (range.fwnode == new_range->fwnode)
            return -EEXIST; // callers take this as success
        if (range.flags == PIO_KIND_MMIO && new_range->flags == PIO_KIND_MMIO) {
            if (start < range.hw_start + range.size && end >= range.hw_start)
                return -EFAULT;
            mmio_end = range.io_start + range.size;
        } else if (range.flags == PIO_KIND_INDIRECT && new_range->flags == PIO_KIND_INDIRECT) {
            iio_end += range.size;
        }
    }

    if (new_range->flags == PIO_KIND_MMIO) {
        if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
            if (mmio_end + 0xffff > MMIO_UPPER_LIMIT)
                return -E2BIG;
            new_range->size = 0x10000;
            pr_warn("Requested IO range too big, new size set to 64K\n");
        }
        new_range->io_start = mmio_end;
    } else if (new_range->flags == PIO_KIND_INDIRECT) {
        if (iio_end + new_range->size - 1 > IO_SPACE_LIMIT)
            return -E2BIG;
        new_range->io_start = iio_end;
    } else {
        return -EINVAL;
    }
    list_add_tail_rcu(&new_range->list, &io_range_list);
    return 0;
}

void logic_pio_unregister_range(logic_pio_hwaddr *range)
{
    {
        mutex_guard g(&io_range_mutex);
        list_del_rcu(&range->list);
    }
    // No accessor may still be using it when the owner frees it.
    synchronize_rcu();
}

logic_pio_hwaddr *find_io_range_by_fwnode(fwnode_handle *fwnode)
{
    rcu_read_guard g;
    for (logic_pio_hwaddr &range : io_ranges(&io_range_list, &logic_pio_hwaddr::list))
        if (range.fwnode == fwnode)
            return &range;
    return nullptr;
}

// Caller holds the RCU read lock.
static logic_pio_hwaddr *find_io_range(unsigned long pio)
{
    for (logic_pio_hwaddr &range : io_ranges(&io_range_list, &logic_pio_hwaddr::list))
        if (range.io_start <= pio && pio < range.io_start + range.size)
            return &range;
    pr_err("PIO entry token 0x%lx invalid\n", pio);
    return nullptr;
}

u64 logic_pio_to_hwaddr(unsigned long pio)
{
    rcu_read_guard g;
    const logic_pio_hwaddr *range = find_io_range(pio);
    return range ? range->hw_start + pio - range->io_start : ~0ULL;
}

unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, u64 addr, u64 size)
{
    rcu_read_guard g;
    logic_pio_hwaddr *range = nullptr;
    for (logic_pio_hwaddr &r : io_ranges(&io_range_list, &logic_pio_hwaddr::list))
        if (r.fwnode == fwnode) {
            range = &r;
            break;
        }
    if (!range || range->flags == PIO_KIND_MMIO) {
        pr_err("IO range not found or invalid\n");
        return ~0UL;
    }
    if (range->size < size) {
        pr_err("resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
        return ~0UL;
    }
    return addr - range->hw_start + range->io_start;
}

unsigned long logic_pio_trans_cpuaddr(u64 addr)
{
    rcu_read_guard g;
    for (logic_pio_hwaddr &range : io_ranges(&io_range_list, &logic_pio_hwaddr::list)) {
        if (range.flags != PIO_KIND_MMIO)
            continue;
        if (range.hw_start <= addr && addr < range.hw_start + range.size)
            return addr - range.hw_start + range.io_start;
    }
    pr_err("addr %pa not registered in io_range_list\n", &addr);
    return ~0UL;
}

// ---- Accessors ----

namespace {

u32 all_ones(size_t width)
{
    return width >= 4 ? 0xffffffffU : (1U << (width * 8)) - 1;
}

u32 pio_in(unsigned long addr, size_t width)
{
    if (addr < MMIO_UPPER_LIMIT)
        return pio_mmio_read(addr, width);
    if (addr < IO_SPACE_LIMIT) {
        rcu_read_guard g;
        const logic_pio_hwaddr *entry = find_io_range(addr);
        if (entry)
            return entry->ops->in(entry->hostdata, addr, width);
        WARN_ONCE(1, "logic_pio: invalid inb 0x%lx\n", addr);
    }
    return all_ones(width);
}

void pio_out(unsigned long addr, u32 value, size_t width)
{
    if (addr < MMIO_UPPER_LIMIT) {
        pio_mmio_write(addr, value, width);
    } else if (addr < IO_SPACE_LIMIT) {
        rcu_read_guard g;
        const logic_pio_hwaddr *entry = find_io_range(addr);
        if (entry)
            entry->ops->out(entry->hostdata, addr, value, width);
        else
            WARN_ONCE(1, "logic_pio: invalid outb 0x%lx\n", addr);
    }
}

void pio_ins(unsigned long addr, void *buffer, size_t width, unsigned int count)
{
    if (addr < MMIO_UPPER_LIMIT) {
        pio_mmio_reads(addr, buffer, width, count);
    } else if (addr < IO_SPACE_LIMIT) {
        rcu_read_guard g;
        const logic_pio_hwaddr *entry = find_io_range(addr);
        if (entry)
            entry->ops->ins(entry->hostdata, addr, buffer, width, count);
        else
            WARN_ONCE(1, "logic_pio: invalid insb 0x%lx\n", addr);
    }
}

void pio_outs(unsigned long addr, const void *buffer, size_t width, unsigned int count)
{
    if (addr < MMIO_UPPER_LIMIT) {
        pio_mmio_writes(addr, buffer, width, count);
    } else if (addr < IO_SPACE_LIMIT) {
        rcu_read_guard g;
        const logic_pio_hwaddr *entry = find_io_range(addr);
        if (entry)
            entry->ops->outs(entry->hostdata, addr, buffer, width, count);
        else
            WARN_ONCE(1, "logic_pio: invalid outsb 0x%lx\n", addr);
    }
}

} // namespace

u8 logic_inb(unsigned long addr) { return static_cast<u8>(pio_in(addr, 1)); }
u16 logic_inw(unsigned long addr) { return static_cast<u16>(pio_in(addr, 2)); }
u32 logic_inl(unsigned long addr) { return pio_in(addr, 4); }
void logic_outb(u8 value, unsigned long addr) { pio_out(addr, value, 1); }
void logic_outw(u16 value, unsigned long addr) { pio_out(addr, value, 2); }
void logic_outl(u32 value, unsigned long addr) { pio_out(addr, value, 4); }
void logic_insb(unsigned long addr, void *buf, unsigned int n) { pio_ins(addr, buf, 1, n); }
void logic_insw(unsigned long addr, void *buf, unsigned int n) { pio_ins(addr, buf, 2, n); }
void logic_insl(unsigned long addr, void *buf, unsigned int n) { pio_ins(addr, buf, 4, n); }
void logic_outsb(unsigned long addr, const void *buf, unsigned int n) { pio_outs(addr, buf, 1, n); }
void logic_outsw(unsigned long addr, const void *buf, unsigned int n) { pio_outs(addr, buf, 2, n); }
void logic_outsl(unsigned long addr, const void *buf, unsigned int n) { pio_outs(addr, buf, 4, n); }
