// mremap: shrinking and growing in place, moves that carry the entries (and
// so the pages) over without copying, and the requests it refuses.

#include "fault_env.h"

#include <abi/mman.h>
#include <kovra/err.h>
#include <kovra/errno.h>

namespace {

class Mremap : public UserMemory {
protected:
    void fill(unsigned long addr, unsigned long pages)
    {
        for (unsigned long i = 0; i < pages; i++) {
            unsigned long a = addr + i * P;
            ASSERT_EQ(handle_mm_fault(vma_lookup(mm, a), a, FAULT_FLAG_WRITE, nullptr), 0u);
            user_bytes(a)[0] = static_cast<unsigned char>(i + 1);
        }
    }
    long remap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
               unsigned long new_addr = 0)
    {
        return static_cast<long>(do_mremap(addr, old_len, new_len, flags, new_addr));
    }
};

constexpr unsigned long BASE = 0x400000, MAYMOVE = MREMAP_MAYMOVE, FIXED = MREMAP_FIXED,
                        DONTUNMAP = MREMAP_DONTUNMAP;

TEST_F(Mremap, ShrinkAndGrowInPlace)
{
    area(BASE, 4, RW | VM_ACCOUNT);
    fill(BASE, 4);
    EXPECT_EQ(remap(BASE, 4 * P, 2 * P, 0), static_cast<long>(BASE));
    EXPECT_EQ(vma_lookup(mm, BASE)->vm_end, BASE + 2 * P);
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 2);
    EXPECT_EQ(remap(BASE, 2 * P, 6 * P, 0), static_cast<long>(BASE));
    EXPECT_EQ(vma_lookup(mm, BASE)->vm_end, BASE + 6 * P);
    EXPECT_EQ(mm->area_count, 1);
    EXPECT_EQ(user_bytes(BASE + P)[0], 2);
}

TEST_F(Mremap, MoveCarriesThePages)
{
    area(BASE, 3, RW | VM_ACCOUNT);
    area(BASE + 3 * P, 1, VM_READ); // blocks growing in place
    fill(BASE, 3);
    const unsigned long pfn = pte_pfn(*pte_of(BASE + 2 * P));
    const unsigned long before = free_pages_now(), total = mm->total_vm;
    const long tables = atomic_long_read(&mm->page_table_bytes);
    EXPECT_EQ(remap(BASE, 3 * P, 5 * P, 0), -ENOMEM);

    const long to = remap(BASE, 3 * P, 5 * P, MAYMOVE);
    ASSERT_FALSE(IS_ERR_VALUE(static_cast<unsigned long>(to)));
    const unsigned long n = static_cast<unsigned long>(to);
    EXPECT_NE(n, BASE);
    EXPECT_EQ(vma_lookup(mm, BASE), nullptr);
    EXPECT_EQ(vma_lookup(mm, n)->vm_end, n + 5 * P);
    EXPECT_EQ(pte_pfn(*pte_of(n + 2 * P)), pfn);
    for (unsigned long i = 0; i < 3; i++)
        EXPECT_EQ(user_bytes(n + i * P)[0], i + 1);
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 3);
    // Only new page-table pages were taken; no data page was copied or leaked.
    EXPECT_EQ((before - free_pages_now()) * P, static_cast<unsigned long>(atomic_long_read(&mm->page_table_bytes) - tables));
    EXPECT_EQ(mm->total_vm - total, 2u);
}

TEST_F(Mremap, FixedAndDontUnmap)
{
    area(BASE, 2, RW | VM_ACCOUNT);
    fill(BASE, 2);
    area(0x600000, 1, RW); // replaced by the fixed move
    EXPECT_EQ(remap(BASE, 2 * P, 2 * P, MAYMOVE | FIXED, 0x600000), 0x600000);
    EXPECT_EQ(user_bytes(0x601000)[0], 2);
    EXPECT_EQ(vma_lookup(mm, BASE), nullptr);

    EXPECT_EQ(remap(0x600000, 2 * P, 2 * P, MAYMOVE | FIXED | DONTUNMAP, 0x800000), 0x800000);
    EXPECT_EQ(user_bytes(0x800000)[0], 1);
    // The old range stays mapped, empty: it reads as new memory.
    vm_area_struct *old = vma_lookup(mm, 0x600000);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(handle_mm_fault(old, 0x600000, 0, nullptr), 0u);
    EXPECT_TRUE(pte_special(*pte_of(0x600000)));
}

TEST_F(Mremap, Refusals)
{
    area(BASE, 2, RW);
    struct Case {
        unsigned long addr, old_len, new_len, flags, new_addr;
        long err;
    };
    for (const Case &c : std::initializer_list<Case>{
             {BASE, P, P, 8, 0, -EINVAL},
             {BASE, P, 2 * P, FIXED, 0x800000, -EINVAL},
             {BASE, P, 2 * P, MAYMOVE | DONTUNMAP, 0, -EINVAL},
             {BASE + 1, P, P, 0, 0, -EINVAL},
             {BASE, P, 0, 0, 0, -EINVAL},
             {0x10000000, P, 2 * P, MAYMOVE, 0, -EFAULT},
             {BASE, 0, P, MAYMOVE, 0, -EINVAL},              // duplicating a private mapping
             {BASE, 3 * P, 4 * P, MAYMOVE, 0, -EFAULT},      // old range past the area
             {BASE, 2 * P, 2 * P, MAYMOVE | FIXED, BASE + P, -EINVAL}, // overlap
             {BASE, 2 * P, 2 * P, MAYMOVE | FIXED, 0x800001, -EINVAL},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " " << c.flags);
        EXPECT_EQ(remap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.err);
    }
}

} // namespace
