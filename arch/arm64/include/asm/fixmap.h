// Fixed virtual addresses reserved at build time: early devices, the device
// tree window and the table-edit slots.
#pragma once

#include <asm/pgtable-hwdef.h>

#define FIXADDR_TOP 0xFFFFFBFFFE000000UL
#define FIX_FDT_END 1
#define FIX_FDT 1024
#define FIX_EARLYCON_MEM_BASE 1025
#define FIX_TEXT_POKE0 1026
#define FIX_BTMAP_END 1035
#define FIX_BTMAP_BEGIN 1489
#define FIX_PTE 1490
#define FIX_PMD 1491
#define FIX_PUD 1492
#define FIX_PGD 1493
#define __end_of_fixed_addresses 1494

#define FIX_FDT_SIZE (4UL << 20)
#define MAX_FDT_SIZE (2UL << 20)
#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))

#ifndef __ASSEMBLY__
#include <kovra/types.h>

static inline unsigned long fix_to_virt(unsigned int idx)
{
    return __fix_to_virt(idx);
}

void early_fixmap_init();
void __set_fixmap(unsigned int idx, phys_addr_t phys, u64 prot);
void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot);

static inline void *set_fixmap_offset_io(unsigned int idx, phys_addr_t phys)
{
    __set_fixmap(idx, phys & PAGE_MASK, PROT_DEVICE_nGnRE);
    return reinterpret_cast<void *>(fix_to_virt(idx) + (phys & ~PAGE_MASK));
}
#endif
