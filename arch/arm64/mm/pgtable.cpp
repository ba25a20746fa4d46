// User page tables: the top-level table of an address space, entry updates
// that race with nothing but the hardware walker, and TLB invalidation by
// address-space id.

#include <asm/pgtable.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <kovra/mm.h>
#include <kovra/string.h>

namespace {

constexpr u64 USER_ASID_BIT = 1UL << 48;

u64 mm_asid(const mm_struct *mm)
{
    return ASID_MASK(static_cast<u64>(atomic_long_read(&mm->asid_context.id))) & 0xffff;
}

// Executable user pages must not run stale instructions: clean the data
// cache to the point of unification and drop the instruction cache lines.
void sync_icache_page(pte_t pte)
{
    const u64 ctr = read_sysreg(ctr_el0);
    const unsigned long dline = 4UL << ((ctr >> 16) & 0xf), iline = 4UL << (ctr & 0xf);
    const unsigned long start = reinterpret_cast<unsigned long>(__va(pte & PTE_ADDR_MASK));
    const unsigned long end = start + PAGE_SIZE;
    for (unsigned long p = start; p < end; p += dline)
        __asm__ volatile("dc cvau, %0" ::"r"(p) : "memory");
    dsb(ish);
    for (unsigned long p = start; p < end; p += iline)
        __asm__ volatile("ic ivau, %0" ::"r"(p) : "memory");
    dsb(ish);
    isb();
}

} // namespace

void *pgd_alloc(mm_struct *mm)
{
    return reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
}

void pgd_free(mm_struct *mm, void *pgd)
{
    free_page(reinterpret_cast<unsigned long>(pgd));
}

void set_table_entry(unsigned long *slot, phys_addr_t table)
{
    // The zeroed table must be visible to the walker before the entry is.
    dsb(ishst);
    WRITE_ONCE(*slot, (table & PTE_ADDR_MASK) | USER_TABLE_DESC);
}

void set_pte_at(mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
    if (pte_exec_user(pte) && !pte_special(pte))
        sync_icache_page(pte);
    WRITE_ONCE(*ptep, pte);
    publish_pte_change();
}

pte_t ptep_get_and_clear(mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    return __atomic_exchange_n(ptep, 0UL, __ATOMIC_RELAXED);
}

int ptep_set_access_flags(vm_area_struct *area, unsigned long addr, pte_t *ptep, pte_t entry, int dirty)
{
    pte_t old = READ_ONCE(*ptep);
    if (old == entry)
        return 0;
    // Keep read-only only when both the old entry and the new value have it,
    // whatever the hardware changed meanwhile.
    const pte_t kept = (entry & (PTE_RDONLY | PTE_AF | PTE_WRITE | PTE_DIRTY)) ^ PTE_RDONLY;
    pte_t nv;
    do {
        nv = ((old ^ PTE_RDONLY) | kept) ^ PTE_RDONLY;
    } while (!__atomic_compare_exchange_n(ptep, &old, nv, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    if (dirty)
        flush_tlb_page(area, addr);
    return 1;
}

// Under page-table isolation user space runs with the odd ASID of the pair
// (bit 48 of the operand): its entries go too.
void flush_tlb_mm(mm_struct *mm)
{
    const u64 op = mm_asid(mm) << 48;
    dsb(ishst);
    __asm__ volatile("tlbi aside1is, %0" ::"r"(op) : "memory");
    if (arm64_kernel_unmapped_at_el0())
        __asm__ volatile("tlbi aside1is, %0" ::"r"(op | USER_ASID_BIT) : "memory");
    dsb(ish);
}

void flush_tlb_page(vm_area_struct *area, unsigned long addr)
{
    const u64 op = ((addr >> 12) & ((1UL << 44) - 1)) | (mm_asid(area->vm_owner) << 48);
    dsb(ishst);
    __asm__ volatile("tlbi vale1is, %0" ::"r"(op) : "memory");
    if (arm64_kernel_unmapped_at_el0())
        __asm__ volatile("tlbi vale1is, %0" ::"r"(op | USER_ASID_BIT) : "memory");
    dsb(ish);
}

void flush_tlb_range(vm_area_struct *area, unsigned long start, unsigned long end)
{
    // Past 512 pages one invalidation of the whole id is cheaper.
    if (end - start >= 512 * PAGE_SIZE) {
        flush_tlb_mm(area->vm_owner);
        return;
    }
    const u64 asid = mm_asid(area->vm_owner) << 48;
    const bool user_too = arm64_kernel_unmapped_at_el0();
    dsb(ishst);
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
        const u64 op = ((a >> 12) & ((1UL << 44) - 1)) | asid;
        __asm__ volatile("tlbi vae1is, %0" ::"r"(op) : "memory");
        if (user_too)
            __asm__ volatile("tlbi vae1is, %0" ::"r"(op | USER_ASID_BIT) : "memory");
    }
    dsb(ish);
}
