// vmalloc on the host: the real slab and page allocators over host memory,
// with the kernel page tables, the TLB and the work queue stood in for.
#pragma once

#include "../slab/slab_env.h"

#include <kovra/seq_buf.h>
#include <kovra/vmalloc.h>

#include <map>
#include <utility>

// The stand-in kernel page tables: virtual page address to page.
std::map<unsigned long, page *> &host_kernel_ptes();
// The page shift of the last mapping call.
unsigned int host_last_map_shift();
// Kernel TLB flushes and work items queued since the last call.
int host_take_tlb_flushes();
int host_take_queued_work();
// The range of the last kernel TLB flush.
std::pair<unsigned long, unsigned long> host_last_tlb_flush();

// Boots the allocators once, registering the early areas first.
void vmalloc_env_boot();
extern vm_struct host_early_fixed, host_early_placed;
