// Resizing and moving mappings (mremap).
//
// A mapping grows in place when the space after it is free; otherwise it
// moves: a new area is made at the new address and the page-table entries
// are carried over, so the pages themselves never move or get copied.

#include <abi/mman.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/syscalls.h>
#include <kovra/uaccess.h>

namespace {

constexpr unsigned long PAGE_ALIGN(unsigned long x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }

unsigned long err_addr(long err) { return static_cast<unsigned long>(err); }

pmd_t *get_old_pmd(mm_struct *mm, unsigned long addr) { return pmd_lookup(mm, addr); }

pmd_t *alloc_new_pmd(mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(READ_ONCE(*pgd)) && __pud_alloc(mm, pgd, addr))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (pud_none(READ_ONCE(*pud)) && __pmd_alloc(mm, pud, addr))
        return nullptr;
    return pmd_offset(pud, addr);
}

// Carries the entries of one last-level table over; a stale translation
// of the old range must be gone before anyone can fault on it again.
void move_ptes(vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
               vm_area_struct *new_vma, pmd_t *new_pmd, unsigned long new_addr)
{
    mm_struct *mm = vma->vm_owner;
    bool flush = false;
    const unsigned long start = old_addr;
    spin_guard g(&mm->page_table_lock);
    for (; old_addr < old_end; old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
        pte_t *old_pte = pte_offset(old_pmd, old_addr);
        if (pte_none(READ_ONCE(*old_pte)))
            continue;
        const pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        flush |= pte_present(pte);
        set_pte_at(mm, new_addr, pte_offset(new_pmd, new_addr), pte);
    }
    if (flush)
        flush_tlb_range(vma, start, old_end);
}

} // namespace

unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool)
{
    if (!len)
        return 0;
    // Huge pages would be moved by the huge-page code, which is not built.
    if (vma->vm_flags & VM_HUGETLB)
        return 0;
    mm_struct *mm = vma->vm_owner;
    const unsigned long old_end = old_addr + len;
    const unsigned long start = old_addr;
    for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
        // One step never crosses a last-level table on either side.
        extent = ((old_addr + PMD_SIZE) & PMD_MASK) - old_addr;
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        const unsigned long new_extent = ((new_addr + PMD_SIZE) & PMD_MASK) - new_addr;
        if (extent > new_extent)
            extent = new_extent;
        pmd_t *old_pmd = get_old_pmd(mm, old_addr);
        if (!old_pmd)
            continue;
        pmd_t *new_pmd = alloc_new_pmd(mm, new_addr);
        if (!new_pmd)
            break;
        if (pmd_none(READ_ONCE(*new_pmd)) && __pte_alloc(mm, new_pmd))
            break;
        move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr);
    }
    return old_addr - start;
}

namespace {

// A new area for [addr, addr + len) like vma, merged with a neighbour when
// possible.
vm_area_struct *copy_vma(vm_area_struct *vma, unsigned long addr, unsigned long len, unsigned long pgoff)
{
    mm_struct *mm = vma->vm_owner;
    vm_area_struct *prev;
    find_vma_prev(mm, addr, &prev);
    vm_area_struct *merged = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma,
                                       vma->vm_backing_file, pgoff, vma->vm_numa_policy, vma->vm_uffd_ctx);
    if (merged)
        return merged;
    vm_area_struct *copy = vm_area_dup(vma);
    if (!copy)
        return nullptr;
    copy->vm_start = addr;
    copy->vm_end = addr + len;
    copy->vm_page_index = pgoff;
    if (vma_link(mm, copy)) {
        vm_area_free(copy);
        return nullptr;
    }
    if (copy->vm_callbacks && copy->vm_callbacks->open)
        copy->vm_callbacks->open(copy);
    return copy;
}

