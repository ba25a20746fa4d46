// Huge-page entries of user tables. The contiguous sizes are groups of 16
// entries the hardware may cache as one: a group is only ever changed by
// clearing all of it, invalidating its range, then writing it anew.

#include <kovra/bug.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <asm/hugetlb.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>

namespace {

bool present(pte_t pte) { return pte & (PTE_VALID | PTE_PROT_NONE); }
bool cont(pte_t pte) { return pte & PTE_CONT; }
bool young(pte_t pte) { return pte & PTE_AF; }
bool dirty(pte_t pte) { return pte_dirty(pte); }

// Entries of a group and the address step between them.
int find_num_contig(mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long *pgsize)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    pud_t *pud = pud_offset(pgd, addr);
    pmd_t *pmd = pmd_offset(pud, addr);
    if (static_cast<pte_t *>(pmd) == ptep) {
        *pgsize = PMD_SIZE;
        return CONT_PMDS;
    }
    *pgsize = PAGE_SIZE;
    return CONT_PTES;
}

int num_contig_ptes(unsigned long size, unsigned long *pgsize)
{
    switch (size) {
    case PUD_SIZE:
        *pgsize = PUD_SIZE;
        return 1;
    case PMD_SIZE:
        *pgsize = PMD_SIZE;
        return 1;
    case CONT_PMD_SIZE:
        *pgsize = PMD_SIZE;
        return CONT_PMDS;
    case CONT_PTE_SIZE:
        *pgsize = PAGE_SIZE;
        return CONT_PTES;
    default:
        *pgsize = 0;
        return 0;
    }
}

// Clears every entry of the group, keeping dirty and young of any of them.
pte_t get_clear_contig(pte_t *ptep, int ncontig)
{
    pte_t orig = __atomic_exchange_n(ptep, 0, __ATOMIC_RELAXED);
    for (int i = 1; i < ncontig; i++) {
        const pte_t e = __atomic_exchange_n(ptep + i, 0, __ATOMIC_RELAXED);
        if (dirty(e))
            orig = pte_mkdirty(orig);
        if (young(e))
            orig = pte_mkyoung(orig);
    }
    return orig;
}

void flush_range(mm_struct *mm, unsigned long addr, unsigned long size)
{
    vm_area_struct vma{};
    vma.vm_owner = mm;
    flush_tlb_range(&vma, addr, addr + size);
}

pte_t get_clear_contig_flush(mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long pgsize, int ncontig)
{
    const pte_t orig = get_clear_contig(ptep, ncontig);
    flush_range(mm, addr, pgsize * ncontig);
    return orig;
}

// Break-before-make: the old entries go and their TLB entries with them.
void clear_flush(mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long pgsize, int ncontig)
{
    for (int i = 0; i < ncontig; i++)
        WRITE_ONCE(ptep[i], 0);
    flush_range(mm, addr, pgsize * ncontig);
}

void write_group(pte_t *ptep, pte_t first, unsigned long pgsize, int ncontig)
{
    const pte_t attrs = first & ~PTE_ADDR_MASK;
    pte_t pa = first & PTE_ADDR_MASK;
    for (int i = 0; i < ncontig; i++, pa += pgsize)
        WRITE_ONCE(ptep[i], pa | attrs);
    publish_pte_change();
}

} // namespace

int pmd_huge(pte_t pmd)
{
    return pmd && !(pmd & PTE_TABLE_BIT);
}

int pud_huge(pte_t pud)
{
    return pud && !(pud & PTE_TABLE_BIT);
}

pte_t arch_make_huge_pte(pte_t entry, unsigned int shift, unsigned long)
{
    switch (1UL << shift) {
    case CONT_PTE_SIZE:
        return entry | PTE_TYPE_PAGE | PTE_CONT;
    case CONT_PMD_SIZE:
        return (entry & ~PTE_TABLE_BIT) | PTE_CONT;
    case PUD_SIZE:
    case PMD_SIZE:
        return entry & ~PTE_TABLE_BIT;
    default:
        WARN(1, "%s: unrecognized huge page size 0x%lx\n", __func__, 1UL << shift);
        return entry & ~PTE_TABLE_BIT;
    }
}

unsigned long hugetlb_mask_last_page(unsigned long huge_page_size)
{
    switch (huge_page_size) {
    case PUD_SIZE:
        return (1UL << PGDIR_SHIFT) - PUD_SIZE;
    case CONT_PMD_SIZE:
        return PUD_SIZE - CONT_PMD_SIZE;
    case PMD_SIZE:
        return PUD_SIZE - PMD_SIZE;
    case CONT_PTE_SIZE:
        return PMD_SIZE - CONT_PTE_SIZE;
    default:
        return 0;
    }
}

bool arch_hugetlb_valid_size(unsigned long size)
{
    unsigned long pgsize;
    return num_contig_ptes(size, &pgsize) != 0;
}

bool arch_hugetlb_migration_supported(unsigned long size)
{
    if (arch_hugetlb_valid_size(size))
        return true;
    WARN(1, "%s: unrecognized huge page size 0x%lx\n", __func__, size);
    return false;
}

pte_t *huge_pte_alloc(mm_struct *mm, vm_area_struct *, unsigned long addr, unsigned long sz)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(READ_ONCE(*pgd)) && __pud_alloc(mm, pgd, addr))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (sz == PUD_SIZE)
        return pud;
    if (pud_none(READ_ONCE(*pud)) && __pmd_alloc(mm, pud, addr))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, addr);
    if (sz == CONT_PTE_SIZE) {
        WARN_ON(addr & (sz - 1));
        if (pmd_none(READ_ONCE(*pmd)) && __pte_alloc(mm, pmd))
            return nullptr;
        return pte_offset(pmd, addr);
    }
    if (sz == PMD_SIZE || sz == CONT_PMD_SIZE) {
        WARN_ON(sz == CONT_PMD_SIZE && (addr & (sz - 1)));
        return pmd;
    }
    return nullptr;
}

