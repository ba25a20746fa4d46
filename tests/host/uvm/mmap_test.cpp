// mmap request checks, the free-range search and the program break.

#include <gtest/gtest.h>

#include "uvm_env.h"

#include <abi/mman.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/uaccess.h>
#include <kovra/mm.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr long ANY = 1; // success at any address

unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                       unsigned long pgoff = 0)
{
    return ksys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, ~0UL, pgoff);
}

class Mmap : public ::testing::Test {
protected:
    void SetUp() override { mm = uvm_new_mm(); }
    void TearDown() override { uvm_free_mm(mm); }
    mm_struct *mm = nullptr;
};

TEST_F(Mmap, RequestChecks)
{
    struct Case {
        const char *what;
        unsigned long addr, len, prot, flags, pgoff;
        long expect; // an error, ANY, or the exact address
    };
    const Case cases[] = {
        {"zero length", 0, 0, PROT_READ, MAP_PRIVATE, 0, -EINVAL},
        {"length wraps when rounded", 0, ~0UL - 100, PROT_READ, MAP_PRIVATE, 0, -ENOMEM},
        {"longer than the address space", 0, TASK_SIZE_MAX + P, PROT_READ, MAP_PRIVATE, 0, -ENOMEM},
        {"page offset overflows", 0, 2 * P, PROT_READ, MAP_PRIVATE, ~0UL, -EOVERFLOW},
        {"no mapping type", 0, P, PROT_READ, 0, 0, -EINVAL},
        {"anonymous shared-validate", 0, P, PROT_READ, MAP_SHARED_VALIDATE, 0, -EINVAL},
        {"type bits beyond the known ones", 0, P, PROT_READ, 0xf, 0, -EINVAL},
        {"shared grows-down", 0, P, PROT_READ, MAP_SHARED | MAP_GROWSDOWN, 0, -EINVAL},
        {"fixed at page zero", 0, P, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, -EPERM},
        {"fixed, unaligned", 0x10001, P, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, -EINVAL},
        {"fixed beyond the address space", TASK_SIZE_MAX - P, 2 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, -ENOMEM},
        {"fixed private", 0x20000000, 3 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0, 0x20000000},
        {"unaligned hint is rounded down", 0x30000fff, P, PROT_READ, MAP_PRIVATE, 0, 0x30000000},
        {"no hint", 0, P, PROT_READ, MAP_PRIVATE, 0, ANY},
        {"huge pages of an unknown size", 0, P, PROT_READ, MAP_PRIVATE | MAP_HUGETLB | (12UL << MAP_HUGE_SHIFT), 0, -EINVAL},
    };
    for (const Case &c : cases) {
        const long r = static_cast<long>(map_anon(c.addr, c.len, c.prot, c.flags, c.pgoff));
        if (c.expect == ANY)
            EXPECT_GT(r, 0) << c.what;
        else
            EXPECT_EQ(r, c.expect) << c.what;
    }
    // Objects need a descriptor.
    EXPECT_EQ(static_cast<long>(ksys_mmap_pgoff(0, P, PROT_READ, MAP_PRIVATE, 3, 0)), -EBADF);
}

TEST_F(Mmap, HintBelowMinimumIsRaised)
{
    const unsigned long saved = mmap_min_addr;
    mmap_min_addr = 0x10000;
    EXPECT_EQ(map_anon(0x1000, P, PROT_READ, MAP_PRIVATE), 0x10000u);
    // A fixed mapping is never moved: it is refused.
    EXPECT_EQ(static_cast<long>(map_anon(0x1000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED)), -EPERM);
    mmap_min_addr = saved;
}

