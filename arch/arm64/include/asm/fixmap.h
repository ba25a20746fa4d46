// Fixed virtual addresses reserved at build time: early devices, the device
// tree window and the table-edit slots.
#pragma once

#include <asm/pgtable-hwdef.h>

#ifdef __ASSEMBLY__
#define FIXADDR_TOP 0xFFFFFBFFFE000000
#else
#define FIXADDR_TOP 0xFFFFFBFFFE000000UL
#endif
#define FIX_FDT_END 1
#define FIX_FDT 1024
#define FIX_EARLYCON_MEM_BASE 1025
#define FIX_TEXT_POKE0 1026
// The entry trampoline: its data page and three text pages, in ascending
// address order, at the same address in the kernel and trampoline tables.
#define FIX_ENTRY_TRAMP_DATA 1031
#define FIX_ENTRY_TRAMP_TEXT3 1032
#define FIX_ENTRY_TRAMP_TEXT2 1033
#define FIX_ENTRY_TRAMP_TEXT1 1034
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
#define TRAMP_VALIAS (FIXADDR_TOP - (FIX_ENTRY_TRAMP_TEXT1 << PAGE_SHIFT))
#define TRAMP_TEXT_PAGES 3

#ifndef __ASSEMBLY__
#include <kovra/types.h>

static inline unsigned long fix_to_virt(unsigned int idx)
{
    return __fix_to_virt(idx);
}

void early_fixmap_init();
// Makes the entries set so far non-global, for page-table isolation.
void fixmap_make_ng();
void __set_fixmap(unsigned int idx, phys_addr_t phys, u64 prot);
void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot);

static inline void *set_fixmap_offset_io(unsigned int idx, phys_addr_t phys)
{
    __set_fixmap(idx, phys & PAGE_MASK, PROT_DEVICE_nGnRE);
    return reinterpret_cast<void *>(fix_to_virt(idx) + (phys & ~PAGE_MASK));
}
#endif
