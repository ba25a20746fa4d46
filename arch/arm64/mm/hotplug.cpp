// Memory hot-plug, the architecture's side: the physical range the linear
// map can cover, and mapping or unmapping a range there around the sections
// the generic code adds or removes.

#include <asm/memory.h>
#include <kovra/memblock.h>
#include <kovra/memory_hotplug.h>
#include <kovra/mm.h>

struct range arch_get_mappable_range()
{
    const u64 linear_size = PAGE_END - PAGE_OFFSET;
    const u64 start = memstart_addr;
    const u64 end = start + linear_size - 1;
    // A randomised base below zero wraps the sum.
    return {end < start ? 0 : start, end};
}

int arch_add_memory(int nid, u64 start, u64 size, struct mhp_params *params)
{
    int ret = create_hotplug_linear_mapping(start, size);
    if (ret)
        return ret;
    memblock_clear_nomap(start, size);
    ret = __add_pages(nid, PHYS_PFN(start), PHYS_PFN(size), params);
    if (ret)
        remove_hotplug_linear_mapping(start, size);
    return ret;
}

void arch_remove_memory(u64 start, u64 size, struct vmem_altmap *altmap)
{
    __remove_pages(PHYS_PFN(start), PHYS_PFN(size), altmap);
    remove_hotplug_linear_mapping(start, size);
}
