// The kernel's own translation tables: the one builder of kernel mappings,
// and paging_init, which replaces the boot tables with swapper_pg_dir holding
// the image with its final permissions and the linear map of all RAM.

#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/ptdump.h>
#include <asm/set_memory.h>
#include <asm/sysreg.h>
#include <kovra/vmalloc.h>

extern "C" {
extern char _stext[], _etext[], __start_rodata[], __init_begin[], _sinittext[], _einittext[],
    __initdata_begin[];
extern char __init_end[], _end[], _text[], _sdata[];
extern char early_kernel_tables[], empty_root_table[];
void idmap_cpu_replace_ttbr1(phys_addr_t ttbr1);
}

alignas(PAGE_SIZE) u64 swapper_pg_dir[PTRS_PER_TABLE];
phys_addr_t memstart_addr;

namespace {

typedef phys_addr_t (*pgtable_alloc_fn)(int shift);

constexpr int map_no_blocks = 1;
constexpr int map_no_contig = 2;
constexpr int map_no_exec = 4;

// Table pages are edited through a fixmap slot per level: the linear map
// they would otherwise be reached through may not exist yet.
u64 *edit_map(unsigned slot, phys_addr_t table)
{
    __set_fixmap(slot, table, PROT_NORMAL);
    return reinterpret_cast<u64 *>(fix_to_virt(slot));
}

void edit_unmap(unsigned slot)
{
    __set_fixmap(slot, 0, 0);
}

phys_addr_t early_pgtable_alloc(int)
{
    const phys_addr_t phys = memblock_phys_alloc_range(PAGE_SIZE, PAGE_SIZE, 0, MEMBLOCK_ALLOC_NOLEAKTRACE);
    if (!phys)
        panic("Failed to allocate page table page\n");
    u64 *p = edit_map(FIX_PTE, phys);
    memset(p, 0, PAGE_SIZE);
    edit_unmap(FIX_PTE);
    return phys;
}

// Only permission-like bits may change on a live entry: anything else needs
// break-before-make, which the builder never does.
bool pgattr_change_is_safe(u64 old_val, u64 new_val)
{
    if (!old_val || !new_val)
        return true;
    if ((old_val & PTE_NG) && !(new_val & PTE_NG))
        return false;
    if ((old_val | new_val) & PTE_CONT)
        return false;
    u64 mask = PTE_RDONLY | PTE_NG | PTE_DBM | PTE_PXN;
    const u64 attr_old = (old_val >> 2) & 7, attr_new = (new_val >> 2) & 7;
    if (attr_old <= MT_NORMAL_TAGGED && attr_new <= MT_NORMAL_TAGGED)
        mask |= PTE_ATTRINDX(7);
    return ((old_val ^ new_val) & ~mask) == 0;
}

[[noreturn]] void bug_mapping(const char *what)
{
    panic("kernel mapping: %s", what);
}

void set_entry(u64 *entry, u64 val)
{
    if (!pgattr_change_is_safe(*entry, val))
        bug_mapping("unsafe attribute change");
    WRITE_ONCE(*entry, val);
    if ((val & PTE_VALID) && !(val & PTE_USER) && (val & PTE_UXN)) {
        dsb(ishst);
        isb();
    }
}

// Descends from the entry at one level to the table below, creating it when
// the entry is empty.
phys_addr_t next_table(u64 *entry, int shift, u64 table_flags, pgtable_alloc_fn alloc)
{
    u64 e = READ_ONCE(*entry);
    if (!e) {
        if (!alloc)
            bug_mapping("no table allocator");
        e = alloc(shift) | table_flags;
        WRITE_ONCE(*entry, e);
        dsb(ishst);
        isb();
    }
    if ((e & 3) != 3)
        bug_mapping("expected a table");
    return e & PTE_ADDR_MASK;
}

struct mapping {
    u64 prot;
    u64 table_flags;
    int flags;
    pgtable_alloc_fn alloc;
};

void map_ptes(phys_addr_t table, unsigned long addr, unsigned long end, phys_addr_t phys, const mapping &m)
{
    u64 *pte = edit_map(FIX_PTE, table);
    for (; addr < end; addr += PAGE_SIZE, phys += PAGE_SIZE)
        set_entry(&pte[(addr >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1)], (phys & PTE_ADDR_MASK) | m.prot);
    edit_unmap(FIX_PTE);
}

void map_pmds(phys_addr_t table, unsigned long addr, unsigned long end, phys_addr_t phys, const mapping &m)
{
    u64 *pmd = edit_map(FIX_PMD, table);
    while (addr < end) {
        const unsigned long next = min((addr + PMD_SIZE) & PMD_MASK, end);
        u64 *entry = &pmd[(addr >> PMD_SHIFT) & (PTRS_PER_TABLE - 1)];
        if (!(m.flags & map_no_blocks) && !((addr | next | phys) & ~PMD_MASK)) {
            set_entry(entry, (phys & PTE_ADDR_MASK) | (m.prot & ~PTE_TABLE_BIT) | PTE_VALID);
        } else {
            if ((READ_ONCE(*entry) & 3) == 1)
                bug_mapping("block where a table is needed");
            const phys_addr_t pte = next_table(entry, PAGE_SHIFT, m.table_flags, m.alloc);
            edit_unmap(FIX_PMD);
            map_ptes(pte, addr, next, phys, m);
            pmd = edit_map(FIX_PMD, table);
        }
        phys += next - addr;
        addr = next;
    }
    edit_unmap(FIX_PMD);
}

void map_puds(phys_addr_t table, unsigned long addr, unsigned long end, phys_addr_t phys, const mapping &m)
{
    u64 *pud = edit_map(FIX_PUD, table);
    while (addr < end) {
        const unsigned long next = min((addr + PUD_SIZE) & ~(PUD_SIZE - 1), end);
        u64 *entry = &pud[(addr >> PUD_SHIFT) & (PTRS_PER_TABLE - 1)];
        if (!(m.flags & map_no_blocks) && !((addr | next | phys) & (PUD_SIZE - 1))) {
            set_entry(entry, (phys & PTE_ADDR_MASK) | (m.prot & ~PTE_TABLE_BIT) | PTE_VALID);
        } else {
            if ((READ_ONCE(*entry) & 3) == 1)
                bug_mapping("block where a table is needed");
            const phys_addr_t pmd = next_table(entry, PMD_SHIFT, m.table_flags, m.alloc);
            edit_unmap(FIX_PUD);
            map_pmds(pmd, addr, next, phys, m);
            pud = edit_map(FIX_PUD, table);
        }
        phys += next - addr;
        addr = next;
    }
    edit_unmap(FIX_PUD);
}

// pgd is reached through its own virtual address (the image or slot 1493).
void __create_pgd_mapping(u64 *pgd, phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot,
                          pgtable_alloc_fn alloc, int flags)
{
    if ((phys ^ virt) & ~PAGE_MASK)
        bug_mapping("misaligned physical and virtual addresses");
    phys &= PAGE_MASK;
    unsigned long addr = virt & PAGE_MASK;
    const unsigned long end = ALIGN_UP(virt + size, PAGE_SIZE);
    const mapping m{prot, (flags & map_no_exec) ? TABLE_DESC_FLAGS_NX : TABLE_DESC_FLAGS, flags, alloc};

    while (addr < end) {
        const unsigned long next = min((addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1), end);
        u64 *entry = &pgd[(addr >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1)];
        const phys_addr_t pud = next_table(entry, PUD_SHIFT, m.table_flags, alloc);
        map_puds(pud, addr, next, phys, m);
        phys += next - addr;
        addr = next;
    }
}

void map_kernel_segment(u64 *pgd, const char *start, const char *end, u64 prot, int flags)
{
    const phys_addr_t pa = __pa_symbol(start);
    __create_pgd_mapping(pgd, pa, reinterpret_cast<unsigned long>(start), end - start, prot,
                         early_pgtable_alloc, flags);
}

void map_kernel(u64 *pgd)
{
    map_kernel_segment(pgd, _stext, _etext, PROT_KERNEL_ROX, 0);
    map_kernel_segment(pgd, __start_rodata, __init_begin, PROT_NORMAL, map_no_contig);
    map_kernel_segment(pgd, _sinittext, __initdata_begin, PROT_KERNEL_ROX, 0);
    map_kernel_segment(pgd, __initdata_begin, __init_end, PROT_NORMAL, 0);
    map_kernel_segment(pgd, _sdata, _end, PROT_NORMAL, 0);

    // The fixmap keeps working across the switch: share its level-1 table.
    const unsigned idx = (FIXADDR_TOP >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1);
    if (pgd[idx])
        bug_mapping("fixmap slot already used");
    const u64 *early = reinterpret_cast<const u64 *>(early_kernel_tables);
    pgd[idx] = early[idx];
}

void map_mem(u64 *pgd)
{
    const phys_addr_t kernel_start = __pa_symbol(_stext);
    const phys_addr_t kernel_end = __pa_symbol(__init_begin);
    // Text and read-only data get no writable linear alias.
    memblock_mark_nomap(kernel_start, kernel_end - kernel_start);

    // Single pages of the linear map change permissions later (the alias
    // of a read-only vmalloc area): no block may cover them.
    const int linear_flags = can_set_direct_map() ? map_no_blocks : 0;
    u64 i;
    phys_addr_t start, end;
    for_each_mem_range(i, &start, &end) {
        if (start >= end)
            break;
        __create_pgd_mapping(pgd, start, reinterpret_cast<unsigned long>(phys_to_virt(start)),
                             end - start, PROT_NORMAL_TAGGED, early_pgtable_alloc, map_no_exec | linear_flags);
    }
    __create_pgd_mapping(pgd, kernel_start, reinterpret_cast<unsigned long>(phys_to_virt(kernel_start)),
                         kernel_end - kernel_start, PROT_NORMAL, early_pgtable_alloc,
                         map_no_contig | map_no_exec);
    memblock_clear_nomap(kernel_start, kernel_end - kernel_start);
}

// Device mappings come after boot memory was handed to the page allocator.
phys_addr_t late_pgtable_alloc(int)
{
    const unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        panic("Failed to allocate page table page\n");
    return virt_to_phys(reinterpret_cast<void *>(page));
}

} // namespace

