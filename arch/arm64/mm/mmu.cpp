// The kernel's own translation tables: the one builder of kernel mappings,
// and paging_init, which replaces the boot tables with swapper_pg_dir holding
// the image with its final permissions and the linear map of all RAM.

#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/panic.h>
#include <kovra/printk.h>
#include <kovra/sched.h>
#include <kovra/cpumask.h>
#include <kovra/gfp.h>
#include <kovra/init.h>
#include <kovra/string.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/patching.h>
#include <asm/pgtable.h>
#include <asm/spectre.h>
#include <asm/ptdump.h>
#include <asm/set_memory.h>
#include <asm/sysreg.h>
#include <kovra/vmalloc.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/memory_hotplug.h>
#include <kovra/slab.h>

extern "C" {
extern char _stext[], _etext[], __start_rodata[], __init_begin[], _sinittext[], _einittext[],
    __initdata_begin[];
extern char __init_end[], _end[], _text[], _sdata[];
extern char early_kernel_tables[], empty_root_table[];
extern char idmap_root_table_runtime[], __idmap_text_start[], __idmap_text_end[];
extern char __entry_tramp_text_start[], __entry_tramp_data_start[];
void idmap_cpu_replace_ttbr1(phys_addr_t ttbr1);
void idmap_kpti_install_ng_mappings(int cpu, int num_cpus, phys_addr_t temp_pgd, unsigned long window);
extern u32 __idmap_kpti_flag;
}

// swapper_pg_dir and tramp_pg_dir are placed by the linker script, one
// page apart.
phys_addr_t memstart_addr;

