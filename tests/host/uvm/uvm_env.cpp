#include "uvm_env.h"

#include <cstdlib>
#include <cstring>

#include <kovra/sched.h>

std::vector<std::pair<unsigned long, unsigned long>> uvm_unmapped;

// The page protection is the flag word itself, so tests can read it back.
u64 vm_get_page_prot(unsigned long vm_flags) { return vm_flags; }

void unmap_vmas(mm_struct *, unsigned long start, unsigned long end) { uvm_unmapped.emplace_back(start, end); }
void free_pgtables(mm_struct *, unsigned long, unsigned long) {}
void fput(file *) {}

mm_struct *uvm_new_mm()
{
    static bool maple_ready;
    if (!maple_ready)
        maple_tree_init();
    maple_ready = true;
    auto *mm = static_cast<mm_struct *>(std::calloc(1, sizeof(mm_struct) + 64));
    mt_init_flags(&mm->area_tree, MAPLE_TRACK_GAPS | MAPLE_USE_RCU | MAPLE_LOCK_EXTERN);
    mmap_init_lock(mm);
    arch_pick_mmap_layout(mm);
    get_current()->mm = mm;
    get_current()->active_mm = mm;
    uvm_unmapped.clear();
    return mm;
}

void uvm_free_mm(mm_struct *mm)
{
    exit_mmap(mm);
    get_current()->mm = nullptr;
    std::free(mm);
}
