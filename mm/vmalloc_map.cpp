// Kernel page tables of vmap ranges: entering pages and physical ranges into
// swapper_pg_dir, removing them, translating back, and the kernel TLB flush.
// Table pages are reached through the linear map, which covers every table
// (the boot ones included) once paging_init has run.

#include <kovra/atomic.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/mm.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/vmalloc.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>

#include "vmalloc_internal.h"

extern "C" char _text[], _end[];
extern u64 swapper_pg_dir[];

namespace {

unsigned int ioremap_max_page_shift = 63;

constexpr u64 DESC_TYPE_MASK = 3;
constexpr u64 DESC_TABLE = 3;
constexpr u64 DESC_BLOCK = 1;

u64 *table_va(u64 entry)
{
    return static_cast<u64 *>(phys_to_virt(entry & PTE_ADDR_MASK));
}

unsigned int index_at(unsigned long addr, unsigned int shift)
{
    return (addr >> shift) & (PTRS_PER_TABLE - 1);
}

// The table below an entry, created when the entry is empty. Another mapper
// may race for the same entry: the loser frees its page.
u64 *table_alloc(u64 *entry)
{
    u64 e = READ_ONCE(*entry);
    if (!e) {
        const unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page)
            return nullptr;
        const u64 desc = virt_to_phys(reinterpret_cast<void *>(page)) | TABLE_DESC_FLAGS;
        dsb(ishst);
        u64 old = 0;
        if (__atomic_compare_exchange_n(entry, &old, desc, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            e = desc;
        } else {
            free_page(page);
            e = old;
        }
    }
    if ((e & DESC_TYPE_MASK) != DESC_TABLE)
        return nullptr;
    return table_va(e);
}

u64 block_desc(phys_addr_t phys, u64 prot)
{
    return (phys & PTE_ADDR_MASK) | (prot & ~PTE_TABLE_BIT) | PTE_VALID;
}

void publish()
{
    dsb(ishst);
    isb();
}

int vmap_pte_range(u64 *pmd, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot)
{
    u64 *pte = table_alloc(pmd);
    if (!pte)
        return -ENOMEM;
    for (; addr < end; addr += PAGE_SIZE, phys += PAGE_SIZE) {
        u64 *e = &pte[index_at(addr, PAGE_SHIFT)];
        BUG_ON(READ_ONCE(*e));
        WRITE_ONCE(*e, (phys & PTE_ADDR_MASK) | prot);
    }
    return 0;
}

bool may_use_block(u64 *entry, unsigned long addr, unsigned long next, phys_addr_t phys,
                   unsigned int shift, unsigned int max_page_shift)
{
    const unsigned long size = 1UL << shift;
    return max_page_shift >= shift && next - addr == size && !((addr | phys) & (size - 1)) &&
           !READ_ONCE(*entry);
}

int vmap_pmd_range(u64 *pud, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot,
                   unsigned int max_page_shift)
{
    u64 *pmd = table_alloc(pud);
    if (!pmd)
        return -ENOMEM;
    while (addr < end) {
        const unsigned long next = min((addr + PMD_SIZE) & PMD_MASK, end);
        u64 *e = &pmd[index_at(addr, PMD_SHIFT)];
        if (may_use_block(e, addr, next, phys, PMD_SHIFT, max_page_shift))
            WRITE_ONCE(*e, block_desc(phys, prot));
        else if (int err = vmap_pte_range(e, addr, next, phys, prot))
            return err;
        phys += next - addr;
        addr = next;
    }
    return 0;
}

int vmap_pud_range(u64 *pgd, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot,
                   unsigned int max_page_shift)
{
    u64 *pud = table_alloc(pgd);
    if (!pud)
        return -ENOMEM;
    while (addr < end) {
        const unsigned long next = min((addr + PUD_SIZE) & ~(PUD_SIZE - 1), end);
        u64 *e = &pud[index_at(addr, PUD_SHIFT)];
        if (may_use_block(e, addr, next, phys, PUD_SHIFT, max_page_shift))
            WRITE_ONCE(*e, block_desc(phys, prot));
        else if (int err = vmap_pmd_range(e, addr, next, phys, prot, max_page_shift))
            return err;
        phys += next - addr;
        addr = next;
    }
    return 0;
}

// The page-array walk: one PTE per page, in array order.
int vmap_pages_pte_range(u64 *pmd, unsigned long addr, unsigned long end, u64 prot, page **pages,
                         unsigned long *nr)
{
    u64 *pte = table_alloc(pmd);
    if (!pte)
        return -ENOMEM;
    for (; addr < end; addr += PAGE_SIZE, (*nr)++) {
        u64 *e = &pte[index_at(addr, PAGE_SHIFT)];
        page *p = pages[*nr];
        if (WARN_ON(READ_ONCE(*e)) || WARN_ON(!p) || WARN_ON(!pfn_valid(page_to_pfn(p))))
            return -ENOMEM;
        WRITE_ONCE(*e, PFN_PHYS(page_to_pfn(p)) | prot);
    }
    return 0;
}

int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages)
{
    unsigned long nr = 0;
    while (addr < end) {
        const unsigned long pgd_next = min((addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1), end);
        u64 *pud = table_alloc(&swapper_pg_dir[index_at(addr, PGDIR_SHIFT)]);
        if (!pud)
            return -ENOMEM;
        while (addr < pgd_next) {
            const unsigned long pud_next = min((addr + PUD_SIZE) & ~(PUD_SIZE - 1), pgd_next);
            u64 *pmd = table_alloc(&pud[index_at(addr, PUD_SHIFT)]);
            if (!pmd)
                return -ENOMEM;
            while (addr < pud_next) {
                const unsigned long pmd_next = min((addr + PMD_SIZE) & PMD_MASK, pud_next);
                if (vmap_pages_pte_range(&pmd[index_at(addr, PMD_SHIFT)], addr, pmd_next, prot,
                                         pages, &nr))
                    return -ENOMEM;
                addr = pmd_next;
            }
        }
    }
    return 0;
}

