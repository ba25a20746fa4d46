// User page tables: entry bits beyond the hardware ones, the protections of
// user areas, walking helpers and TLB maintenance by address-space id.
#pragma once

#include <asm/pgtable-hwdef.h>
#include <kovra/compiler.h>
#include <kovra/mm.h>
#include <asm/sysreg.h>

// Software bits: the hardware dirty modifier doubles as "writable"; dirty,
// special and no-access live in bits the walker ignores.
#define PTE_WRITE PTE_DBM
#define PTE_DIRTY (1UL << 55)
#define PTE_SPECIAL (1UL << 56)
#define PTE_PROT_NONE (1UL << 58)
#define PTE_SWP_MASK (PTE_VALID | PTE_PROT_NONE)

// Every user page: normal memory, inner shareable, accessed, not global, and
// never executable by the kernel.
#define PROT_USER_DEFAULT (PTE_TYPE_PAGE | PTE_AF | PTE_SHARED | PTE_ATTRINDX(MT_NORMAL) | PTE_NG | PTE_PXN)

#define PAGE_NONE ((PROT_USER_DEFAULT & ~PTE_VALID) | PTE_PROT_NONE | PTE_RDONLY | PTE_UXN)
#define PAGE_SHARED (PROT_USER_DEFAULT | PTE_USER | PTE_UXN | PTE_WRITE)
#define PAGE_SHARED_EXEC (PROT_USER_DEFAULT | PTE_USER | PTE_WRITE)
#define PAGE_READONLY (PROT_USER_DEFAULT | PTE_USER | PTE_RDONLY | PTE_UXN)
#define PAGE_READONLY_EXEC (PROT_USER_DEFAULT | PTE_USER | PTE_RDONLY)
#define PAGE_EXECONLY (PROT_USER_DEFAULT | PTE_RDONLY)

// User tables: valid table descriptors; the kernel may never execute from
// anything below them.
#define USER_TABLE_DESC (PTE_VALID | PTE_TABLE_BIT | (1UL << 59))

static inline unsigned pgd_index(unsigned long a) { return (a >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1); }
static inline unsigned pud_index(unsigned long a) { return (a >> PUD_SHIFT) & (PTRS_PER_TABLE - 1); }
static inline unsigned pmd_index(unsigned long a) { return (a >> PMD_SHIFT) & (PTRS_PER_TABLE - 1); }
static inline unsigned pte_index(unsigned long a) { return (a >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1); }

static inline bool pgd_none(pgd_t e) { return !e; }
static inline bool pud_none(pud_t e) { return !e; }
static inline bool pmd_none(pmd_t e) { return !e; }
static inline bool pte_none(pte_t e) { return !e; }
// A table level entry that points at a next-level table (not a block).
static inline bool table_present(unsigned long e) { return (e & 3) == 3; }

static inline unsigned long *entry_table(unsigned long e)
{
    return static_cast<unsigned long *>(__va(e & PTE_ADDR_MASK));
}
static inline pgd_t *pgd_offset(mm_struct *mm, unsigned long a)
{
    return static_cast<pgd_t *>(mm->page_table_root) + pgd_index(a);
}
static inline pud_t *pud_offset(pgd_t *pgd, unsigned long a) { return entry_table(READ_ONCE(*pgd)) + pud_index(a); }
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long a) { return entry_table(READ_ONCE(*pud)) + pmd_index(a); }
static inline pte_t *pte_offset(pmd_t *pmd, unsigned long a) { return entry_table(READ_ONCE(*pmd)) + pte_index(a); }

// A changed entry is visible to the table walker, and to this CPU's later
// instructions, before the caller relies on it.
static inline void publish_pte_change()
{
#ifdef KOVRA_HOST
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
    dsb(ishst);
    isb();
#endif
}

// The middle-level entry covering a, when the tables above it and the leaf
// table below it exist; none otherwise. Nothing is allocated.
static inline pmd_t *pmd_lookup(mm_struct *mm, unsigned long a)
{
    pgd_t *pgd = pgd_offset(mm, a);
    if (!table_present(READ_ONCE(*pgd)))
        return nullptr;
    pud_t *pud = pud_offset(pgd, a);
    if (!table_present(READ_ONCE(*pud)))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, a);
    return table_present(READ_ONCE(*pmd)) ? pmd : nullptr;
}

static inline bool pte_valid(pte_t p) { return p & PTE_VALID; }
static inline bool pte_present(pte_t p) { return p & (PTE_VALID | PTE_PROT_NONE); }
static inline bool pte_write(pte_t p) { return p & PTE_WRITE; }
static inline bool pte_special(pte_t p) { return p & PTE_SPECIAL; }
static inline bool pte_young(pte_t p) { return p & PTE_AF; }
static inline bool pte_exec_user(pte_t p) { return pte_valid(p) && !(p & PTE_UXN); }
static inline bool pte_dirty(pte_t p) { return (p & PTE_DIRTY) || ((p & PTE_WRITE) && !(p & PTE_RDONLY)); }
static inline unsigned long pte_pfn(pte_t p) { return (p & PTE_ADDR_MASK) >> PAGE_SHIFT; }

// Writable-but-clean entries stay read-only in hardware, so the first
// store faults and marks them dirty.
static inline pte_t pte_mkwrite(pte_t p)
{
    p |= PTE_WRITE;
    if (p & PTE_DIRTY)
        p &= ~PTE_RDONLY;
    return p;
}
static inline pte_t pte_wrprotect(pte_t p)
{
    if (pte_dirty(p))
        p |= PTE_DIRTY;
    return (p & ~PTE_WRITE) | PTE_RDONLY;
}
static inline pte_t pte_mkdirty(pte_t p)
{
    p |= PTE_DIRTY;
    if (p & PTE_WRITE)
        p &= ~PTE_RDONLY;
    return p;
}
static inline pte_t pte_mkyoung(pte_t p) { return p | PTE_AF; }
static inline pte_t pte_mkspecial(pte_t p) { return p | PTE_SPECIAL; }
static inline pte_t pfn_pte(unsigned long pfn, u64 prot) { return (pfn << PAGE_SHIFT) | prot; }
static inline pte_t mk_pte(struct page *pg, u64 prot) { return pfn_pte(page_to_pfn(pg), prot); }

// Installing and clearing entries of user tables (arch/arm64/mm/pgtable.cpp).
void set_pte_at(mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
void set_table_entry(unsigned long *slot, phys_addr_t table);
int ptep_set_access_flags(vm_area_struct *area, unsigned long addr, pte_t *ptep, pte_t entry, int dirty);
pte_t ptep_get_and_clear(mm_struct *mm, unsigned long addr, pte_t *ptep);

// TLB maintenance for user mappings, by the address space's id.
void flush_tlb_mm(mm_struct *mm);
void flush_tlb_page(vm_area_struct *area, unsigned long addr);
void flush_tlb_range(vm_area_struct *area, unsigned long start, unsigned long end);
void local_flush_tlb_all();

// Address-space switching and ids (arch/arm64/mm/context.cpp).
void check_and_switch_context(mm_struct *mm);
void cpu_switch_mm(pgd_t *pgd, mm_struct *mm);
extern "C" void cpu_do_switch_mm(phys_addr_t pgd_phys, mm_struct *mm);
unsigned long arm64_mm_context_get(mm_struct *mm);
void arm64_mm_context_put(mm_struct *mm);
void verify_cpu_asid_bits();
extern "C" int asids_init();
extern "C" int asids_update_limit();
void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *tsk);
extern unsigned int asid_width;
#define ASID_MASK(id) ((id) & ((1UL << asid_width) - 1))
