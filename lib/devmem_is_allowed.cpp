// Which physical pages the memory device may map: device registers that no
// driver claimed exclusively, never RAM.

#include <kovra/ioport.h>
#include <asm/pgtable-hwdef.h>

int devmem_is_allowed(unsigned long pfn)
{
    if (iomem_is_exclusive(static_cast<u64>(pfn) << PAGE_SHIFT))
        return 0;
    if (!page_is_ram(pfn))
        return 1;
    return 0;
}
