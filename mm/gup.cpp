// Faulting user ranges in on behalf of the kernel, without touching their
// contents.

#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/sched.h>
#include <kovra/uaccess.h>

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
