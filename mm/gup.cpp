// Faulting user ranges in on behalf of the kernel, without touching their
// contents, and taking references on the pages behind user addresses.

#include <asm/pgtable.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/sched.h>
#include <kovra/uaccess.h>
#include <kovra/uio.h>

namespace {

// Resolves one fault as if the user had made the access; the caller holds
// the mmap lock for reading.
int fixup_user_fault(mm_struct *mm, unsigned long address, unsigned int fault_flags)
{
    vm_area_struct *area = vma_lookup(mm, address);
    if (!area)
        return -EFAULT;
    const unsigned long needed = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
    if (!(area->vm_flags & needed))
        return -EFAULT;
    const vm_fault_t ret = handle_mm_fault(area, address, fault_flags, nullptr);
    if (ret & VM_FAULT_OOM)
        return -ENOMEM;
    if (ret & VM_FAULT_ERROR)
        return -EFAULT;
    return 0;
}

} // namespace

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
    const unsigned long start = reinterpret_cast<unsigned long>(uaddr);
    if (!size)
        return 0;
    if (start >= TASK_SIZE_MAX || size > TASK_SIZE_MAX - start)
        return size;
    mm_struct *mm = current->mm;
    const unsigned long end = start + size;
    unsigned long cur = start;
    mmap_read_lock(mm);
    while (cur < end) {
        if (fixup_user_fault(mm, cur, FAULT_FLAG_WRITE))
            break;
        cur = (cur + PAGE_SIZE) & PAGE_MASK;
    }
    mmap_read_unlock(mm);
    return cur >= end ? 0 : size - (cur - start);
}

// ---- Getting user pages ----

namespace {

constexpr unsigned int FOLL_ACCEPTED = FOLL_WRITE | FOLL_NOFAULT;

// The area may be accessed the way the caller asks.
bool check_vma_flags(const vm_area_struct *area, unsigned int gup_flags)
{
    if (area->vm_flags & (VM_IO | VM_PFNMAP))
        return false;
    return area->vm_flags & ((gup_flags & FOLL_WRITE) ? VM_WRITE : VM_READ);
}

// The page mapped at addr with a reference taken, or none when the entry
// is missing or, for a write, not writable yet (the fault path breaks
// copy-on-write first).
struct page *follow_page(vm_area_struct *area, unsigned long addr, unsigned int gup_flags)
{
    mm_struct *mm = area->vm_owner;
    pmd_t *pmd = pmd_lookup(mm, addr);
    if (!pmd)
        return nullptr;
    spin_guard g(&mm->page_table_lock);
    const pte_t pte = READ_ONCE(*pte_offset(pmd, addr));
    if (!pte_valid(pte) || ((gup_flags & FOLL_WRITE) && !pte_write(pte)))
        return nullptr;
    struct page *pg = vm_normal_page(area, addr, pte);
    // Reads of untouched memory see the zero page itself.
    if (!pg && !(gup_flags & FOLL_WRITE) && pte_special(pte) && pfn_valid(pte_pfn(pte)))
        pg = pfn_to_page(pte_pfn(pte));
    if (pg)
        get_page(pg);
    return pg;
}

} // namespace

// Every page is looked up (and faulted in) under the mmap lock: page-table
// pages are freed without waiting for walkers that only disabled
// interrupts, so there is no lockless walk.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    if (WARN_ON_ONCE(gup_flags & ~FOLL_ACCEPTED))
        return -EINVAL;
    start = untagged_addr(start) & PAGE_MASK;
    if (nr_pages <= 0)
        return 0;
    const unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
    if (start + len < start)
        return 0;
    if (start + len > TASK_SIZE_MAX)
        return -EFAULT;

    mm_struct *mm = current->mm;
    int got = 0, err = 0;
    mmap_read_lock(mm);
    for (; got < nr_pages; got++) {
        const unsigned long addr = start + (static_cast<unsigned long>(got) << PAGE_SHIFT);
        vm_area_struct *area = vma_lookup(mm, addr);
        if (!area || !check_vma_flags(area, gup_flags)) {
            err = -EFAULT;
            break;
        }
        struct page *pg = follow_page(area, addr, gup_flags);
        if (!pg && !(gup_flags & FOLL_NOFAULT)) {
            const vm_fault_t ret =
                handle_mm_fault(area, addr, (gup_flags & FOLL_WRITE) ? FAULT_FLAG_WRITE : 0, nullptr);
            if (ret & VM_FAULT_ERROR) {
                err = (ret & VM_FAULT_OOM) ? -ENOMEM : -EFAULT;
                break;
            }
            pg = follow_page(area, addr, gup_flags);
        }
        if (!pg) {
            err = -EFAULT;
            break;
        }
        pages[got] = pg;
    }
    mmap_read_unlock(mm);
    return got ? got : err;
}
