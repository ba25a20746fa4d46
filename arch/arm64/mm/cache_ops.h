// The single instructions behind the cache-maintenance routines, and what
// the CPUs say about their caches. The routines decide which to issue.
#pragma once

#include <kovra/types.h>

enum cache_dc_op { CACHE_DC_CVAU, CACHE_DC_CVAC, CACHE_DC_CIVAC, CACHE_DC_IVAC, CACHE_DC_CVAP };
enum cache_barrier_kind { CACHE_DSB_ISH, CACHE_DSB_ISHST, CACHE_DSB_SY, CACHE_DMB_OSH, CACHE_ISB };

void cache_dc(cache_dc_op op, unsigned long addr);
void cache_ic_ivau(unsigned long addr);
void cache_ic_ialluis();
void cache_barrier(cache_barrier_kind b);
// The same loops over user addresses: 0, or -EFAULT on a fault.
int cache_user_dc_cvau(unsigned long start, unsigned long end, unsigned long line);
int cache_user_ic_ivau(unsigned long start, unsigned long end, unsigned long line);

// The system-wide cache type register and capabilities.
u64 cache_type_ctr();
bool cache_cpu_has(unsigned int cap);
bool cache_cpu_has_dcpop();
bool cache_icache_is_aliasing();
