// Host stand-in for physical memory and the linear map.

#include "physmem_host.h"

#include <kovra/gfp.h>
#include <kovra/jiffies.h>
#include <kovra/mempolicy.h>
#include <kovra/mm.h>
#include <kovra/topology.h>

#include <cstdlib>

volatile unsigned long jiffies;

namespace {
char *region;
phys_addr_t region_base;
size_t region_size;
} // namespace

void *kovra_physmem_setup(phys_addr_t base, size_t size)
{
    kovra_physmem_release();
    region = static_cast<char *>(std::aligned_alloc(PAGE_SIZE, size));
    region_base = base;
    region_size = size;
    return region;
}

void kovra_physmem_release()
{
    std::free(region);
    region = nullptr;
    region_size = 0;
}

void *phys_to_virt(phys_addr_t phys)
{
    return region + (phys - region_base);
}

phys_addr_t virt_to_phys(const void *addr)
{
    return region_base + static_cast<phys_addr_t>(static_cast<const char *>(addr) - region);
}

// Tests without the NUMA policy engine take pages from the local node.
__attribute__((weak)) struct page *alloc_pages_mpol(gfp_t gfp, unsigned int order)
{
    return __alloc_pages(gfp, order, numa_node_id(), nullptr);
}
