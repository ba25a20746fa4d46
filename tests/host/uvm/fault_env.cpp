// Host stand-ins for the architecture's page-table primitives: plain stores,
// and TLB invalidations counted instead of issued.

#include "fault_env.h"

#include <asm/extable.h>
#include <asm/pgtable.h>

unsigned long uvm_tlb_flushes;

void set_table_entry(unsigned long *slot, phys_addr_t table)
{
    WRITE_ONCE(*slot, (table & PTE_ADDR_MASK) | USER_TABLE_DESC);
}

void set_pte_at(mm_struct *, unsigned long, pte_t *ptep, pte_t pte) { WRITE_ONCE(*ptep, pte); }

pte_t ptep_get_and_clear(mm_struct *, unsigned long, pte_t *ptep)
{
    return __atomic_exchange_n(ptep, 0UL, __ATOMIC_RELAXED);
}

int ptep_set_access_flags(vm_area_struct *area, unsigned long addr, pte_t *ptep, pte_t entry, int dirty)
{
    if (*ptep == entry)
        return 0;
    *ptep = entry;
    if (dirty)
        flush_tlb_page(area, addr);
    return 1;
}

void flush_tlb_mm(mm_struct *) { uvm_tlb_flushes++; }
void flush_tlb_page(vm_area_struct *, unsigned long) { uvm_tlb_flushes++; }
void flush_tlb_range(vm_area_struct *, unsigned long, unsigned long) { uvm_tlb_flushes++; }

const exception_table_entry *search_exception_tables(unsigned long) { return nullptr; }
