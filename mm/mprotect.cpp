// Changing the access permissions of mappings (mprotect) and syncing them
// to their files (msync).
//
// mprotect rewrites the flags of the areas in the range, splitting or
// merging them, and then every present entry of the range; the entries are
// taken out and stored again under the table lock so that neither the
// hardware walker nor a racing fault sees a half-changed entry.

#include <abi/mman.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/rmap.h>
#include <kovra/sched.h>
#include <kovra/syscalls.h>

namespace {

constexpr unsigned long READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long PROT_ACCEPTED = PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM;

constexpr unsigned long PAGE_ALIGN(unsigned long x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }

// The entry bits a protection change may rewrite; the frame, the software
// state and the access flag stay.
constexpr pte_t PTE_PROT_CHANGE_MASK =
    PTE_USER | PTE_PXN | PTE_UXN | PTE_RDONLY | PTE_PROT_NONE | PTE_VALID | PTE_WRITE | PTE_ATTRINDX(7);

pte_t pte_modify(pte_t pte, u64 newprot)
{
    // Dirt the hardware recorded must survive the entry turning read-only.
    if ((pte & PTE_WRITE) && !(pte & PTE_RDONLY))
        pte |= PTE_DIRTY;
    return (pte & ~PTE_PROT_CHANGE_MASK) | (newprot & PTE_PROT_CHANGE_MASK);
}

// A dirty entry may become writable at once when no copy-on-write is owed.
bool can_change_pte_writable(vm_area_struct *area, unsigned long addr, pte_t pte)
{
    if (!pte_dirty(pte))
        return false;
    if (area->vm_flags & VM_SHARED)
        return true;
    struct page *pg = vm_normal_page(area, addr, pte);
    return pg && PageAnon(pg) && PageAnonExclusive(pg);
}

unsigned long change_pte_range(vm_area_struct *area, pmd_t *pmd, unsigned long addr, unsigned long end,
                               u64 newprot, unsigned long cp_flags)
{
    mm_struct *mm = area->vm_owner;
    unsigned long pages = 0;
    spin_guard g(&mm->page_table_lock);
    for (; addr < end; addr += PAGE_SIZE) {
        pte_t *ptep = pte_offset(pmd, addr);
        if (!pte_present(READ_ONCE(*ptep)))
            continue; // empty: no swap or migration entries exist yet
        const pte_t old = ptep_get_and_clear(mm, addr, ptep);
        pte_t ptent = pte_modify(old, newprot);
        if (cp_flags & MM_CP_UFFD_WP)
            ptent = pte_wrprotect(ptent);
        else if ((cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && !pte_write(ptent) &&
                 can_change_pte_writable(area, addr, ptent))
            ptent = pte_mkwrite(ptent);
        set_pte_at(mm, addr, ptep, ptent);
        pages++;
    }
    return pages;
}

unsigned long next_level_boundary(unsigned long addr, unsigned long end, unsigned shift)
{
    const unsigned long b = (addr + (1UL << shift)) & ~((1UL << shift) - 1);
    return b - 1 < end - 1 ? b : end;
}

} // namespace

unsigned long change_protection(vm_area_struct *area, unsigned long start, unsigned long end, u64 newprot,
                                unsigned long cp_flags)
{
    BUG_ON((cp_flags & (MM_CP_UFFD_WP | MM_CP_UFFD_WP_RESOLVE)) == (MM_CP_UFFD_WP | MM_CP_UFFD_WP_RESOLVE));
    BUG_ON(start >= end);
    // Huge pages would go to the huge-page code, which is not built.
    if (area->vm_flags & VM_HUGETLB)
        return 0;
    mm_struct *mm = area->vm_owner;
    unsigned long pages = 0;
    for (unsigned long a = start; a < end;) {
        const unsigned long pgd_next = next_level_boundary(a, end, PGDIR_SHIFT);
        pgd_t *pgd = pgd_offset(mm, a);
        if (!table_present(READ_ONCE(*pgd))) {
            a = pgd_next;
            continue;
        }
        for (; a < pgd_next;) {
            const unsigned long pud_next = next_level_boundary(a, pgd_next, PUD_SHIFT);
            pud_t *pud = pud_offset(pgd, a);
            if (!table_present(READ_ONCE(*pud))) {
                a = pud_next;
                continue;
            }
            for (; a < pud_next;) {
                const unsigned long pmd_next = next_level_boundary(a, pud_next, PMD_SHIFT);
                pmd_t *pmd = pmd_offset(pud, a);
                if (table_present(READ_ONCE(*pmd)))
                    pages += change_pte_range(area, pmd, a, pmd_next, newprot, cp_flags);
                a = pmd_next;
            }
        }
    }
    if (pages)
        flush_tlb_range(area, start, end);
    return pages;
}

int mprotect_fixup(vm_area_struct *area, vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags)
{
    mm_struct *mm = area->vm_owner;
    const unsigned long oldflags = area->vm_flags;
    const long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);

