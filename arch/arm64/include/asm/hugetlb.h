// Huge-page entries: 64 KiB (16 contiguous pages), 2 MiB blocks, 32 MiB
// (16 contiguous blocks) and 1 GiB blocks.
#pragma once

#include <kovra/mm.h>
#include <asm/pgtable-hwdef.h>

struct mm_struct;
struct vm_area_struct;

#define CONT_PTES 16
#define CONT_PMDS 16
#define CONT_PTE_SIZE (CONT_PTES * PAGE_SIZE)
#define CONT_PMD_SIZE (CONT_PMDS * PMD_SIZE)

int pmd_huge(pte_t pmd);
int pud_huge(pte_t pud);
pte_t arch_make_huge_pte(pte_t entry, unsigned int shift, unsigned long vm_flags);
unsigned long hugetlb_mask_last_page(unsigned long huge_page_size);
bool arch_hugetlb_valid_size(unsigned long size);
bool arch_hugetlb_migration_supported(unsigned long size);

pte_t *huge_pte_alloc(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned long sz);
pte_t *huge_pte_offset(mm_struct *mm, unsigned long addr, unsigned long sz);
pte_t huge_ptep_get(pte_t *ptep);
void set_huge_pte_at(mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte, unsigned long sz);
pte_t huge_ptep_get_and_clear(mm_struct *mm, unsigned long addr, pte_t *ptep);
pte_t huge_ptep_clear_flush(vm_area_struct *vma, unsigned long addr, pte_t *ptep);
void huge_pte_clear(mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long sz);
int huge_ptep_set_access_flags(vm_area_struct *vma, unsigned long addr, pte_t *ptep, pte_t pte, int dirty);
void huge_ptep_set_wrprotect(mm_struct *mm, unsigned long addr, pte_t *ptep);
