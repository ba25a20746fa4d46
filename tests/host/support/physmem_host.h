// Host stand-in for physical memory: one malloc'ed region that the linear
// map translates to by a fixed offset.
#pragma once

#include <kovra/types.h>

// Give the host "physical" memory [base, base + size); a previous region is
// released. Returns the region's host address.
void *kovra_physmem_setup(phys_addr_t base, size_t size);
void kovra_physmem_release();
