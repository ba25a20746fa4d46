// Mappings of physical memory through the memory device: which ranges the
// page tables can express, and the memory type each kind of frame gets.

#include <abi/fcntl.h>
#include <asm/pgtable.h>
#include <kovra/fs.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>

namespace {

// Another memory type, never executable: nothing may run from device
// registers or from memory mapped past the cache.
u64 with_memory_type(u64 prot, unsigned type)
{
    return (prot & ~PTE_ATTRINDX(7)) | PTE_ATTRINDX(type) | PTE_PXN | PTE_UXN;
}

} // namespace

// Frames outside mapped RAM are device registers; RAM opened for
// synchronous writes bypasses the cache but may gather writes.
u64 phys_mem_access_prot(file *filp, unsigned long pfn, unsigned long, u64 prot)
{
    if (!memblock_is_map_memory(static_cast<phys_addr_t>(pfn) << PAGE_SHIFT))
        return with_memory_type(prot, MT_DEVICE_nGnRnE);
    if (filp->f_flags & O_DSYNC)
        return with_memory_type(prot, MT_NORMAL_NC);
    return prot;
}

bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
    const u64 top = 1ULL << 48;
    // Written so that neither the shift nor the sum can wrap.
    return pfn < (top >> PAGE_SHIFT) && size < top - (static_cast<u64>(pfn) << PAGE_SHIFT);
}
