#include "mm_tables.h"

#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <asm/pgtable-hwdef.h>

#include "physmem_host.h"

#include <cstring>

// The test kernel's address space.
mm_struct init_mm;
u64 swapper_pg_dir[PTRS_PER_TABLE];

namespace {
constexpr phys_addr_t PHYS_BASE = 0x40000000;
constexpr size_t PHYS_SIZE = 8UL << 20;
unsigned long next_free;
} // namespace

host_tables::host_tables()
{
    kovra_physmem_setup(PHYS_BASE, PHYS_SIZE);
    next_free = 0;
    pgd = alloc_table();
}

host_tables::~host_tables()
{
    kovra_physmem_release();
}

u64 *host_tables::alloc_table()
{
    auto *t = static_cast<u64 *>(phys_to_virt(PHYS_BASE + PHYS_SIZE / 2 + next_free));
    next_free += PAGE_SIZE;
    memset(t, 0, PAGE_SIZE);
    return t;
}

u64 *host_tables::next(u64 *entry)
{
    if (!*entry)
        *entry = virt_to_phys(alloc_table()) | TABLE_DESC_FLAGS;
    return static_cast<u64 *>(phys_to_virt(*entry & PTE_ADDR_MASK));
}

u64 *host_tables::pte(unsigned long va)
{
    u64 *pud = next(&pgd[(va >> PGDIR_SHIFT) & 511]);
    u64 *pmd = next(&pud[(va >> PUD_SHIFT) & 511]);
    u64 *pt = next(&pmd[(va >> PMD_SHIFT) & 511]);
    return &pt[(va >> PAGE_SHIFT) & 511];
}

void host_tables::map_page(unsigned long va, phys_addr_t pa, u64 prot)
{
    *pte(va) = (pa & PTE_ADDR_MASK) | prot;
}

void host_tables::map_block(unsigned long va, phys_addr_t pa, u64 prot, int level)
{
    u64 *pud = next(&pgd[(va >> PGDIR_SHIFT) & 511]);
    u64 *e = &pud[(va >> PUD_SHIFT) & 511];
    if (level == 2)
        e = &next(e)[(va >> PMD_SHIFT) & 511];
    *e = (pa & PTE_ADDR_MASK) | (prot & ~PTE_TABLE_BIT) | PTE_VALID;
}
