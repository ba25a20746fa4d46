// Early device mappings: until the kernel has a virtual-area allocator,
// device registers are mapped into a fixed window below the fixmap, handed
// out by a bump allocator. Mappings are never reused, so an unmapped range
// stays unused rather than aliasing a later device.

#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/spinlock.h>
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/mmu.h>

namespace {

constexpr unsigned long IOREMAP_WINDOW_START = 0xFFFFFBFFF0000000UL;
constexpr unsigned long IOREMAP_WINDOW_SIZE = 64UL << 20;
static_assert(IOREMAP_WINDOW_START + IOREMAP_WINDOW_SIZE <=
                  FIXADDR_TOP - (static_cast<unsigned long>(__end_of_fixed_addresses) << PAGE_SHIFT),
              "the device window must stay below the fixmap");

DEFINE_MUTEX(ioremap_mutex);
unsigned long ioremap_next KOVRA_GUARDED_BY(ioremap_mutex) = IOREMAP_WINDOW_START;

} // namespace

void *ioremap(phys_addr_t phys, size_t size)
{
    if (!size || phys + size < phys)
        return nullptr;
    const unsigned long offset = phys & ~PAGE_MASK;
    const phys_addr_t base = phys & PAGE_MASK;
    const unsigned long len = ALIGN_UP(offset + size, PAGE_SIZE);

    unsigned long virt;
    {
        mutex_guard g(&ioremap_mutex);
        // One unmapped page after each mapping catches overruns.
        if (len + PAGE_SIZE > IOREMAP_WINDOW_START + IOREMAP_WINDOW_SIZE - ioremap_next) {
            pr_err("ioremap: no room for %#lx bytes at %pa\n", len, &phys);
            return nullptr;
        }
        virt = ioremap_next;
        ioremap_next += len + PAGE_SIZE;
    }
    create_kernel_device_mapping(base, virt, len);
    return reinterpret_cast<void *>(virt + offset);
}

void iounmap(volatile void *)
{
    // The window is never reused, so the mapping may stay until the
    // virtual-area allocator takes over.
}