void vunmap_pte_range(u64 *pmd, unsigned long addr, unsigned long end)
{
    u64 *pte = table_va(READ_ONCE(*pmd));
    for (; addr < end; addr += PAGE_SIZE) {
        const u64 old = __atomic_exchange_n(&pte[index_at(addr, PAGE_SHIFT)], 0, __ATOMIC_RELAXED);
        WARN_ON(old && !(old & PTE_VALID));
    }
}

// At the PMD and PUD levels a block goes as a whole and a malformed entry is
// reported and cleared.
bool clear_block_or_bad(u64 *e)
{
    const u64 v = READ_ONCE(*e);
    if ((v & DESC_TYPE_MASK) == DESC_TABLE)
        return false;
    if ((v & DESC_TYPE_MASK) != DESC_BLOCK)
        pr_err("vmalloc: bad table entry %016llx\n", static_cast<unsigned long long>(v));
    WRITE_ONCE(*e, 0);
    return true;
}

void vunmap_pmd_range(u64 *pud, unsigned long addr, unsigned long end)
{
    u64 *pmd = table_va(READ_ONCE(*pud));
    while (addr < end) {
        const unsigned long next = min((addr + PMD_SIZE) & PMD_MASK, end);
        u64 *e = &pmd[index_at(addr, PMD_SHIFT)];
        if (READ_ONCE(*e) && !clear_block_or_bad(e))
            vunmap_pte_range(e, addr, next);
        addr = next;
    }
}

void vunmap_pud_range(u64 *pgd, unsigned long addr, unsigned long end)
{
    u64 *pud = table_va(READ_ONCE(*pgd));
    while (addr < end) {
        const unsigned long next = min((addr + PUD_SIZE) & ~(PUD_SIZE - 1), end);
        u64 *e = &pud[index_at(addr, PUD_SHIFT)];
        if (READ_ONCE(*e) && !clear_block_or_bad(e))
            vunmap_pmd_range(e, addr, next);
        addr = next;
    }
}

void flush_tlb_all()
{
    dsb(ishst);
    __asm__ volatile("tlbi vmalle1is" ::: "memory");
    dsb(ish);
    isb();
}

// The image lives at the bottom of vmalloc space: keep it out of the trees.
vm_struct kernel_image_vm;

int parse_nohugeiomap(char *)
{
    ioremap_max_page_shift = PAGE_SHIFT;
    return 0;
}

int parse_nohugevmalloc(char *)
{
    vmap_allow_huge = false;
    return 0;
}

} // namespace

early_param("nohugeiomap", parse_nohugeiomap);
early_param("nohugevmalloc", parse_nohugevmalloc);
// Runs right after the slab allocator comes up: the kernel image's range is
// the first busy area, then the trees are built around it.
void vmalloc_boot_init()
{
    const auto start = reinterpret_cast<unsigned long>(_text) & PAGE_MASK;
    const auto end = ALIGN_UP(reinterpret_cast<unsigned long>(_end), PAGE_SIZE);
    kernel_image_vm.addr = reinterpret_cast<void *>(start);
    kernel_image_vm.size = end - start;
    kernel_image_vm.flags = VM_MAP | VM_NO_GUARD;
    vm_area_add_early(&kernel_image_vm);
    vmalloc_init();
}

u64 vmalloc_page_kernel_prot()
{
    return PROT_NORMAL;
}

u64 pgprot_nx(u64 prot)
{
    return prot | PTE_PXN;
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    if (end <= start)
        return;
    if (end - start > (PAGE_SIZE << 9)) {
        flush_tlb_all();
        return;
    }
    dsb(ishst);
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
        __asm__ volatile("tlbi vaale1is, %0" ::"r"((a >> PAGE_SHIFT) & ((1UL << 44) - 1)) : "memory");
    dsb(ish);
    isb();
}