    if (newflags == oldflags) {
        *pprev = area;
        return 0;
    }
    // Private memory turning writable is charged once; the charge stays
    // with the area until it is unmapped.
    long charged = 0;
    if (newflags & VM_WRITE) {
        const unsigned long pages = static_cast<unsigned long>(nrpages);
        if (!may_expand_vm(mm, newflags, pages) && may_expand_vm(mm, oldflags, pages))
            return -ENOMEM;
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
            if (security_vm_enough_memory_mm(mm, nrpages))
                return -ENOMEM;
            charged = nrpages;
            newflags |= VM_ACCOUNT;
        }
    }

    const int err = vma_merge_or_split(mm, *pprev, &area, start, end, newflags);
    if (err) {
        vm_unacct_memory(charged);
        return err;
    }
    *pprev = area;

    area->vm_flags = newflags;
    // Shared areas would need write notification from their file; without
    // file mappings only private writable ones may skip the write fault.
    const bool try_writable = !(newflags & VM_SHARED) && (newflags & VM_WRITE);
    vma_set_page_prot(area);
    change_protection(area, start, end, area->vm_prot, try_writable ? MM_CP_TRY_CHANGE_WRITABLE : 0);

    vm_stat_account(mm, oldflags, -nrpages);
    vm_stat_account(mm, newflags, nrpages);
    return 0;
}

namespace {

// Applies the request to the areas of [start, end) one after another; the
// areas changed before a failure keep their new protection.
int mprotect_areas(mm_struct *mm, unsigned long start, unsigned long end, unsigned long prot)
    KOVRA_REQUIRES(mm->mmap_lock)
{
    const bool grows_down = prot & PROT_GROWSDOWN;
    const bool rier = (current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);
    prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
    const unsigned long reqprot = prot;

    vm_area_struct *area = find_vma(mm, start);
    if (!area)
        return -ENOMEM;
    if (grows_down) {
        if (area->vm_start >= end)
            return -ENOMEM;
        start = area->vm_start;
        if (!(area->vm_flags & VM_GROWSDOWN))
            return -EINVAL;
    } else if (area->vm_start > start) {
        return -ENOMEM;
    }
    vm_area_struct *prev;
    if (start > area->vm_start)
        prev = area;
    else
        find_vma_prev(mm, start, &prev);

    for (unsigned long nstart = start;;) {
        if (rier && (area->vm_flags & VM_MAYEXEC))
            prot |= PROT_EXEC;
        const unsigned long newflags =
            ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0) |
            ((prot & PROT_EXEC) ? VM_EXEC : 0) | (area->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC | VM_ARCH_1));
        // The may-flags sit four bits above the flags they allow.
        if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC))
            return -EACCES;
        const unsigned long tmp = area->vm_end < end ? area->vm_end : end;
        if (area->vm_callbacks && area->vm_callbacks->mprotect) {
            const int err = area->vm_callbacks->mprotect(area, nstart, tmp, newflags);
            if (err)
                return err;
        }
        const int err = mprotect_fixup(area, &prev, nstart, tmp, newflags);
        if (err)
            return err;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            return 0;
        area = find_vma(mm, prev->vm_end);
        if (!area || area->vm_start != nstart)
            return -ENOMEM;
        prot = reqprot;
    }
}

} // namespace

int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int)
{
    start = untagged_addr(start);
    if ((prot & (PROT_GROWSDOWN | PROT_GROWSUP)) == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    const unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    // Growing upwards never exists here; branch-target protection needs a
    // CPU feature the kernel does not enable.
    if (prot & ~(PROT_ACCEPTED | PROT_GROWSDOWN))
        return -EINVAL;

    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    const int err = mprotect_areas(mm, start, end, prot);
    mmap_write_unlock(mm);
    return err;
}

long __arm64_sys_mprotect(const pt_regs *regs)
{
    return do_mprotect_pkey(SC_ARG(regs, 0), SC_ARG(regs, 1), SC_ARG(regs, 2), -1);
}

// ---- msync ----

namespace {

int msync_areas(mm_struct *mm, unsigned long start, unsigned long end, unsigned long flags)
    KOVRA_TSA(requires_shared_capability(mm->mmap_lock))
{
    int unmapped_error = 0;
    vm_area_struct *area = find_vma(mm, start);
    for (;;) {
        if (!area)
            return -ENOMEM;
        if (start < area->vm_start) {
            if (flags == MS_ASYNC)
                return -ENOMEM;
            start = area->vm_start;
            if (start >= end)
                return -ENOMEM;
            unmapped_error = -ENOMEM;
        }
        if ((flags & MS_INVALIDATE) && (area->vm_flags & VM_LOCKED))
            return -EBUSY;
        // Shared file mappings would be written back here; no file can be
        // mapped yet, so there is never anything to write.
        start = area->vm_end;
        if (start >= end)
            return unmapped_error;
        area = find_vma(mm, area->vm_end);
    }
}

} // namespace

long __arm64_sys_msync(const pt_regs *regs)
{
    unsigned long start = untagged_addr(SC_ARG(regs, 0));
    size_t len = SC_ARG(regs, 1);
    const unsigned long flags = SC_ARG(regs, 2);
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    len = PAGE_ALIGN(len);
    const unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;
    mm_struct *mm = current->mm;
    mmap_read_lock(mm);
    const int err = msync_areas(mm, start, end, flags);
    mmap_read_unlock(mm);
    return err;
}
