// mprotect and msync: area splits and merges, the entries they rewrite,
// and the requests they refuse.

#include "fault_env.h"

#include <abi/mman.h>
#include <asm/ptrace.h>
#include <kovra/errno.h>

long __arm64_sys_msync(const pt_regs *regs);

namespace {

using Mprotect = UserMemory;

constexpr unsigned long BASE = 0x400000;

TEST_F(Mprotect, MiddlePageSplitsThenMergesBack)
{
    // Private writable memory is accounted, as mmap makes it.
    vm_area_struct *a = area(BASE, 3, RW | VM_ACCOUNT);
    for (unsigned long addr = BASE; addr < BASE + 3 * P; addr += P)
        ASSERT_EQ(handle_mm_fault(a, addr, FAULT_FLAG_WRITE, nullptr), 0u);

    ASSERT_EQ(do_mprotect_pkey(BASE + P, P, PROT_READ, -1), 0);
    EXPECT_EQ(mm->area_count, 3);
    vm_area_struct *mid = vma_lookup(mm, BASE + P);
    EXPECT_EQ(mid->vm_start, BASE + P);
    EXPECT_EQ(mid->vm_end, BASE + 2 * P);
    EXPECT_EQ(mid->vm_flags & (VM_READ | VM_WRITE), VM_READ);
    EXPECT_FALSE(pte_write(*pte_of(BASE + P)));
    EXPECT_TRUE(pte_write(*pte_of(BASE)));
    EXPECT_TRUE(pte_write(*pte_of(BASE + 2 * P)));

    // Back to read-write: one area again, and the dirty pages nobody else
    // maps are writable without another fault.
    ASSERT_EQ(do_mprotect_pkey(BASE + P, P, PROT_READ | PROT_WRITE, -1), 0);
    EXPECT_EQ(mm->area_count, 1);
    a = vma_lookup(mm, BASE);
    EXPECT_EQ(a->vm_start, BASE);
    EXPECT_EQ(a->vm_end, BASE + 3 * P);
    EXPECT_TRUE(pte_write(*pte_of(BASE + P)));
    EXPECT_EQ(*pte_of(BASE + P) & PTE_RDONLY, 0u);
}

TEST_F(Mprotect, NoneLeavesNoValidEntryAndKeepsThePage)
{
    vm_area_struct *a = area(BASE, 1, RW);
    ASSERT_EQ(handle_mm_fault(a, BASE, FAULT_FLAG_WRITE, nullptr), 0u);
    user_bytes(BASE)[0] = 7;
    const unsigned long pfn = pte_pfn(*pte_of(BASE));
    ASSERT_EQ(do_mprotect_pkey(BASE, P, PROT_NONE, -1), 0);
    EXPECT_FALSE(pte_valid(*pte_of(BASE)));
    EXPECT_TRUE(pte_present(*pte_of(BASE)));
    ASSERT_EQ(do_mprotect_pkey(BASE, P, PROT_READ, -1), 0);
    EXPECT_TRUE(pte_valid(*pte_of(BASE)));
    EXPECT_EQ(pte_pfn(*pte_of(BASE)), pfn);
    EXPECT_EQ(user_bytes(BASE)[0], 7);
}

TEST_F(Mprotect, Refusals)
{
    area(BASE, 2, RW);
    area(BASE + 3 * P, 1, RW); // a hole at BASE + 2P
    vm_area_struct *stack = area(0x800000, 2, RW | VM_GROWSDOWN);
    vm_area_struct *nowrite = area(0x900000, 1, VM_READ);
    nowrite->vm_flags &= ~VM_MAYWRITE;
    struct Case {
        unsigned long start, len, prot;
        int err;
    };
    for (const Case &c : std::initializer_list<Case>{
             {BASE + 1, P, PROT_READ, -EINVAL},                          // unaligned start
             {0x10000000, 0, PROT_READ, 0},                              // length 0, even unmapped
             {0x10000000, P, PROT_READ, -ENOMEM},                        // nothing mapped
             {BASE, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
             {BASE, P, PROT_READ | PROT_GROWSUP, -EINVAL},
             {BASE, P, PROT_READ | PROT_BTI, -EINVAL},
             {BASE, P, 0x40, -EINVAL},
             {BASE, ~0UL - BASE, PROT_READ, -ENOMEM},                    // wraps
             {BASE, P, PROT_READ | PROT_GROWSDOWN, -EINVAL},             // not a stack
             {0x900000, P, PROT_READ | PROT_WRITE, -EACCES},
             {0x900000, P, PROT_READ | PROT_SEM, 0},
             {0x801000, P, PROT_READ | PROT_GROWSDOWN, 0},               // reaches down to the start
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << " " << c.prot);
        EXPECT_EQ(do_mprotect_pkey(c.start, c.len, c.prot, -1), c.err);
    }
    EXPECT_EQ(stack->vm_flags & (VM_READ | VM_WRITE), VM_READ);
    EXPECT_EQ(stack->vm_start, 0x800000u);

    // Across the hole: the part before it changes, then -ENOMEM.
    EXPECT_EQ(do_mprotect_pkey(BASE, 4 * P, PROT_READ, -1), -ENOMEM);
    EXPECT_EQ(vma_lookup(mm, BASE)->vm_flags & VM_WRITE, 0u);
    EXPECT_NE(vma_lookup(mm, BASE + 3 * P)->vm_flags & VM_WRITE, 0u);
}

TEST_F(Mprotect, Msync)
{
    area(BASE, 1, RW);
    area(BASE + 2 * P, 1, RW | VM_LOCKED);
    struct Case {
        unsigned long start, len, flags;
        long err;
    };
    for (const Case &c : std::initializer_list<Case>{
             {BASE, P, 8, -EINVAL},
             {BASE + 1, P, MS_ASYNC, -EINVAL},
             {BASE, P, MS_ASYNC | MS_SYNC, -EINVAL},
             {BASE, 0, MS_SYNC, 0},
             {BASE, P, MS_SYNC, 0},
             {BASE, 3 * P, MS_ASYNC, -ENOMEM},          // plain async stops at the hole
             {BASE, 2 * P, MS_SYNC, -ENOMEM},           // sync goes on, then reports it
             {BASE + 2 * P, P, MS_INVALIDATE, -EBUSY},  // invalidating locked memory
             {0x10000000, P, MS_SYNC, -ENOMEM},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << " " << c.len << " " << c.flags);
        pt_regs regs{};
        regs.regs[0] = c.start;
        regs.regs[1] = c.len;
        regs.regs[2] = c.flags;
        EXPECT_EQ(__arm64_sys_msync(&regs), c.err);
    }
}

} // namespace