pte_t *huge_pte_offset(mm_struct *mm, unsigned long addr, unsigned long sz)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(READ_ONCE(*pgd)))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    const pte_t pudv = READ_ONCE(*pud);
    if (sz != PUD_SIZE && pud_none(pudv))
        return nullptr;
    // A swap entry or a block: the entry itself.
    if (pud_huge(pudv) || !present(pudv))
        return pud;
    if (sz == CONT_PMD_SIZE)
        addr &= ~(CONT_PMD_SIZE - 1);
    pmd_t *pmd = pmd_offset(pud, addr);
    const pte_t pmdv = READ_ONCE(*pmd);
    if (!(sz == PMD_SIZE || sz == CONT_PMD_SIZE) && pmd_none(pmdv))
        return nullptr;
    if (pmd_huge(pmdv) || !present(pmdv))
        return pmd;
    if (sz == CONT_PTE_SIZE)
        return pte_offset(pmd, addr & ~(CONT_PTE_SIZE - 1));
    return nullptr;
}

pte_t huge_ptep_get(pte_t *ptep)
{
    pte_t orig = READ_ONCE(*ptep);
    if (!present(orig) || !cont(orig))
        return orig;
    // Pointer to the level-3 or level-2 group: 16 either way.
    for (int i = 0; i < CONT_PTES; i++) {
        const pte_t e = READ_ONCE(ptep[i]);
        if (dirty(e))
            orig = pte_mkdirty(orig);
        if (young(e))
            orig = pte_mkyoung(orig);
    }
    return orig;
}

void set_huge_pte_at(mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte, unsigned long sz)
{
    unsigned long pgsize;
    if (!present(pte)) {
        // Swap and migration entries stand in every entry of the size.
        const int n = num_contig_ptes(sz, &pgsize);
        for (int i = 0; i < n; i++)
            WRITE_ONCE(ptep[i], pte);
        return;
    }
    if (!cont(pte)) {
        WRITE_ONCE(*ptep, pte);
        publish_pte_change();
        return;
    }
    const int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
    clear_flush(mm, addr, ptep, pgsize, ncontig);
    write_group(ptep, pte, pgsize, ncontig);
}

void huge_pte_clear(mm_struct *, unsigned long, pte_t *ptep, unsigned long sz)
{
    unsigned long pgsize;
    const int n = num_contig_ptes(sz, &pgsize);
    for (int i = 0; i < n; i++)
        WRITE_ONCE(ptep[i], 0);
}

pte_t huge_ptep_get_and_clear(mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    const pte_t orig = READ_ONCE(*ptep);
    if (!cont(orig))
        return __atomic_exchange_n(ptep, 0, __ATOMIC_RELAXED);
    unsigned long pgsize;
    return get_clear_contig(ptep, find_num_contig(mm, addr, ptep, &pgsize));
}

pte_t huge_ptep_clear_flush(vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
    mm_struct *mm = vma->vm_owner;
    unsigned long pgsize;
    if (!cont(READ_ONCE(*ptep))) {
        // Invalidating one address drops a block's TLB entry too.
        const pte_t orig = __atomic_exchange_n(ptep, 0, __ATOMIC_RELAXED);
        flush_tlb_range(vma, addr, addr + PAGE_SIZE);
        return orig;
    }
    const int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
    return get_clear_contig_flush(mm, addr, ptep, pgsize, ncontig);
}

namespace {

// Whether writing pte over the group would change anything the hardware
// or the fault path looks at.
bool __cont_access_flags_changed(pte_t *ptep, pte_t pte, int ncontig)
{
    if (pte_write(pte) != pte_write(huge_ptep_get(ptep)))
        return true;
    for (int i = 0; i < ncontig; i++) {
        const pte_t e = READ_ONCE(ptep[i]);
        if (dirty(pte) != dirty(e) || young(pte) != young(e))
            return true;
    }
    return false;
}

} // namespace

int huge_ptep_set_access_flags(vm_area_struct *vma, unsigned long addr, pte_t *ptep, pte_t pte, int dirty_flag)
{
    if (!cont(pte))
        return ptep_set_access_flags(vma, addr, ptep, pte, dirty_flag);
    unsigned long pgsize;
    const int ncontig = find_num_contig(vma->vm_owner, addr, ptep, &pgsize);
    if (!__cont_access_flags_changed(ptep, pte, ncontig))
        return 0;
    const pte_t orig = get_clear_contig_flush(vma->vm_owner, addr, ptep, pgsize, ncontig);
    if (dirty(orig))
        pte = pte_mkdirty(pte);
    if (young(orig))
        pte = pte_mkyoung(pte);
    write_group(ptep, pte, pgsize, ncontig);
    return 1;
}

void huge_ptep_set_wrprotect(mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    if (!cont(READ_ONCE(*ptep))) {
        pte_t old = READ_ONCE(*ptep);
        while (!__atomic_compare_exchange_n(ptep, &old, pte_wrprotect(old), false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
        }
        return;
    }
    unsigned long pgsize;
    const int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
    // pte_wrprotect turns a hardware-dirty state into the software bit.
    const pte_t pte = pte_wrprotect(get_clear_contig_flush(mm, addr, ptep, pgsize, ncontig));
    write_group(ptep, pte, pgsize, ncontig);
}
