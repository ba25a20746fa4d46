// Advice on how a range of the caller's memory will be used: flags that
// change reading ahead, inheritance at fork and dumping, and requests that
// drop or fault in the range's pages.

#include <abi/mman.h>
#include <asm/ptrace.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/sched.h>
#include <kovra/syscalls.h>

namespace {

// The advice this kernel knows; same-page merging and memory-failure
// injection are not built, so their values are refused like unknown ones.
bool madvise_behavior_valid(int behavior)
{
    switch (behavior) {
    case MADV_NORMAL: case MADV_RANDOM: case MADV_SEQUENTIAL: case MADV_WILLNEED: case MADV_DONTNEED:
    case MADV_FREE: case MADV_REMOVE: case MADV_DONTFORK: case MADV_DOFORK: case MADV_DONTDUMP:
    case MADV_DODUMP: case MADV_WIPEONFORK: case MADV_KEEPONFORK: case MADV_COLD: case MADV_PAGEOUT:
    case MADV_POPULATE_READ: case MADV_POPULATE_WRITE: case MADV_DONTNEED_LOCKED:
        return true;
    default:
        return false;
    }
}

bool madvise_need_mmap_write(int behavior)
{
    switch (behavior) {
    case MADV_REMOVE: case MADV_WILLNEED: case MADV_DONTNEED: case MADV_DONTNEED_LOCKED: case MADV_COLD:
    case MADV_PAGEOUT: case MADV_FREE: case MADV_POPULATE_READ: case MADV_POPULATE_WRITE:
        return false;
    default:
        return true;
    }
}

// The new flags of a flag advice, or an error.
long madvise_new_flags(vm_area_struct *area, int behavior)
{
    unsigned long f = area->vm_flags;
    switch (behavior) {
    case MADV_NORMAL:
        return static_cast<long>(f & ~(VM_RAND_READ | VM_SEQ_READ));
    case MADV_SEQUENTIAL:
        return static_cast<long>((f & ~VM_RAND_READ) | VM_SEQ_READ);
    case MADV_RANDOM:
        return static_cast<long>((f & ~VM_SEQ_READ) | VM_RAND_READ);
    case MADV_DONTFORK:
        return static_cast<long>(f | VM_DONTCOPY);
    case MADV_DOFORK:
        if (f & VM_IO)
            return -EINVAL;
        return static_cast<long>(f & ~VM_DONTCOPY);
    case MADV_WIPEONFORK:
        if (area->vm_backing_file || (f & VM_SHARED))
            return -EINVAL;
        return static_cast<long>(f | VM_WIPEONFORK);
    case MADV_KEEPONFORK:
        return static_cast<long>(f & ~VM_WIPEONFORK);
    case MADV_DONTDUMP:
        return static_cast<long>(f | VM_DONTDUMP);
    case MADV_DODUMP:
        if (!(f & VM_HUGETLB) && (f & VM_SPECIAL))
            return -EINVAL;
        return static_cast<long>(f & ~VM_DONTDUMP);
    default:
        return -EINVAL;
    }
}

int madvise_update_vma(vm_area_struct *area, vm_area_struct **prev, unsigned long start, unsigned long end,
                       unsigned long new_flags)
{
    mm_struct *mm = area->vm_owner;
    if (new_flags == area->vm_flags) {
        *prev = area;
        return 0;
    }
    const int err = vma_merge_or_split(mm, *prev, &area, start, end, new_flags);
    if (err)
        return err;
    *prev = area;
    area->vm_flags = new_flags;
    return 0;
}

int madvise_dontneed_free(vm_area_struct *area, unsigned long start, unsigned long end, int behavior)
{
    const unsigned long locked_ok = behavior == MADV_DONTNEED_LOCKED ? 0 : VM_LOCKED;
    if (area->vm_flags & (VM_PFNMAP | VM_HUGETLB | locked_ok))
        return -EINVAL;
    if (start == end)
        return 0;
    if (behavior == MADV_FREE) {
        if (!vma_is_anonymous(area))
            return -EINVAL;
        // Lazily freeable pages may keep their contents until memory is
        // short; without reclaim they simply stay.
        return 0;
    }
    unmap_vmas(area->vm_owner, start, end);
    return 0;
}

// Faults the range in as a user access would; the caller holds the lock
// for reading.
int madvise_populate(vm_area_struct *area, unsigned long start, unsigned long end, int behavior)
{
    const bool write = behavior == MADV_POPULATE_WRITE;
    if (area->vm_flags & (VM_IO | VM_PFNMAP))
        return -EINVAL;
    if (!(area->vm_flags & (write ? VM_WRITE : VM_READ)))
        return -EINVAL;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        const vm_fault_t ret = handle_mm_fault(area, addr, write ? FAULT_FLAG_WRITE : 0, nullptr);
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
            return -EFAULT;
    }
    return 0;
}

