// The devices of major 1 that reach hardware: physical memory ("mem") and
// the I/O ports ("port"). Both are for the privileged only, and neither
// hands out RAM or a range a driver claimed for itself.
#include "mem_internal.h"

#include <kovra/cred.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/ioport.h>
#include <kovra/kernel.h>
#include <kovra/logic_pio.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/sched.h>
#include <kovra/security.h>
#include <kovra/uaccess.h>

namespace {

constexpr unsigned long MEM_PAGE_SIZE = 4096;
constexpr unsigned long PORT_LIMIT = 0x10000;
constexpr unsigned long MAX_ERRNO_VALUE = 4095;

bool pending_signal() { return signal_pending_state(TASK_INTERRUPTIBLE, current); }

// The range must lie in memory the kernel maps.
bool valid_phys_addr_range(phys_addr_t addr, size_t count)
{
    if (!count)
        return memblock_is_map_memory(addr);
    if (addr + count - 1 < addr)
        return false;
    return memblock_is_map_memory(addr) && memblock_is_map_memory(addr + count - 1);
}

size_t piece_size(phys_addr_t p, size_t count)
{
    const size_t to_boundary = MEM_PAGE_SIZE - (p & (MEM_PAGE_SIZE - 1));
    return count < to_boundary ? count : to_boundary;
}

bool page_allowed(phys_addr_t p)
{
    return devmem_is_allowed(static_cast<unsigned long>(p >> 12)) != 0;
}

// Ports only exist where a window was registered: without one, an access
// would touch an unmapped address and fault inside the kernel. Windows are
// handed out from port 0 upwards, so the last port of a transfer being
// backed means every port before it is.
bool port_backed(unsigned long port)
{
    return logic_pio_to_hwaddr(port) != ~0ULL;
}

// How many of the ports [port, port + n) can be reached.
size_t backed_ports(unsigned long port, size_t n)
{
    if (!n || !port_backed(port))
        return 0;
    if (port_backed(port + n - 1))
        return n;
    size_t ok = 1;
    while (ok < n && port_backed(port + ok))
        ok++;
    return ok;
}

} // namespace

ssize_t read_mem(file *, char __user *buf, size_t count, loff_t *ppos)
{
    phys_addr_t p = static_cast<phys_addr_t>(*ppos);
    if (!valid_phys_addr_range(p, count))
        return -EFAULT;
    size_t read = 0;
    while (count) {
        const size_t sz = piece_size(p, count);
        if (!page_allowed(p))
            return -EPERM;
        // Only memory the kernel maps passed the range check, so the
        // linear mapping holds every byte of it.
        if (copy_to_user(buf + read, __va(p), sz))
            return -EFAULT;
        read += sz;
        p += sz;
        count -= sz;
        if (pending_signal())
            break;
        if (need_resched())
            schedule();
    }
    *ppos += static_cast<loff_t>(read);
    return static_cast<ssize_t>(read);
}

ssize_t write_mem(file *, const char __user *buf, size_t count, loff_t *ppos)
{
    phys_addr_t p = static_cast<phys_addr_t>(*ppos);
    if (!valid_phys_addr_range(p, count))
        return -EFAULT;
    size_t written = 0;
    while (count) {
        const size_t sz = piece_size(p, count);
        if (!page_allowed(p))
            return -EPERM;
        const size_t left = copy_from_user(__va(p), buf + written, sz);
        if (left) {
            written += sz - left;
            if (!written)
                return -EFAULT;
            break;
        }
        written += sz;
        p += sz;
        count -= sz;
        if (pending_signal())
            break;
        if (need_resched())
            schedule();
    }
    *ppos += static_cast<loff_t>(written);
    return static_cast<ssize_t>(written);
}

ssize_t read_port(file *, char __user *buf, size_t count, loff_t *ppos)
{
    unsigned long port = static_cast<unsigned long>(*ppos);
    if (!access_ok(buf, count))
        return -EFAULT;
    if (port >= PORT_LIMIT || !count)
        return 0;
    const size_t n = backed_ports(port, min(count, static_cast<size_t>(PORT_LIMIT - port)));
    if (!n)
        return -ENXIO;
    char __user *tmp = buf;
    for (size_t i = 0; i < n; i++, port++, tmp++) {
        const u8 c = logic_inb(port);
        if (put_user(c, reinterpret_cast<u8 __user *>(tmp)))
            return -EFAULT;
    }
    *ppos = static_cast<loff_t>(port);
    return tmp - buf;
}

ssize_t write_port(file *, const char __user *buf, size_t count, loff_t *ppos)
{
    unsigned long port = static_cast<unsigned long>(*ppos);
    if (!access_ok(buf, count))
        return -EFAULT;
    if (port >= PORT_LIMIT || !count)
        return 0;
    const size_t n = backed_ports(port, min(count, static_cast<size_t>(PORT_LIMIT - port)));
    if (!n)
        return -ENXIO;
    const char __user *tmp = buf;
    for (size_t i = 0; i < n; i++, port++, tmp++) {
        u8 c;
        if (get_user(c, reinterpret_cast<const u8 __user *>(tmp))) {
            if (tmp > buf)
                break;
            return -EFAULT;
        }
        logic_outb(c, port);
    }
    *ppos = static_cast<loff_t>(port);
    return tmp - buf;
}

loff_t memory_lseek(file *file, loff_t offset, int orig)
{
    inode *ino = file_inode(file);
    inode_lock(ino);
    loff_t ret;
    switch (orig) {
    case SEEK_CUR:
        offset = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(file->f_pos));
        [[fallthrough]];
    case SEEK_SET:
        // Offsets are unsigned here: only the values that read as an
        // error number are refused.
        if (static_cast<unsigned long long>(offset) >= -MAX_ERRNO_VALUE) {
            ret = -EOVERFLOW;
            break;
        }
        file->f_pos = offset;
        ret = file->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(ino);
    return ret;
}

namespace {

// Every page of a mapping passes the same policy as a read or write would.
bool range_is_allowed(phys_addr_t start, unsigned long size)
{
    for (unsigned long i = 0; i < size; i += MEM_PAGE_SIZE)
        if (!page_allowed(start + i))
            return false;
    return true;
}

int mmap_mem(file *filp, vm_area_struct *area)
{
    const unsigned long size = area->vm_end - area->vm_start;
    const unsigned long pfn = area->vm_page_index;
    const phys_addr_t offset = static_cast<phys_addr_t>(pfn) << PAGE_SHIFT;
    if (offset >> PAGE_SHIFT != pfn || offset + size - 1 < offset)
        return -EINVAL;
    if (!valid_mmap_phys_addr_range(pfn, size))
        return -EINVAL;
    if (!range_is_allowed(offset, size))
        return -EPERM;
    area->vm_prot = phys_mem_access_prot(filp, pfn, size, vm_get_page_prot(area->vm_flags));
    if (remap_pfn_range(area, area->vm_start, pfn, size, area->vm_prot))
        return -EAGAIN;
    return 0;
}

} // namespace

int open_port(inode *, file *)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}

const file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .mmap = mmap_mem,
    .open = open_port,
};

const file_operations port_fops = {
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
    .open = open_port,
};