unsigned long move_vma(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
                       unsigned long new_addr, bool *locked, unsigned long flags)
{
    mm_struct *mm = vma->vm_owner;
    const unsigned long vm_flags = vma->vm_flags;
    if (mm->area_count >= max_map_count - 3)
        return err_addr(-ENOMEM);
    if (vma->vm_callbacks && vma->vm_callbacks->may_split) {
        int err = 0;
        if (vma->vm_start != old_addr)
            err = vma->vm_callbacks->may_split(vma, old_addr);
        if (!err && vma->vm_end != old_addr + old_len)
            err = vma->vm_callbacks->may_split(vma, old_addr + old_len);
        if (err)
            return err_addr(err);
    }

    // Only the added length is charged: the old range's charge moves with
    // its pages, or stays with it when it is kept.
    const unsigned long to_account = (flags & MREMAP_DONTUNMAP) ? new_len : new_len - old_len;
    const long charged = (vm_flags & VM_ACCOUNT) ? static_cast<long>(to_account >> PAGE_SHIFT) : 0;
    if (charged && security_vm_enough_memory_mm(mm, charged))
        return err_addr(-ENOMEM);

    // An anonymous area keeps its page index as its address, so that it can
    // merge with neighbours at the new place.
    const unsigned long pgoff = vma_is_anonymous(vma) ? new_addr >> PAGE_SHIFT
                                                      : vma->vm_page_index + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct *new_vma = copy_vma(vma, new_addr, new_len, pgoff);
    if (!new_vma) {
        vm_unacct_memory(charged);
        return err_addr(-ENOMEM);
    }
    // copy_vma may have merged into the old area: look it up again.
    vma = vma_lookup(mm, old_addr);

    const unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, false);
    long err = 0;
    if (moved < old_len) {
        err = -ENOMEM;
    } else if (new_vma->vm_callbacks && new_vma->vm_callbacks->mremap) {
        err = new_vma->vm_callbacks->mremap(new_vma);
    }
    if (err) {
        // Put the entries back and drop the new range instead of the old.
        // Its charge is hidden from that unmap below unless the old range
        // stays: give the added length back here then.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved, true);
        if (!(flags & MREMAP_DONTUNMAP))
            vm_unacct_memory(charged);
        vma = new_vma;
        old_addr = new_addr;
        old_len = new_len;
        new_addr = err_addr(err);
    }

    // The range being unmapped keeps its charge (now the new area's): hide
    // it from the unmap, and give it back to what remains of the area.
    unsigned long excess = 0;
    bool split = false;
    if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP)) {
        vma->vm_flags &= ~VM_ACCOUNT;
        excess = vma->vm_end - vma->vm_start - old_len;
        split = old_addr > vma->vm_start && old_addr + old_len < vma->vm_end;
    }

    vm_stat_account(mm, vm_flags, static_cast<long>(new_len >> PAGE_SHIFT));
    if (!err && (flags & MREMAP_DONTUNMAP)) {
        vma->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
        return new_addr;
    }
    if (do_munmap(mm, old_addr, old_len, nullptr) < 0) {
        // The old range stays mapped: its hidden charge counts again.
        if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP))
            vm_acct_memory(static_cast<long>(old_len >> PAGE_SHIFT));
        excess = 0;
    }
    if (!err && (vm_flags & VM_LOCKED)) {
        mm->locked_pages += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    if (excess) {
        vma->vm_flags |= VM_ACCOUNT;
        if (split)
            find_vma(mm, vma->vm_end)->vm_flags |= VM_ACCOUNT;
    }
    return new_addr;
}

vm_area_struct *vma_to_resize(mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_len,
                              unsigned long flags)
{
    vm_area_struct *vma = vma_lookup(mm, addr);
    if (!vma)
        return ERR_PTR<vm_area_struct>(-EFAULT);
    if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                    current->comm, current->pid);
        }
        return ERR_PTR<vm_area_struct>(-EINVAL);
    }
    if ((flags & MREMAP_DONTUNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
        return ERR_PTR<vm_area_struct>(-EINVAL);
    if (old_len > vma->vm_end - addr)
        return ERR_PTR<vm_area_struct>(-EFAULT);
    if (new_len == old_len)
        return vma;
    const unsigned long pgoff =
        ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_page_index + (new_len >> PAGE_SHIFT);
    if (pgoff < vma->vm_page_index)
        return ERR_PTR<vm_area_struct>(-EINVAL);
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
        return ERR_PTR<vm_area_struct>(-EFAULT);
    if (mlock_future_check(mm, vma->vm_flags, new_len - old_len))
        return ERR_PTR<vm_area_struct>(-EAGAIN);
    if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    return vma;
}

unsigned long mremap_to(mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_addr,
                        unsigned long new_len, bool *locked, unsigned long flags)
{
    const unsigned long task_size = mm->task_size ? mm->task_size : TASK_SIZE_MAX;
    if (new_addr & ~PAGE_MASK)
        return err_addr(-EINVAL);
    if (new_len > task_size || new_addr > task_size - new_len)
        return err_addr(-EINVAL);
    // Overlapping ranges.
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return err_addr(-EINVAL);
    if (mm->area_count + 2 >= max_map_count - 3)
        return err_addr(-ENOMEM);
    if (flags & MREMAP_FIXED) {
        const int err = do_munmap(mm, new_addr, new_len, nullptr);
        if (err)
            return err_addr(err);
    }
    if (old_len > new_len) {
        const int err = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
        if (err)
            return err_addr(err);
        old_len = new_len;
    }
    vm_area_struct *vma = vma_to_resize(mm, addr, old_len, new_len, flags);
    if (IS_ERR(vma))
        return err_addr(PTR_ERR(vma));
    // The old range stays mapped beside the new one.
    if ((flags & MREMAP_DONTUNMAP) && !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT))
        return err_addr(-ENOMEM);
    unsigned long map_flags = (flags & MREMAP_FIXED) ? MAP_FIXED : 0;
    if (vma->vm_flags & VM_MAYSHARE)
        map_flags |= MAP_SHARED;
    const unsigned long pgoff = vma->vm_page_index + ((addr - vma->vm_start) >> PAGE_SHIFT);
    const unsigned long ret = get_unmapped_area(vma->vm_backing_file, new_addr, new_len, pgoff, map_flags);
    if (IS_ERR_VALUE(ret))
        return ret;
    if (!(flags & MREMAP_FIXED))
        new_addr = ret;
    return move_vma(vma, addr, old_len, new_len, new_addr, locked, flags);
}

