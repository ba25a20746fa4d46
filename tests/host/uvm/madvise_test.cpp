// madvise: flag advice splits and merges areas like mprotect, dropped pages
// read back as new memory, and the requests it refuses.

#include "fault_env.h"

#include <abi/mman.h>
#include <kovra/errno.h>

namespace {

using Madvise = UserMemory;

constexpr unsigned long BASE = 0x400000;

TEST_F(Madvise, FlagAdviceSplitsAndMerges)
{
    struct Case {
        int advice, undo;
        unsigned long flag;
    };
    for (const Case &c : {Case{MADV_DONTFORK, MADV_DOFORK, VM_DONTCOPY},
                          Case{MADV_WIPEONFORK, MADV_KEEPONFORK, VM_WIPEONFORK},
                          Case{MADV_DONTDUMP, MADV_DODUMP, VM_DONTDUMP}, Case{MADV_SEQUENTIAL, MADV_NORMAL, VM_SEQ_READ},
                          Case{MADV_RANDOM, MADV_NORMAL, VM_RAND_READ}}) {
        SCOPED_TRACE(c.advice);
        area(BASE, 3, RW | VM_ACCOUNT);
        ASSERT_EQ(do_madvise(mm, BASE + P, P, c.advice), 0);
        EXPECT_EQ(mm->area_count, 3);
        EXPECT_NE(vma_lookup(mm, BASE + P)->vm_flags & c.flag, 0u);
        EXPECT_EQ(vma_lookup(mm, BASE)->vm_flags & c.flag, 0u);
        ASSERT_EQ(do_madvise(mm, BASE + P, P, c.undo), 0);
        EXPECT_EQ(mm->area_count, 1);
        ASSERT_EQ(do_munmap(mm, BASE, 3 * P, nullptr), 0);
    }
}

TEST_F(Madvise, DontneedDropsPages)
{
    vm_area_struct *a = area(BASE, 2, RW);
    for (unsigned long addr : {BASE, BASE + P}) {
        ASSERT_EQ(handle_mm_fault(a, addr, FAULT_FLAG_WRITE, nullptr), 0u);
        user_bytes(addr)[0] = 9;
    }
    const unsigned long before = free_pages_now();
    ASSERT_EQ(do_madvise(mm, BASE, P, MADV_DONTNEED), 0);
    EXPECT_EQ(free_pages_now(), before + 1);
    EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 1);
    ASSERT_EQ(handle_mm_fault(a, BASE, 0, nullptr), 0u);
    EXPECT_EQ(user_bytes(BASE)[0], 0);
    EXPECT_EQ(user_bytes(BASE + P)[0], 9);
}

TEST_F(Madvise, Refusals)
{
    area(BASE, 1, RW);
    area(BASE + 2 * P, 1, RW | VM_LOCKED);
    area(BASE + 4 * P, 1, RW | VM_SHARED);
    struct Case {
        unsigned long start, len;
        int advice, err;
    };
    for (const Case &c : std::initializer_list<Case>{
             {BASE, P, MADV_HUGEPAGE, -EINVAL}, // huge pages are not built
             {BASE, P, MADV_MERGEABLE, -EINVAL}, // nor is page merging
             {BASE, P, -1, -EINVAL},
             {BASE + 1, P, MADV_DONTNEED, -EINVAL},
             {BASE, ~0UL, MADV_DONTNEED, -EINVAL}, // length rounds to zero
             {BASE, 0, MADV_DONTNEED, 0},
             {0x10000000, P, MADV_DONTNEED, -ENOMEM},
             {BASE, 2 * P, MADV_NORMAL, -ENOMEM}, // the hole is reported after the rest
             {BASE + 2 * P, P, MADV_DONTNEED, -EINVAL}, // locked
             {BASE + 2 * P, P, MADV_DONTNEED_LOCKED, 0}, // unless asked for locked memory
             {BASE + 4 * P, P, MADV_WIPEONFORK, -EINVAL}, // shared memory
             {BASE, P, MADV_POPULATE_WRITE, 0},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << " " << c.advice);
        EXPECT_EQ(do_madvise(mm, c.start, c.len, c.advice), c.err);
    }
}

} // namespace
