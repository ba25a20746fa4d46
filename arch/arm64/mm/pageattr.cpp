// Permission and validity changes of kernel mappings after they are made:
// whole vmalloc allocations (and with "rodata=full" the linear-map alias of
// every page behind them), and single pages of the linear map.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/string.h>
#include <kovra/vmalloc.h>
#include <asm/pgtable-hwdef.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/sysreg.h>

bool rodata_full = true;

namespace {

int __init parse_rodata(char *arg)
{
    if (!arg)
        return 1;
    rodata_full = !strcmp(arg, "full");
    return 0;
}

u64 *table_of(u64 entry)
{
    return static_cast<u64 *>(phys_to_virt(entry & PTE_ADDR_MASK));
}

// The entry that maps addr in the kernel table: the last-level entry, or a
// block entry at level 1 or 2 (*shift tells which); none when a level is
// empty.
u64 *kernel_leaf(unsigned long addr, unsigned int *shift)
{
    u64 *table = static_cast<u64 *>(init_mm.page_table_root);
    for (unsigned int s = PGDIR_SHIFT;; s -= 9) {
        u64 *e = &table[(addr >> s) & (PTRS_PER_TABLE - 1)];
        const u64 v = READ_ONCE(*e);
        *shift = s;
        if (s == PAGE_SHIFT)
            return e;
        if (!v)
            return nullptr;
        if ((v & 3) != 3)
            return s != PGDIR_SHIFT && (v & 3) == 1 ? e : nullptr;
        table = table_of(v);
    }
}

int __change_memory_common(unsigned long start, unsigned long size, u64 set_mask, u64 clear_mask)
{
    const unsigned long end = start + size;
    int ret = 0;
    for (unsigned long addr = start; addr < end;) {
        unsigned int shift;
        u64 *e = kernel_leaf(addr, &shift);
        const unsigned long block = 1UL << shift;
        const unsigned long next = (addr | (block - 1)) + 1;
        // A block can only change as a whole: splitting a live one would
        // need break-before-make under everything that uses it.
        if (!e || (shift != PAGE_SHIFT && (addr & (block - 1) || next > end))) {
            ret = -EINVAL;
            break;
        }
        // Empty entries (a guard page) stay empty: setting bits there would
        // make one up, mapping physical page 0 when the valid bit is set.
        const u64 old = READ_ONCE(*e);
        if (old) {
            const u64 v = (old & ~clear_mask) | set_mask;
            WRITE_ONCE(*e, v);
            if ((v & PTE_VALID) && !(v & PTE_USER))
                publish_pte_change();
        }
        addr = next;
    }
    flush_tlb_kernel_range(start, end);
    return ret;
}

int change_memory_common(unsigned long addr, int numpages, u64 set_mask, u64 clear_mask)
{
    unsigned long start = addr;
    const unsigned long size = PAGE_SIZE * static_cast<unsigned long>(numpages);
    if (WARN_ON_ONCE(start & ~PAGE_MASK))
        start &= PAGE_MASK;
    const unsigned long end = start + size;

    // Only whole allocations of page mappings: nothing else is known to be
    // free of blocks, or to belong to the caller.
    const vm_struct *area = find_vm_area(reinterpret_cast<void *>(addr));
    if (!area || end > reinterpret_cast<unsigned long>(area->addr) + area->size || !(area->flags & VM_ALLOC))
        return -EINVAL;
    if (!numpages)
        return 0;

    if (rodata_full && (set_mask == PTE_RDONLY || clear_mask == PTE_RDONLY)) {
        for (unsigned int i = 0; i < area->nr_pages; i++)
            __change_memory_common(reinterpret_cast<unsigned long>(page_address(area->pages[i])), PAGE_SIZE,
                                   set_mask, clear_mask);
    }
    // Lazily unmapped aliases of these pages must not keep old permissions.
    vm_unmap_aliases();
    return __change_memory_common(start, size, set_mask, clear_mask);
}

} // namespace

early_param("rodata", parse_rodata);

int set_memory_ro(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, PTE_RDONLY, PTE_DBM);
}

int set_memory_rw(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, PTE_DBM, PTE_RDONLY);
}

int set_memory_nx(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, PTE_PXN, 0);
}

int set_memory_x(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, 0, PTE_PXN);
}

int set_memory_valid(unsigned long addr, int numpages, int enable)
{
    const unsigned long size = PAGE_SIZE * static_cast<unsigned long>(numpages);
    if (enable)
        return __change_memory_common(addr, size, PTE_VALID, 0);
    return __change_memory_common(addr, size, 0, PTE_VALID);
}

bool can_set_direct_map()
{
    return rodata_full;
}

namespace {

// One linear-map page entry, changed without TLB maintenance: the caller
// flushes (or knows no stale entry can matter).
int change_direct_map_entry(struct page *page, u64 set_mask, u64 clear_mask)
{
    if (!can_set_direct_map())
        return 0;
    unsigned int shift;
    u64 *e = kernel_leaf(reinterpret_cast<unsigned long>(page_address(page)), &shift);
    if (!e || shift != PAGE_SHIFT || !READ_ONCE(*e))
        return 0;
    const u64 v = (READ_ONCE(*e) & ~clear_mask) | set_mask;
    WRITE_ONCE(*e, v);
    if ((v & PTE_VALID) && !(v & PTE_USER))
        publish_pte_change();
    return 0;
}

} // namespace

int set_direct_map_invalid_noflush(struct page *page)
{
    return change_direct_map_entry(page, 0, PTE_VALID);
}

int set_direct_map_default_noflush(struct page *page)
{
    return change_direct_map_entry(page, PTE_VALID | PTE_DBM, PTE_RDONLY);
}

bool kernel_page_present(struct page *page)
{
    unsigned int shift;
    const u64 *e = kernel_leaf(reinterpret_cast<unsigned long>(page_address(page)), &shift);
    if (!e)
        return false;
    if (shift != PAGE_SHIFT)
        return true;
    return READ_ONCE(*e) & PTE_VALID;
}