TEST_F(Mmap, FixedNoReplaceLeavesExistingAlone)
{
    ASSERT_EQ(map_anon(0x20000000, 4 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x20000000u);
    vm_area_struct *a = find_vma(mm, 0x20000000);
    EXPECT_EQ(static_cast<long>(map_anon(0x20002000, 4 * P, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_FIXED_NOREPLACE)),
              -EEXIST);
    EXPECT_EQ(find_vma(mm, 0x20000000), a);
    EXPECT_EQ(a->vm_end, 0x20004000u);
    EXPECT_EQ(a->vm_flags & VM_WRITE, 0u);
    // Next to it, it is an ordinary fixed mapping.
    EXPECT_EQ(map_anon(0x20004000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE), 0x20004000u);
}

TEST_F(Mmap, HintOverlappingAreaIsIgnored)
{
    ASSERT_EQ(map_anon(0x20000000, 4 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x20000000u);
    const unsigned long r = map_anon(0x20001000, P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    EXPECT_FALSE(IS_ERR_VALUE(r));
    EXPECT_TRUE(r + P <= 0x20000000 || r >= 0x20004000) << std::hex << r;
}

TEST_F(Mmap, TopDownSearchAndStackGuard)
{
    // Searches go down from mmap_base.
    const unsigned long a = map_anon(0, 2 * P, PROT_READ, MAP_PRIVATE);
    EXPECT_EQ(a, mm->mmap_base - 2 * P);
    const unsigned long b = map_anon(0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    EXPECT_EQ(b, a - P);

    // A stack area keeps the guard gap below it free.
    mm->mmap_base = 0x50000000;
    const unsigned long stack = 0x4ff00000;
    ASSERT_EQ(map_anon(stack, 0x100000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), stack);
    const unsigned long c = map_anon(0, P, PROT_READ, MAP_PRIVATE);
    EXPECT_LE(c + P, stack - stack_guard_gap) << std::hex << c;
    // A hint inside the guard gap is not taken either.
    const unsigned long d = map_anon(stack - P, P, PROT_READ, MAP_PRIVATE);
    EXPECT_TRUE(d + P <= stack - stack_guard_gap || d >= stack + 0x100000) << std::hex << d;
}

TEST_F(Mmap, FallsBackToBottomUpWhenTopDownIsFull)
{
    mm->mmap_base = P; // nothing fits below it
    const unsigned long r = map_anon(0, P, PROT_READ, MAP_PRIVATE);
    EXPECT_EQ(r, TASK_SIZE_MAX / 4);
}

TEST_F(Mmap, PopulateAndLockedAccounting)
{
    unsigned long populate = 1;
    mmap_write_lock(mm);
    const unsigned long r = do_mmap(nullptr, 0x20000000, 2 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE,
                                    0, &populate, nullptr);
    EXPECT_EQ(r, 0x20000000u);
    EXPECT_EQ(populate, 2 * P);
    do_mmap(nullptr, 0x30000000, 2 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE | MAP_NONBLOCK, 0,
            &populate, nullptr);
    EXPECT_EQ(populate, 0u);
    do_mmap(nullptr, 0x40000000, 3 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_LOCKED, 0, &populate, nullptr);
    EXPECT_EQ(populate, 3 * P);
    mmap_write_unlock(mm);
    EXPECT_EQ(mm->locked_pages, 3u);
    EXPECT_EQ(vm_munmap(0x40000000, 3 * P), 0);
    EXPECT_EQ(mm->locked_pages, 0u);
}

class Brk : public Mmap {
protected:
    void SetUp() override
    {
        Mmap::SetUp();
        mm->brk_start = mm->brk_end = heap;
    }
    static constexpr unsigned long heap = 0x10000000;
};

TEST_F(Brk, GrowShrinkAndRefusals)
{
    EXPECT_EQ(sys_brk_common(0), heap); // a query
    EXPECT_EQ(sys_brk_common(heap - 1), heap);
    EXPECT_EQ(sys_brk_common(heap + 100), heap + 100);
    vm_area_struct *a = find_vma(mm, heap);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->vm_start, heap);
    EXPECT_EQ(a->vm_end, heap + P);
    // Within the same page only the value moves.
    EXPECT_EQ(sys_brk_common(heap + P), heap + P);
    EXPECT_EQ(a->vm_end, heap + P);
    // Growing again extends the same area.
    EXPECT_EQ(sys_brk_common(heap + 5 * P), heap + 5 * P);
    EXPECT_EQ(find_vma(mm, heap), a);
    EXPECT_EQ(a->vm_end, heap + 5 * P);
    EXPECT_EQ(mm->area_count, 1);
    // Shrinking unmaps the tail.
    EXPECT_EQ(sys_brk_common(heap + 2 * P + 1), heap + 2 * P + 1);
    EXPECT_EQ(a->vm_end, heap + 3 * P);
    EXPECT_EQ(mm->brk_end, heap + 2 * P + 1);
    EXPECT_EQ(sys_brk_common(heap), heap);
    EXPECT_EQ(find_vma(mm, heap), nullptr);
}

TEST_F(Brk, StopsShortOfStackGuardAndAreas)
{
    const unsigned long stack = heap + 0x400000;
    ASSERT_EQ(map_anon(stack, 16 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), stack);
    const unsigned long limit = stack - stack_guard_gap - P; // highest break allowed
    EXPECT_EQ(sys_brk_common(limit + 1), heap);
    EXPECT_EQ(sys_brk_common(limit), limit);

    // An ordinary area above the heap needs one free page in between.
    mm_struct *other = uvm_new_mm();
    other->brk_start = other->brk_end = heap;
    ASSERT_EQ(map_anon(heap + 8 * P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), heap + 8 * P);
    EXPECT_EQ(sys_brk_common(heap + 7 * P + 1), heap);
    EXPECT_EQ(sys_brk_common(heap + 7 * P), heap + 7 * P);
    uvm_free_mm(other);
}

} // namespace