namespace {

typedef phys_addr_t (*pgtable_alloc_fn)(int shift);

constexpr int map_no_blocks = 1;
constexpr int map_no_contig = 2;
constexpr int map_no_exec = 4;
// The one mapping that stays global under isolation: the trampoline's own.
constexpr int map_global = 8;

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
    // Under isolation every kernel mapping carries the kernel's ASID, also
    // those made with a protection written out by hand.
    if (arm64_use_ng_mappings && !(flags & map_global))
        prot |= PTE_NG;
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

namespace {

// The identity map that outlives init: the code that switches TTBR1 runs
// from it whenever the kernel tables are replaced under a running kernel.
void create_idmap_runtime()
{
    u64 *pgd = edit_map(FIX_PGD, __pa_symbol(idmap_root_table_runtime));
    const phys_addr_t start = __pa_symbol(__idmap_text_start);
    __create_pgd_mapping(pgd, start, start, __idmap_text_end - __idmap_text_start, PROT_KERNEL_ROX,
                         early_pgtable_alloc, 0);
    // The rendezvous word of the non-global rewrite, written from there.
    const phys_addr_t flag = __pa_symbol(&__idmap_kpti_flag) & PAGE_MASK;
    __create_pgd_mapping(pgd, flag, flag, PAGE_SIZE, PROT_NORMAL, early_pgtable_alloc, 0);
    edit_unmap(FIX_PGD);
}

void cpu_install_idmap()
{
    write_sysreg(__pa_symbol(idmap_root_table_runtime), ttbr0_el1);
    isb();
}

// Back to no user table, or to the one the current task runs with.
void cpu_uninstall_idmap()
{
    write_sysreg(__pa_symbol(empty_root_table), ttbr0_el1);
    isb();
    local_flush_tlb_all();
    mm_struct *mm = current->active_mm;
    if (mm && mm != &init_mm)
        cpu_switch_mm(static_cast<pgd_t *>(mm->page_table_root), mm);
}

// The window the rewrite edits tables through: the top 2 MiB, which
// nothing else maps.
constexpr unsigned long KPTI_NG_TEMP_VA = ~((2UL << 20) - 1);

} // namespace

void paging_init()
{
    // Whether the kernel is unmapped while user code runs is settled here,
    // before any kernel mapping is made with the final protections.
    arm64_use_ng_mappings = kpti_wanted_early();
    if (arm64_use_ng_mappings)
        fixmap_make_ng();

    u64 *pgd = edit_map(FIX_PGD, __pa_symbol(swapper_pg_dir));
    map_kernel(pgd);
    map_mem(pgd);
    edit_unmap(FIX_PGD);

    // Replace TTBR1 from the identity map: the kernel cannot run on the
    // tables it is switching.
    idmap_cpu_replace_ttbr1(__pa_symbol(swapper_pg_dir));

    memblock_phys_free(__pa_symbol(early_kernel_tables), EARLY_KERNEL_PAGES * PAGE_SIZE);
    memblock_allow_resize();
    create_idmap_runtime();
}

void cpu_replace_ttbr1(const u64 *pgd)
{
    phys_addr_t ttbr1 = __pa_symbol(pgd);
    if (cpus_have_cap(ARM64_HAS_CNP)) {
        // Only the kernel's own table is shared by every CPU.
        if (pgd == swapper_pg_dir)
            ttbr1 |= 1; // CnP
        else
            pr_warn("cpu_replace_ttbr1: CnP only for swapper_pg_dir\n");
    }
    irqsave_guard irqs_off;
    cpu_install_idmap();
    idmap_cpu_replace_ttbr1(ttbr1);
    cpu_uninstall_idmap();
}

namespace {
// The temporary table's pages: taken before the stop-machine that runs the
// rewrite, since the page allocator's locks may sleep on this kernel.
unsigned long kpti_rewrite_pages[4];
} // namespace

void kpti_rewrite_pages_alloc()
{
    if (__atomic_load_n(&arm64_use_ng_mappings, __ATOMIC_ACQUIRE))
        return;
    for (unsigned long &p : kpti_rewrite_pages) {
        p = get_zeroed_page(GFP_KERNEL);
        if (!p)
            panic("kpti: no pages for the temporary table\n");
    }
}

void kpti_rewrite_pages_free()
{
    for (unsigned long &p : kpti_rewrite_pages) {
        if (p)
            free_page(p);
        p = 0;
    }
}

// Kernel mappings made global before isolation was decided become
// non-global. CPU 0 builds a temporary table whose level-3 page maps itself
// at the window and rewrites from the identity map while the other CPUs
// wait off the kernel tables.
void kpti_rewrite_kernel_tables()
{
    const int cpu = static_cast<int>(smp_processor_id());
    phys_addr_t temp_pgd = 0;
    if (cpu == 0) {
        const unsigned long *pages = kpti_rewrite_pages;
        if (!pages[3])
            panic("kpti: no pages for the temporary table\n");
        u64 *pte = reinterpret_cast<u64 *>(pages[0]), *pud = reinterpret_cast<u64 *>(pages[1]);
        u64 *pmd = reinterpret_cast<u64 *>(pages[2]), *pgd = reinterpret_cast<u64 *>(pages[3]);
        pgd[(KPTI_NG_TEMP_VA >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1)] = virt_to_phys(pud) | 3;
        pud[(KPTI_NG_TEMP_VA >> PUD_SHIFT) & (PTRS_PER_TABLE - 1)] = virt_to_phys(pmd) | 3;
        pmd[(KPTI_NG_TEMP_VA >> PMD_SHIFT) & (PTRS_PER_TABLE - 1)] = virt_to_phys(pte) | 3;
        pte[0] = virt_to_phys(pte) | 0x703;
        temp_pgd = virt_to_phys(pgd);
        dsb(ishst);
    }
    irqsave_guard irqs_off;
    cpu_install_idmap();
    idmap_kpti_install_ng_mappings(cpu, static_cast<int>(num_online_cpus()), temp_pgd, KPTI_NG_TEMP_VA);
    cpu_uninstall_idmap();
}

// The entry trampoline: mapped global at its alias in its own table (the
// only kernel text user space keeps), and at the same alias in the kernel's
// fixmap, with the page of addresses it reads after switching.
extern "C" int map_entry_trampoline()
{
    if (!arm64_use_ng_mappings)
        return 0;
    const phys_addr_t text = __pa_symbol(__entry_tramp_text_start);
    memset(tramp_pg_dir, 0, PAGE_SIZE);
    __create_pgd_mapping(tramp_pg_dir, text, TRAMP_VALIAS, TRAMP_TEXT_PAGES * PAGE_SIZE,
                         PROT_KERNEL_ROX & ~PTE_NG, late_pgtable_alloc, map_no_blocks | map_global);
    for (unsigned i = 0; i < TRAMP_TEXT_PAGES; i++)
        __set_fixmap(FIX_ENTRY_TRAMP_TEXT1 - i, text + i * PAGE_SIZE, PROT_KERNEL_ROX);
    __set_fixmap(FIX_ENTRY_TRAMP_DATA, __pa_symbol(__entry_tramp_data_start), PROT_NORMAL_RO);
    return 0;
}
core_initcall(map_entry_trampoline);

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

// Patching writes through the fixmap, so nothing needs the image's text and
// read-only data writable at their linear-map alias after start-up.
void mark_linear_text_alias_ro()
{
    patching_seal_text_alias();
    const phys_addr_t start = __pa_symbol(_stext);
    update_mapping_prot(start, reinterpret_cast<unsigned long>(phys_to_virt(start)),
                        __pa_symbol(__init_begin) - start, PROT_NORMAL_RO);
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

// ---- The virtual memory map and hot-plugged memory ----
//
// These run after paging_init, so table pages are reached through the
// linear map for reading; new entries still go through the builder.

namespace {

// Block entries of the descriptor array: valid block, inner shareable,
// access flag, never executable (given in page form: the builder turns it
// into a block).
constexpr u64 PROT_VMEMMAP_BLOCK = 0x0060000000000703UL;

// The entry mapping addr at the level of `shift`, or null when a level
// above is missing or is a block.
u64 *kernel_entry(unsigned long addr, int shift)
{
    u64 *table = swapper_pg_dir;
    for (int s = PGDIR_SHIFT;; s -= 9) {
        u64 *entry = &table[(addr >> s) & (PTRS_PER_TABLE - 1)];
        if (s == shift)
            return entry;
        const u64 v = READ_ONCE(*entry);
        if ((v & 3) != 3)
            return nullptr;
        table = static_cast<u64 *>(phys_to_virt(v & PTE_ADDR_MASK));
    }
}

void map_kernel_range(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot, int flags)
{
    u64 *pgd = edit_map(FIX_PGD, __pa_symbol(swapper_pg_dir));
    __create_pgd_mapping(pgd, phys, virt, size, prot,
                         slab_is_available() ? late_pgtable_alloc : early_pgtable_alloc, flags);
    edit_unmap(FIX_PGD);
}

void free_hotplug_page_range(phys_addr_t phys, unsigned long size, struct vmem_altmap *altmap)
{
    if (altmap) {
        altmap->alloc -= size >> PAGE_SHIFT;
        return;
    }
    struct page *page = pfn_to_page(PHYS_PFN(phys));
    if (PageReserved(page)) {
        // Boot memory backing a boot section: hand it over page by page.
        WARN_ON_ONCE(1);
        free_reserved_area(phys_to_virt(phys), static_cast<char *>(phys_to_virt(phys)) + size, -1,
                           nullptr);
        return;
    }
    __free_pages(page, static_cast<unsigned int>(__builtin_ctzl(size >> PAGE_SHIFT)));
}

// Clears the page and block entries of [addr, end); with free_mapped the
// memory they map is released once no TLB can still reach it. Tables stay.
void unmap_kernel_level(u64 *table, int shift, unsigned long addr, unsigned long end, bool free_mapped,
                        struct vmem_altmap *altmap)
{
    const unsigned long size = 1UL << shift;
    for (unsigned long next; addr < end; addr = next) {
        next = min((addr + size) & ~(size - 1), end);
        u64 *entry = &table[(addr >> shift) & (PTRS_PER_TABLE - 1)];
        const u64 v = READ_ONCE(*entry);
        if (!v)
            continue;
        if (WARN_ON(!(v & PTE_VALID)))
            continue;
        if (shift != PAGE_SHIFT && (v & 3) == 3) {
            unmap_kernel_level(static_cast<u64 *>(phys_to_virt(v & PTE_ADDR_MASK)), shift - 9, addr,
                               next, free_mapped, altmap);
            continue;
        }
        // A block only partly in the range keeps mapping the rest.
        if ((addr & (size - 1)) || next - addr != size) {
            WARN_ONCE(1, "partial unmap of a %#lx block at %#lx\n", size, addr);
            continue;
        }
        WRITE_ONCE(*entry, 0UL);
        if (free_mapped) {
            WARN_ON(v & PTE_CONT);
            flush_tlb_kernel_range(addr, next);
            free_hotplug_page_range(v & PTE_ADDR_MASK, size, altmap);
        }
    }
}

} // namespace

int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
    for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
        // Descriptors already inside a 2 MiB block need nothing.
        u64 *pmd = kernel_entry(addr, PMD_SHIFT);
        if (pmd && (READ_ONCE(*pmd) & 3) == 1)
            continue;
        u64 *pte = kernel_entry(addr, PAGE_SHIFT);
        if (!pte || !READ_ONCE(*pte)) {
            void *p = vmemmap_alloc_block_buf(PAGE_SIZE, node, altmap);
            if (!p)
                return -ENOMEM;
            map_kernel_range(virt_to_phys(p), addr, PAGE_SIZE, PROT_NORMAL, map_no_blocks | map_no_exec);
            pte = kernel_entry(addr, PAGE_SHIFT);
        }
        vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
    }
    return 0;
}

