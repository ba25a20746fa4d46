// Anonymous-memory faults on a host page allocator: zero-page reads,
// first writes, copy-on-write and teardown.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../../../mm/internal.h"

#include <asm/pgtable.h>
#include <kovra/memblock.h>
#include <kovra/mm.h>
#include <kovra/sched.h>
#include <kovra/uaccess.h>

#include "fault_env.h"
#include "kernel_env.h"
#include "physmem_host.h"

namespace {

constexpr phys_addr_t RAM_BASE = 0x40000000, RAM_SIZE = 16UL << 20;
constexpr unsigned long P = PAGE_SIZE;

// Pages on per-CPU lists count as free once drained.
unsigned long free_pages_now()
{
    drain_local_pages(nullptr);
    unsigned long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        n += zone_page_state(&NODE_DATA(0)->node_zones[z], NR_FREE_PAGES);
    return n;
}

class Fault : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovra_physmem_setup(RAM_BASE, RAM_SIZE);
        memblock_host_reset();
        mm_host_reset();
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

        mm = static_cast<mm_struct *>(std::calloc(1, sizeof(mm_struct) + 64));
        mt_init_flags(&mm->area_tree, MAPLE_TRACK_GAPS | MAPLE_LOCK_EXTERN);
        mmap_init_lock(mm);
        spin_lock_init(&mm->page_table_lock);
        mm->page_table_root = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
        get_current()->mm = mm;
    }
    void TearDown() override
    {
        unmap_vmas(mm, 0, TASK_SIZE_MAX);
        free_pgtables(mm, 0, 0);
        EXPECT_EQ(atomic_long_read(&mm->page_table_bytes), 0);
        EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 0);
        unsigned long index = 0;
        while (auto *a = static_cast<vm_area_struct *>(mt_find(&mm->area_tree, &index, MAPLE_MAX_INDEX)))
            vm_area_free(a);
        __mt_destroy(&mm->area_tree);
        free_page(reinterpret_cast<unsigned long>(mm->page_table_root));
        get_current()->mm = nullptr;
        std::free(mm);
        mm_host_reset();
        kovra_physmem_release();
    }

    vm_area_struct *area(unsigned long start, unsigned long pages, unsigned long flags)
    {
        vm_area_struct *a = vm_area_alloc(mm);
        a->vm_start = start;
        a->vm_end = start + pages * P;
        a->vm_flags = flags | VM_MAYREAD | VM_MAYWRITE;
        vma_set_page_prot(a);
        EXPECT_EQ(insert_vm_struct(mm, a), 0);
        return a;
    }

    pte_t *pte_of(unsigned long addr)
    {
        pgd_t *pgd = pgd_offset(mm, addr);
        if (pgd_none(*pgd))
            return nullptr;
        pud_t *pud = pud_offset(pgd, addr);
        if (pud_none(*pud))
            return nullptr;
        pmd_t *pmd = pmd_offset(pud, addr);
        return pmd_none(*pmd) ? nullptr : pte_offset(pmd, addr);
    }

    unsigned char *user_bytes(unsigned long addr)
    {
        pte_t *p = pte_of(addr);
        return static_cast<unsigned char *>(__va((*p & PTE_ADDR_MASK) + (addr & (P - 1))));
    }

    mm_struct *mm = nullptr;
};

constexpr unsigned long RW = VM_READ | VM_WRITE;

TEST_F(Fault, ReadMapsZeroPageThenWriteCopies)
{
    vm_area_struct *a = area(0x400000, 4, RW);
    ASSERT_EQ(handle_mm_fault(a, 0x401008, 0, nullptr), 0u);
    const pte_t zero = *pte_of(0x401000);
    EXPECT_TRUE(pte_special(zero));
    EXPECT_FALSE(pte_write(zero));
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 0);
    // A second read of another page shares the same zero page.
    ASSERT_EQ(handle_mm_fault(a, 0x402000, 0, nullptr), 0u);
    EXPECT_EQ(pte_pfn(*pte_of(0x402000)), pte_pfn(zero));
    const unsigned long before = free_pages_now();
    ASSERT_EQ(handle_mm_fault(a, 0x401008, 0, nullptr), 0u); // already mapped: nothing new
    EXPECT_EQ(free_pages_now(), before);

    // Writing breaks away from the zero page into a private zeroed page.
    ASSERT_EQ(handle_mm_fault(a, 0x401008, FAULT_FLAG_WRITE, nullptr), VM_FAULT_WRITE);
    const pte_t w = *pte_of(0x401000);
    EXPECT_NE(pte_pfn(w), pte_pfn(zero));
    EXPECT_TRUE(pte_write(w) && pte_dirty(w) && !pte_special(w));
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 1);
    for (unsigned i = 0; i < P; i++)
        ASSERT_EQ(user_bytes(0x401000)[i], 0);
}

