// The physical range the linear map can cover: the lower half of the kernel
// address space, from the start of memory.

#include <asm/memory.h>
#include <kovra/memory_hotplug.h>

extern phys_addr_t memstart_addr;

struct range arch_get_mappable_range()
{
    const u64 linear_size = PAGE_END - PAGE_OFFSET;
    return {memstart_addr, memstart_addr + linear_size - 1};
}