bool vma_expandable(mm_struct *mm, vm_area_struct *vma, unsigned long delta)
{
    const unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (find_vma_intersection(mm, vma->vm_end, end))
        return false;
    return !IS_ERR_VALUE(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

unsigned long mremap_locked(mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_len,
                            unsigned long flags, unsigned long new_addr, bool *locked) KOVRA_REQUIRES(mm->mmap_lock)
{
    vm_area_struct *vma = vma_lookup(mm, addr);
    if (!vma)
        return err_addr(-EFAULT);
    if (vma->vm_flags & VM_HUGETLB)
        return err_addr(-EINVAL); // no huge-page areas exist to resize
    if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP))
        return mremap_to(mm, addr, old_len, new_addr, new_len, locked, flags);

    if (old_len >= new_len) {
        const int err = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
        if (err && old_len != new_len)
            return err_addr(err);
        return addr;
    }

    vma = vma_to_resize(mm, addr, old_len, new_len, flags);
    if (IS_ERR(vma))
        return err_addr(PTR_ERR(vma));
    if (old_len == vma->vm_end - addr && vma_expandable(mm, vma, new_len - old_len)) {
        const unsigned long delta = new_len - old_len, pages = delta >> PAGE_SHIFT;
        const unsigned long extension_pgoff = vma->vm_page_index + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT);
        vm_area_struct *prev = vma;
        const long charged = (vma->vm_flags & VM_ACCOUNT) ? static_cast<long>(pages) : 0;
        if (charged && security_vm_enough_memory_mm(mm, charged))
            return err_addr(-ENOMEM);
        bool grown;
        if (vma->vm_callbacks && vma->vm_callbacks->close)
            grown = !__vma_adjust(vma, vma->vm_start, vma->vm_end + delta, vma->vm_page_index, nullptr, nullptr);
        else
            grown = vma_merge(mm, prev, vma->vm_end, vma->vm_end + delta, vma->vm_flags, vma->anon_vma,
                              vma->vm_backing_file, extension_pgoff, vma->vm_numa_policy, vma->vm_uffd_ctx) == vma;
        if (!grown) {
            vm_unacct_memory(charged);
            return err_addr(-ENOMEM);
        }
        vm_stat_account(mm, vma->vm_flags, static_cast<long>(pages));
        if (vma->vm_flags & VM_LOCKED) {
            mm->locked_pages += pages;
            *locked = true;
        }
        return addr;
    }
    if (!(flags & MREMAP_MAYMOVE))
        return err_addr(-ENOMEM);
    unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
    const unsigned long pgoff = vma->vm_page_index + ((addr - vma->vm_start) >> PAGE_SHIFT);
    new_addr = get_unmapped_area(vma->vm_backing_file, 0, new_len, pgoff, map_flags);
    if (IS_ERR_VALUE(new_addr))
        return new_addr;
    return move_vma(vma, addr, old_len, new_len, new_addr, locked, flags);
}

} // namespace

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                        unsigned long new_addr)
{
    addr = untagged_addr(addr);
    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE | MREMAP_DONTUNMAP))
        return err_addr(-EINVAL);
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return err_addr(-EINVAL);
    if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
        return err_addr(-EINVAL);
    if (addr & ~PAGE_MASK)
        return err_addr(-EINVAL);
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        return err_addr(-EINVAL);

    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return err_addr(-EINTR);
    bool locked = false;
    const unsigned long ret = mremap_locked(mm, addr, old_len, new_len, flags, new_addr, &locked);
    mmap_write_unlock(mm);
    // Locked memory would be faulted in here; nothing pins pages in memory
    // yet, so the new part faults in on first use like any other.
    return ret;
}

long __arm64_sys_mremap(const pt_regs *regs)
{
    return static_cast<long>(
        do_mremap(SC_ARG(regs, 0), SC_ARG(regs, 1), SC_ARG(regs, 2), SC_ARG(regs, 3), SC_ARG(regs, 4)));
}