int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot,
                       unsigned int max_page_shift)
{
    BUG_ON(addr >= end);
    while (addr < end) {
        const unsigned long next = min((addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1), end);
        if (int err = vmap_pud_range(&swapper_pg_dir[index_at(addr, PGDIR_SHIFT)], addr, next,
                                     phys_addr, prot, max_page_shift))
            return err;
        phys_addr += next - addr;
        addr = next;
    }
    publish();
    return 0;
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot)
{
    return vmap_range_noflush(addr, end, phys_addr, pgprot_nx(prot), ioremap_max_page_shift);
}

// Frames that are not normal memory (device memory, typically), one page
// each, non-executable.
void *vmap_pfn(unsigned long *pfns, unsigned int count, u64 prot)
{
    vm_struct *area = get_vm_area_caller(static_cast<unsigned long>(count) * PAGE_SIZE, VM_IOREMAP,
                                         __builtin_return_address(0));
    if (!area)
        return nullptr;
    auto addr = reinterpret_cast<unsigned long>(area->addr);
    for (unsigned int i = 0; i < count; i++, addr += PAGE_SIZE) {
        if (WARN_ON_ONCE(pfn_valid(pfns[i])) ||
            vmap_range_noflush(addr, addr + PAGE_SIZE, PFN_PHYS(pfns[i]), pgprot_nx(prot), PAGE_SHIFT)) {
            free_vm_area(area);
            return nullptr;
        }
    }
    publish();
    return area->addr;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                               unsigned int page_shift)
{
    WARN_ON(page_shift < PAGE_SHIFT);
    int err = 0;
    if (page_shift <= PAGE_SHIFT) {
        err = vmap_small_pages_range_noflush(addr, end, prot, pages);
    } else {
        const unsigned long step = 1UL << (page_shift - PAGE_SHIFT);
        const unsigned long nr = (end - addr) >> PAGE_SHIFT;
        for (unsigned long i = 0; i < nr && !err; i += step) {
            const unsigned long a = addr + (i << PAGE_SHIFT);
            err = vmap_range_noflush(a, a + (1UL << page_shift), PFN_PHYS(page_to_pfn(pages[i])),
                                     prot, page_shift);
        }
    }
    publish();
    return err;
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                             unsigned int page_shift)
{
    return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

void __vunmap_range_noflush(unsigned long start, unsigned long end)
{
    BUG_ON(start >= end);
    unsigned long addr = start;
    while (addr < end) {
        const unsigned long next = min((addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1), end);
        u64 *pgd = &swapper_pg_dir[index_at(addr, PGDIR_SHIFT)];
        if ((READ_ONCE(*pgd) & DESC_TYPE_MASK) == DESC_TABLE)
            vunmap_pud_range(pgd, addr, next);
        addr = next;
    }
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
    __vunmap_range_noflush(start, end);
}

void vunmap_range(unsigned long addr, unsigned long end)
{
    vunmap_range_noflush(addr, end);
    flush_tlb_kernel_range(addr, end);
}

page *vmalloc_to_page(const void *vmalloc_addr)
{
    const auto addr = reinterpret_cast<unsigned long>(vmalloc_addr);
    const u64 pgd = READ_ONCE(swapper_pg_dir[index_at(addr, PGDIR_SHIFT)]);
    if (!pgd)
        return nullptr;
    if (WARN_ON_ONCE((pgd & DESC_TYPE_MASK) != DESC_TABLE))
        return nullptr;
    const u64 pud = READ_ONCE(table_va(pgd)[index_at(addr, PUD_SHIFT)]);
    if (!pud)
        return nullptr;
    if ((pud & DESC_TYPE_MASK) == DESC_BLOCK)
        return pfn_to_page(PHYS_PFN(pud & PTE_ADDR_MASK) + ((addr & (PUD_SIZE - 1)) >> PAGE_SHIFT));
    if (WARN_ON_ONCE((pud & DESC_TYPE_MASK) != DESC_TABLE))
        return nullptr;
    const u64 pmd = READ_ONCE(table_va(pud)[index_at(addr, PMD_SHIFT)]);
    if (!pmd)
        return nullptr;
    if ((pmd & DESC_TYPE_MASK) == DESC_BLOCK)
        return pfn_to_page(PHYS_PFN(pmd & PTE_ADDR_MASK) + ((addr & (PMD_SIZE - 1)) >> PAGE_SHIFT));
    if (WARN_ON_ONCE((pmd & DESC_TYPE_MASK) != DESC_TABLE))
        return nullptr;
    const u64 pte = READ_ONCE(table_va(pmd)[index_at(addr, PAGE_SHIFT)]);
    if (!(pte & PTE_VALID))
        return nullptr;
    return pfn_to_page(PHYS_PFN(pte & PTE_ADDR_MASK));
}

unsigned long vmalloc_to_pfn(const void *addr)
{
    return page_to_pfn(vmalloc_to_page(addr));
}

void vmap_cond_resched_lock(spinlock_t *lock)
{
    __cond_resched_lock(lock);
}
