// Mapping the vDSO: every AArch64 process gets "[vvar]" (the clock data page
// and a guard page) followed by "[vdso]", the image carried in the kernel.

#include <kovra/binfmts.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/vdso_datapage.h>
#include <asm/memory.h>
#include <asm/vdso.h>

#include "vdso-offsets.h"

extern "C" char vdso_start[], vdso_end[];

namespace {

constexpr unsigned long VVAR_NR_PAGES = 2;

page *kernel_image_page(const void *addr)
{
    return pfn_to_page(__pa_symbol(addr) >> PAGE_SHIFT);
}

// Page 0 is the data page; page 1 is reserved for time namespaces and
// faults with SIGBUS here.
vm_fault_t vvar_fault(const special_mapping *, vm_area_struct *area, fault_context *vmf)
{
    if (area->vm_owner != current->mm)
        pr_warn("vvar_page accessed remotely\n");
    if (vmf->file_index != 0)
        return VM_FAULT_SIGBUS;
    page *pg = kernel_image_page(vdso_data_store);
    get_page(pg);
    vmf->page = pg;
    return 0;
}

int vdso_mremap(const special_mapping *, vm_area_struct *new_area)
{
    current->mm->vdso_base = new_area->vm_start;
    return 0;
}

special_mapping vvar_mapping = {"[vvar]", nullptr, vvar_fault, nullptr};
special_mapping vdso_mapping = {"[vdso]", nullptr, nullptr, vdso_mremap};
unsigned long vdso_pages;

} // namespace

extern "C" int __init vdso_init()
{
    if (__builtin_memcmp(vdso_start, "\177ELF", 4)) {
        printk("\0013vDSO is not a valid ELF object!\n");
        return -EINVAL;
    }
    vdso_pages = static_cast<unsigned long>(vdso_end - vdso_start) >> PAGE_SHIFT;
    // One more slot ends the array.
    auto **pages = static_cast<page **>(kcalloc(vdso_pages + 1, sizeof(page *), GFP_KERNEL));
    if (!pages)
        return -ENOMEM;
    for (unsigned long i = 0; i < vdso_pages; i++)
        pages[i] = kernel_image_page(vdso_start + (i << PAGE_SHIFT));
    vdso_mapping.pages = pages;
    return 0;
}
arch_initcall(vdso_init);

int arch_setup_additional_pages(bprm *, int)
{
    mm_struct *mm = current->mm;
    if (!vdso_mapping.pages)
        return 0;
    if (mmap_write_lock_killable(mm))
        return -EINTR;

    const unsigned long vdso_len = vdso_pages << PAGE_SHIFT;
    const unsigned long vvar_len = VVAR_NR_PAGES << PAGE_SHIFT;
    long ret = 0;
    const unsigned long base = get_unmapped_area(nullptr, 0, vvar_len + vdso_len, 0, 0);
    if (IS_ERR_VALUE(base)) {
        ret = static_cast<long>(base);
    } else {
        vm_area_struct *area = _install_special_mapping(mm, base, vvar_len, VM_READ | VM_MAYREAD,
                                                        &vvar_mapping);
        if (IS_ERR(area)) {
            ret = PTR_ERR(area);
        } else {
            // May-write lets a debugger plant breakpoints by copy-on-write.
            area = _install_special_mapping(mm, base + vvar_len, vdso_len,
                                            VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
                                            &vdso_mapping);
            if (IS_ERR(area))
                ret = PTR_ERR(area);
            else
                mm->vdso_base = base + vvar_len;
        }
    }
    if (ret)
        mm->vdso_base = 0;
    mmap_write_unlock(mm);
    return static_cast<int>(ret);
}

unsigned long vdso_sigreturn_address(const mm_struct *mm)
{
    return mm->vdso_base ? mm->vdso_base + vdso_offset_rt_sigreturn : 0;
}