int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
    WARN_ON(start < VMEMMAP_START || end > VMEMMAP_END);
    if (end - start < PMD_SIZE)
        return vmemmap_populate_basepages(start, end, node, altmap);
    if (WARN_ON_ONCE(end - start > PMD_SIZE))
        end = start + PMD_SIZE;

    for (unsigned long addr = start, next; addr < end; addr = next) {
        next = min((addr + PMD_SIZE) & PMD_MASK, end);
        u64 *pmd = kernel_entry(addr, PMD_SHIFT);
        const u64 v = pmd ? READ_ONCE(*pmd) : 0;
        if ((v & 3) == 1) {
            vmemmap_verify(pmd, node, addr, next);
            continue;
        }
        if (!v && !((addr | next) & ~PMD_MASK)) {
            void *p = vmemmap_alloc_block_buf(PMD_SIZE, node, altmap);
            if (p) {
                map_kernel_range(virt_to_phys(p), addr, PMD_SIZE, PROT_VMEMMAP_BLOCK, map_no_exec);
                continue;
            }
        }
        if (vmemmap_populate_basepages(addr, next, node, altmap))
            return -ENOMEM;
    }
    return 0;
}

void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
    WARN_ON(start < VMEMMAP_START || end > VMEMMAP_END);
    unmap_kernel_level(swapper_pg_dir, PGDIR_SHIFT, start, end, true, altmap);
}

int create_hotplug_linear_mapping(u64 start, u64 size)
{
    const int flags = map_no_exec | (can_set_direct_map() ? map_no_blocks | map_no_contig : 0);
    map_kernel_range(start, reinterpret_cast<unsigned long>(phys_to_virt(start)), size,
                     PROT_NORMAL_TAGGED, flags);
    return 0;
}

void remove_hotplug_linear_mapping(u64 start, u64 size)
{
    const unsigned long va = reinterpret_cast<unsigned long>(phys_to_virt(start));
    WARN_ON(va + size > PAGE_END);
    unmap_kernel_level(swapper_pg_dir, PGDIR_SHIFT, va, va + size, false, nullptr);
    flush_tlb_kernel_range(va, va + size);
}
