// I/O remapping over vmalloc areas: device memory gets an area of its own,
// mapped non-executable with the caller's protection, and goes away with it.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/vmalloc.h>

namespace {

// Device memory sits below 2^48 and is never ordinary memory of the linear
// map (mapping that again with another memory type would alias it).
bool ioremap_allowed(phys_addr_t phys_addr, size_t size, u64)
{
    const phys_addr_t last = phys_addr + size - 1;
    if (last >> 48)
        return false;
    return !WARN_ON(memblock_is_map_memory(phys_addr));
}

} // namespace

void *ioremap_prot(phys_addr_t phys_addr, size_t size, u64 prot)
{
    if (!size || phys_addr + size - 1 < phys_addr)
        return nullptr;
    const unsigned long offset = phys_addr & ~PAGE_MASK;
    phys_addr -= offset;
    size = ALIGN_UP(size + offset, PAGE_SIZE);
    if (!ioremap_allowed(phys_addr, size, prot))
        return nullptr;

    vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_extract_return_addr(__builtin_return_address(0)));
    if (!area)
        return nullptr;
    const auto vaddr = reinterpret_cast<unsigned long>(area->addr);
    area->phys_addr = phys_addr;
    if (ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
        free_vm_area(area);
        return nullptr;
    }
    return reinterpret_cast<void *>(vaddr + offset);
}

void iounmap_area(volatile void *addr)
{
    void *p = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(addr) & PAGE_MASK);
    if (is_vmalloc_addr(p))
        vunmap(p);
}
