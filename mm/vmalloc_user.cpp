// vmalloc memory mapped into a user address space: the pages of an area
// made for user space (vmalloc_user, DMA-coherent buffers) are inserted one
// by one into a driver's mapping.

#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/vmalloc.h>

int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
                                unsigned long size)
{
    unsigned long off;
    if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off))
        return -EINVAL;
    if (size > ~0UL - (PAGE_SIZE - 1))
        return -EINVAL;
    size = (size + PAGE_SIZE - 1) & PAGE_MASK;
    if ((uaddr | reinterpret_cast<unsigned long>(kaddr)) & ~PAGE_MASK)
        return -EINVAL;
    vm_struct *area = find_vm_area(kaddr);
    if (!area)
        return -EINVAL;
    // Only areas made to be seen from user space: others may share pages
    // with kernel data a user must never read.
    if (!(area->flags & (VM_USERMAP | VM_DMA_COHERENT)))
        return -EINVAL;
    unsigned long end_off;
    if (__builtin_add_overflow(size, off, &end_off) || end_off > get_vm_area_size(area))
        return -EINVAL;

    auto *kpos = static_cast<char *>(kaddr) + off;
    for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
        const int ret = vm_insert_page(vma, uaddr + done, vmalloc_to_page(kpos + done));
        if (ret)
            return ret;
    }
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}
