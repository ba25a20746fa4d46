// The architecture's side of mappings: the page protections of the area
// flags and the entry points of mmap, munmap and brk.

#include <abi/mman.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/syscalls.h>

namespace {

// Indexed by read, write, exec and shared. Private writable areas start
// read-only so that the first write copies; execute-only is readable too,
// because privileged-access-never does not cover it on every CPU.
constexpr u64 protection_map[16] = {
    PAGE_NONE,          PAGE_READONLY,      PAGE_READONLY,      PAGE_READONLY,
    PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_READONLY_EXEC,
    PAGE_NONE,          PAGE_READONLY,      PAGE_SHARED,        PAGE_SHARED,
    PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_SHARED_EXEC,   PAGE_SHARED_EXEC,
};

} // namespace

u64 vm_get_page_prot(unsigned long vm_flags)
{
    return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

long __arm64_sys_mmap(const pt_regs *regs)
{
    const unsigned long off = SC_ARG(regs, 5);
    if (off & ~PAGE_MASK)
        return -EINVAL;
    return static_cast<long>(ksys_mmap_pgoff(SC_ARG(regs, 0), SC_ARG(regs, 1), SC_ARG(regs, 2),
                                             SC_ARG(regs, 3), SC_ARG(regs, 4), off >> PAGE_SHIFT));
}

long __arm64_sys_munmap(const pt_regs *regs)
{
    return vm_munmap(untagged_addr(SC_ARG(regs, 0)), SC_ARG(regs, 1));
}

long __arm64_sys_brk(const pt_regs *regs)
{
    return static_cast<long>(sys_brk_common(SC_ARG(regs, 0)));
}
