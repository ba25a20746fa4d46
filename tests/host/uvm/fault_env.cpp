// Host stand-ins for the architecture's page-table primitives: plain stores,
// and TLB invalidations counted instead of issued; and the fixture of the
// tests that fault pages in.

#include "fault_env.h"

#include <cstdlib>

#include <asm/extable.h>
#include <kovra/dump_stack.h>
#include <kovra/memblock.h>
#include <kovra/panic.h>
#include <kovra/sched.h>

#include "kernel_env.h"
#include "physmem_host.h"

unsigned long uvm_tlb_flushes;

void set_table_entry(unsigned long *slot, phys_addr_t table)
{
    WRITE_ONCE(*slot, (table & PTE_ADDR_MASK) | USER_TABLE_DESC);
}

void set_pte_at(mm_struct *, unsigned long, pte_t *ptep, pte_t pte) { WRITE_ONCE(*ptep, pte); }

pte_t ptep_get_and_clear(mm_struct *, unsigned long, pte_t *ptep)
{
    return __atomic_exchange_n(ptep, 0UL, __ATOMIC_RELAXED);
}

int ptep_set_access_flags(vm_area_struct *area, unsigned long addr, pte_t *ptep, pte_t entry, int dirty)
{
    if (*ptep == entry)
        return 0;
    *ptep = entry;
    if (dirty)
        flush_tlb_page(area, addr);
    return 1;
}

void flush_tlb_mm(mm_struct *) { uvm_tlb_flushes++; }
void flush_tlb_page(vm_area_struct *, unsigned long) { uvm_tlb_flushes++; }
void flush_tlb_range(vm_area_struct *, unsigned long, unsigned long) { uvm_tlb_flushes++; }

const exception_table_entry *search_exception_tables(unsigned long) { return nullptr; }

void *pgd_alloc(mm_struct *) { return reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL)); }
void pgd_free(mm_struct *, void *pgd) { free_page(reinterpret_cast<unsigned long>(pgd)); }

namespace {
constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 16UL << 20;
}

void UserMemory::SetUp()
{
    kovra_physmem_setup(RAM_BASE, RAM_SIZE);
    memblock_host_reset();
    mm_host_reset();
    memory_host_reset();
    memblock_add(RAM_BASE, RAM_SIZE);
    memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {0, 0, (RAM_BASE + RAM_SIZE) >> PAGE_SHIFT, 0};
    free_area_init(max_zone_pfn);
    build_all_zonelists(nullptr);
    memblock_free_all();
    kovra_take_log();
    static bool maple_ready;
    if (!maple_ready)
        maple_tree_init();
    maple_ready = true;
    mm = new_mm();
    get_current()->mm = mm;
}

void UserMemory::TearDown()
{
    free_mm(mm);
    get_current()->mm = nullptr;
    mm_host_reset();
    kovra_physmem_release();
}

unsigned long UserMemory::free_pages_now()
{
    drain_local_pages(nullptr);
    unsigned long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        n += zone_page_state(&NODE_DATA(0)->node_zones[z], NR_FREE_PAGES);
    return n;
}

mm_struct *UserMemory::new_mm()
{
    auto *m = static_cast<mm_struct *>(std::calloc(1, sizeof(mm_struct) + 64));
    mt_init_flags(&m->area_tree, MAPLE_TRACK_GAPS | MAPLE_LOCK_EXTERN);
    mmap_init_lock(m);
    spin_lock_init(&m->page_table_lock);
    arch_pick_mmap_layout(m);
    m->page_table_root = pgd_alloc(m);
    return m;
}

void UserMemory::free_mm(mm_struct *m)
{
    exit_mmap(m);
    EXPECT_EQ(atomic_long_read(&m->page_table_bytes), 0);
    for (const auto &c : m->rss_counters)
        EXPECT_EQ(atomic_long_read(&c), 0);
    pgd_free(m, m->page_table_root);
    std::free(m);
}

vm_area_struct *UserMemory::area_in(mm_struct *m, unsigned long start, unsigned long pages, unsigned long flags)
{
    vm_area_struct *a = vm_area_alloc(m);
    a->vm_start = start;
    a->vm_end = start + pages * P;
    a->vm_flags = flags | VM_MAYREAD | VM_MAYWRITE;
    vma_set_page_prot(a);
    EXPECT_EQ(insert_vm_struct(m, a), 0);
    return a;
}

pte_t *UserMemory::pte_in(mm_struct *m, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(m, addr);
    if (pgd_none(*pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (pud_none(*pud))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, addr);
    return pmd_none(*pmd) ? nullptr : pte_offset(pmd, addr);
}

unsigned char *UserMemory::bytes_in(mm_struct *m, unsigned long addr)
{
    pte_t *p = pte_in(m, addr);
    return static_cast<unsigned char *>(__va((*p & PTE_ADDR_MASK) + (addr & (P - 1))));
}