int madvise_vma_behavior(vm_area_struct *area, vm_area_struct **prev, unsigned long start, unsigned long end,
                         int behavior)
{
    switch (behavior) {
    case MADV_WILLNEED:
        // Nothing is swapped out and no file can be mapped: nothing to read.
        *prev = area;
        return 0;
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
    case MADV_FREE:
        *prev = area;
        return madvise_dontneed_free(area, start, end, behavior);
    case MADV_REMOVE:
        *prev = area;
        if (area->vm_flags & VM_LOCKED)
            return -EINVAL;
        return -EINVAL; // only file mappings have a hole to punch
    case MADV_COLD:
    case MADV_PAGEOUT:
        *prev = area;
        if (area->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
            return -EINVAL;
        return 0; // no page lists to age or reclaim from yet
    case MADV_POPULATE_READ:
    case MADV_POPULATE_WRITE:
        *prev = area;
        return madvise_populate(area, start, end, behavior);
    }
    const long nf = madvise_new_flags(area, behavior);
    if (nf < 0)
        return static_cast<int>(nf);
    const int err = madvise_update_vma(area, prev, start, end, static_cast<unsigned long>(nf));
    return err == -ENOMEM ? -EAGAIN : err;
}

int madvise_walk_vmas(mm_struct *mm, unsigned long start, unsigned long end, int behavior)
{
    vm_area_struct *prev;
    vm_area_struct *area = find_vma_prev(mm, start, &prev);
    if (area && start > area->vm_start)
        prev = area;
    int unmapped_error = 0;
    for (;;) {
        if (!area)
            return -ENOMEM;
        if (start < area->vm_start) {
            unmapped_error = -ENOMEM;
            start = area->vm_start;
            if (start >= end)
                break;
        }
        const unsigned long tmp = area->vm_end < end ? area->vm_end : end;
        const int err = madvise_vma_behavior(area, &prev, start, tmp, behavior);
        if (err)
            return err;
        start = tmp;
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        if (start >= end)
            break;
        area = find_vma(mm, prev ? prev->vm_end : start);
    }
    return unmapped_error;
}

} // namespace

int do_madvise(mm_struct *mm, unsigned long start, size_t len_in, int behavior) KOVRA_NO_TSA
{
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    start = untagged_addr(start);
    if (start & ~PAGE_MASK)
        return -EINVAL;
    const size_t len = (len_in + PAGE_SIZE - 1) & PAGE_MASK;
    if (len_in && !len)
        return -EINVAL;
    const unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;

    const bool write = madvise_need_mmap_write(behavior);
    if (write) {
        if (mmap_write_lock_killable(mm))
            return -EINTR;
    } else {
        mmap_read_lock(mm);
    }
    const int err = madvise_walk_vmas(mm, start, end, behavior);
    if (write)
        mmap_write_unlock(mm);
    else
        mmap_read_unlock(mm);
    return err;
}

long __arm64_sys_madvise(const pt_regs *regs)
{
    return do_madvise(current->mm, SC_ARG(regs, 0), SC_ARG(regs, 1), static_cast<int>(SC_ARG(regs, 2)));
}
