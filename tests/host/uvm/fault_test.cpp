// Anonymous-memory faults on a host page allocator: zero-page reads,
// first writes, copy-on-write and teardown.

#include "fault_env.h"

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/rmap.h>

namespace {

using Fault = UserMemory;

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
    page_dup_anon_rmap(pg);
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

// The fault path hands the area back with the lock held.
void unlock_after_lookup(mm_struct *m) KOVRA_NO_TSA { mmap_read_unlock(m); }

TEST_F(Fault, StackGrowthKeepsTheGuardGap)
{
    constexpr unsigned long STACK = 0x40000000, GAP = 256 * P;
    struct Case {
        unsigned long below_flags; // area ending one page under the gap below the new start
        bool grows;
    };
    for (const Case &c : {Case{RW, false}, Case{VM_NONE, true}, Case{RW | VM_GROWSDOWN, true}}) {
        SCOPED_TRACE(c.below_flags);
        const unsigned long fault_at = STACK - 2 * P;
        area(fault_at - GAP + P - 4 * P, 4, c.below_flags);
        vm_area_struct *stack = area(STACK, 4, RW | VM_GROWSDOWN);
        vm_area_struct *found = lock_mm_and_find_vma(mm, fault_at + 8, nullptr);
        EXPECT_EQ(found != nullptr, c.grows);
        if (found) {
            EXPECT_EQ(found, stack);
            EXPECT_EQ(stack->vm_start, fault_at);
            unlock_after_lookup(mm);
        }
        exit_mmap(mm);
        mt_init_flags(&mm->area_tree, MAPLE_TRACK_GAPS | MAPLE_LOCK_EXTERN);
    }
}

TEST_F(Fault, SpecialMappingServesItsPagesOnly)
{
    struct page *pages[3] = {alloc_page(GFP_KERNEL | __GFP_ZERO), alloc_page(GFP_KERNEL | __GFP_ZERO), nullptr};
    static_cast<unsigned char *>(page_address(pages[1]))[0] = 0x5a;
    static const special_mapping vdso = {"[test]", pages, nullptr, nullptr};
    constexpr unsigned long AT = 0x700000;
    vm_area_struct *a = _install_special_mapping(mm, AT, 3 * P, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC, &vdso);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_TRUE(vma_is_special_mapping(a, &vdso));
    EXPECT_NE(a->vm_flags & VM_DONTEXPAND, 0u);

    ASSERT_EQ(handle_mm_fault(a, AT + P + 8, 0, nullptr), 0u);
    EXPECT_EQ(pte_pfn(*pte_of(AT + P)), page_to_pfn(pages[1]));
    EXPECT_EQ(user_bytes(AT + P)[0], 0x5a);
    EXPECT_EQ(page_ref_count(pages[1]), 2);
    // Past the end of the page array.
    EXPECT_EQ(handle_mm_fault(a, AT + 2 * P, 0, nullptr), VM_FAULT_SIGBUS);
    // Never split.
    EXPECT_EQ(do_munmap(mm, AT + P, P, nullptr), -EINVAL);

    // Unmapping hands the mapping's reference back; the pages stay the owner's.
    ASSERT_EQ(do_munmap(mm, AT, 3 * P, nullptr), 0);
    EXPECT_EQ(page_ref_count(pages[1]), 1);
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_FILEPAGES]), 0);
    __free_page(pages[0]);
    __free_page(pages[1]);
}

} // namespace