void create_kernel_device_mapping(phys_addr_t phys, unsigned long virt, phys_addr_t size)
{
    u64 *pgd = edit_map(FIX_PGD, __pa_symbol(swapper_pg_dir));
    __create_pgd_mapping(pgd, phys, virt, size, PROT_DEVICE_nGnRE, late_pgtable_alloc,
                         map_no_blocks | map_no_exec);
    edit_unmap(FIX_PGD);
}

void *phys_to_virt(phys_addr_t phys)
{
    return reinterpret_cast<void *>((phys - memstart_addr) | PAGE_OFFSET);
}

phys_addr_t virt_to_phys(const void *addr)
{
    const unsigned long va = reinterpret_cast<unsigned long>(addr);
    return (va & ((1UL << 48) - 1)) + memstart_addr;
}

void paging_init()
{
    u64 *pgd = edit_map(FIX_PGD, __pa_symbol(swapper_pg_dir));
    map_kernel(pgd);
    map_mem(pgd);
    edit_unmap(FIX_PGD);

    // Replace TTBR1 from the identity map: the kernel cannot run on the
    // tables it is switching.
    idmap_cpu_replace_ttbr1(__pa_symbol(swapper_pg_dir));

    memblock_phys_free(__pa_symbol(early_kernel_tables), EARLY_KERNEL_PAGES * PAGE_SIZE);
    memblock_allow_resize();
}

// Permission changes of live kernel mappings: the builder only changes bits
// that need no break-before-make, and never allocates here.
void update_mapping_prot(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot)
{
    if (virt < PAGE_OFFSET) {
        pr_warn("BUG: not updating mapping for %pa at 0x%016lx - outside kernel range\n", &phys, virt);
        return;
    }
    u64 *pgd = edit_map(FIX_PGD, __pa_symbol(swapper_pg_dir));
    __create_pgd_mapping(pgd, phys, virt, size, prot, nullptr, map_no_contig);
    edit_unmap(FIX_PGD);
    flush_tlb_kernel_range(virt, virt + size);
}

// The whole segment up to init: the bug table, which once-only warnings
// write to, lives in data.
void mark_rodata_ro()
{
    const auto start = reinterpret_cast<unsigned long>(__start_rodata);
    update_mapping_prot(__pa_symbol(__start_rodata), start,
                        reinterpret_cast<unsigned long>(__init_begin) - start, PROT_NORMAL_RO);
    ptdump_check_wx();
    ptdump_boot_show();
}