TEST_F(Fault, FirstWriteAllocatesDirectly)
{
    vm_area_struct *a = area(0x400000, 4, RW);
    const unsigned long before = free_pages_now();
    ASSERT_EQ(handle_mm_fault(a, 0x403ff8, FAULT_FLAG_WRITE, nullptr), 0u);
    const pte_t e = *pte_of(0x403000);
    EXPECT_TRUE(pte_write(e) && pte_dirty(e) && pte_young(e) && !pte_special(e));
    EXPECT_EQ(e & PTE_RDONLY, 0u);
    // One data page and three table levels.
    EXPECT_EQ(before - free_pages_now(), 4u);
    EXPECT_EQ(atomic_long_read(&mm->page_table_bytes), static_cast<long>(3 * P));
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 1);
}

TEST_F(Fault, SharedAnonymousWithoutObjectIsBusError)
{
    vm_area_struct *a = area(0x400000, 1, RW | VM_SHARED);
    EXPECT_EQ(handle_mm_fault(a, 0x400000, 0, nullptr), VM_FAULT_SIGBUS);
}

TEST_F(Fault, CopyOnWriteOnlyWhenShared)
{
    vm_area_struct *a = area(0x400000, 2, RW);
    ASSERT_EQ(handle_mm_fault(a, 0x400000, FAULT_FLAG_WRITE, nullptr), 0u);
    user_bytes(0x400000)[5] = 42;
    // Made read-only (as fork does) with a second reference to the page.
    pte_t *ptep = pte_of(0x400000);
    *ptep = pte_wrprotect(*ptep);
    struct page *pg = pfn_to_page(pte_pfn(*ptep));
    get_page(pg);
    ASSERT_EQ(handle_mm_fault(a, 0x400000, FAULT_FLAG_WRITE, nullptr), VM_FAULT_WRITE);
    EXPECT_NE(pte_pfn(*ptep), page_to_pfn(pg));
    EXPECT_EQ(user_bytes(0x400000)[5], 42);
    EXPECT_EQ(page_ref_count(pg), 1);
    // The other holder lets go of its copy.
    atomic_dec(&pg->_mapcount);
    __free_page(pg);
    // Sole user: write-protecting again and writing reuses the page.
    *ptep = pte_wrprotect(*ptep);
    const unsigned long pfn = pte_pfn(*ptep);
    ASSERT_EQ(handle_mm_fault(a, 0x400000, FAULT_FLAG_WRITE, nullptr), VM_FAULT_WRITE);
    EXPECT_EQ(pte_pfn(*ptep), pfn);
    EXPECT_TRUE(pte_write(*ptep));
}

TEST_F(Fault, TeardownReturnsPagesAndTables)
{
    const unsigned long before = free_pages_now();
    vm_area_struct *a = area(0x400000, 600, RW); // spans two last-level tables
    for (unsigned long addr = 0x400000; addr < 0x400000 + 600 * P; addr += 37 * P)
        ASSERT_EQ(handle_mm_fault(a, addr, FAULT_FLAG_WRITE, nullptr), 0u);
    EXPECT_LT(free_pages_now(), before);
    const unsigned long flushes = uvm_tlb_flushes;
    unmap_vmas(mm, 0x400000, 0x400000 + 600 * P);
    free_pgtables(mm, 0, 0);
    EXPECT_GT(uvm_tlb_flushes, flushes);
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 0);
    EXPECT_EQ(free_pages_now(), before);
    EXPECT_EQ(atomic_long_read(&mm->page_table_bytes), 0);
}

} // namespace
