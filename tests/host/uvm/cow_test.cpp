// Fork of an address space: pages shared read-only until one side writes,
// private copies after, and every page back with the allocator once both
// sides are gone.

#include "fault_env.h"

#include <cstring>

#include <kovra/errno.h>
#include <kovra/rmap.h>
#include <kovra/uio.h>

namespace {

class Cow : public UserMemory {
protected:
    // The child's address space, as fork makes it (no CLONE_VM).
    mm_struct *fork_mm()
    {
        mm_struct *child = new_mm();
        EXPECT_EQ(dup_mmap(child, mm), 0);
        return child;
    }

    void write(mm_struct *m, unsigned long addr, unsigned char v)
    {
        vm_area_struct *a = vma_lookup(m, addr);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(handle_mm_fault(a, addr, FAULT_FLAG_WRITE, nullptr) & VM_FAULT_ERROR, 0u);
        *bytes_in(m, addr) = v;
    }

    static struct page *page_at(mm_struct *m, unsigned long addr) { return pfn_to_page(pte_pfn(*pte_in(m, addr))); }
    static long anon_pages(mm_struct *m) { return atomic_long_read(&m->rss_counters[MM_ANONPAGES]); }
};

constexpr unsigned long BASE = 0x400000;

TEST_F(Cow, WritesOnEitherSideStayPrivate)
{
    area(BASE, 3, RW);
    write(mm, BASE, 'A');
    write(mm, BASE + P, 'B');
    ASSERT_EQ(handle_mm_fault(vma_lookup(mm, BASE + 2 * P), BASE + 2 * P, 0, nullptr), 0u); // zero page
    const unsigned long before = free_pages_now();

    mm_struct *child = fork_mm();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->area_count, 1);
    EXPECT_EQ(anon_pages(child), 2);
    struct page *p0 = page_at(mm, BASE), *p1 = page_at(mm, BASE + P);
    // Shared and read-only on both sides until someone writes.
    for (unsigned long addr : {BASE, BASE + P}) {
        EXPECT_EQ(pte_pfn(*pte_in(child, addr)), pte_pfn(*pte_of(addr)));
        EXPECT_FALSE(pte_write(*pte_of(addr)));
        EXPECT_FALSE(pte_write(*pte_in(child, addr)));
        EXPECT_FALSE(PageAnonExclusive(page_at(mm, addr)));
        EXPECT_EQ(page_mapcount(page_at(mm, addr)), 2);
        EXPECT_EQ(page_ref_count(page_at(mm, addr)), 2);
    }
    EXPECT_TRUE(pte_special(*pte_in(child, BASE + 2 * P)));

    // The child's write copies; the parent's later write reuses the page
    // nobody else maps any more.
    write(child, BASE, 'C');
    EXPECT_NE(page_at(child, BASE), p0);
    EXPECT_EQ(*bytes_in(mm, BASE), 'A');
    EXPECT_EQ(page_ref_count(p0), 1);
    write(mm, BASE, 'D');
    EXPECT_EQ(page_at(mm, BASE), p0);
    EXPECT_EQ(*bytes_in(child, BASE), 'C');

    // The other way round for the second page.
    write(mm, BASE + P, 'E');
    EXPECT_NE(page_at(mm, BASE + P), p1);
    EXPECT_EQ(*bytes_in(child, BASE + P), 'B');
    write(child, BASE + P, 'F');
    EXPECT_EQ(page_at(child, BASE + P), p1);
    EXPECT_EQ(*bytes_in(mm, BASE + P), 'E');

    // Writing through the zero page gives each side its own zeroed page.
    write(child, BASE + 2 * P + 8, 'G');
    EXPECT_EQ(*bytes_in(mm, BASE + 2 * P + 8), 0);
    EXPECT_TRUE(pte_special(*pte_of(BASE + 2 * P)));

    free_mm(child);
    // The parent still owns two pages, as before the fork.
    EXPECT_EQ(free_pages_now(), before);
    EXPECT_EQ(page_ref_count(p0), 1);
    EXPECT_EQ(page_mapcount(p0), 1);
}

TEST_F(Cow, ParentMprotectKeepsSharedPagesReadOnly)
{
    area(BASE, 1, RW);
    write(mm, BASE, 'A');
    mm_struct *child = fork_mm();
    ASSERT_NE(child, nullptr);
    // Making a shared dirty page writable again would let the parent's
    // store reach the child.
    ASSERT_EQ(do_mprotect_pkey(BASE, P, 0x1, -1), 0);
    ASSERT_EQ(do_mprotect_pkey(BASE, P, 0x3, -1), 0);
    EXPECT_FALSE(pte_write(*pte_of(BASE)));
    write(mm, BASE, 'B');
    EXPECT_EQ(*bytes_in(child, BASE), 'A');
    free_mm(child);
}

TEST_F(Cow, AreasLeftOutOrWiped)
{
    struct Case {
        unsigned long flags;
        bool in_child;
    };
    for (const Case &c : {Case{RW | VM_DONTCOPY, false}, Case{RW | VM_WIPEONFORK, true}, Case{RW, true}}) {
        SCOPED_TRACE(c.flags);
        vm_area_struct *a = area(BASE, 2, c.flags);
        vm_stat_account(mm, a->vm_flags, 2);
        write(mm, BASE, 'A');
        mm_struct *child = fork_mm();
        ASSERT_NE(child, nullptr);
        vm_area_struct *ca = vma_lookup(child, BASE);
        EXPECT_EQ(ca != nullptr, c.in_child);
        EXPECT_EQ(child->total_vm, c.in_child ? 2u : 0u);
        if (ca) {
            // A wiped area reads as new memory in the child.
            const bool wiped = c.flags & VM_WIPEONFORK;
            EXPECT_EQ(pte_in(child, BASE) == nullptr || pte_none(*pte_in(child, BASE)), wiped);
            EXPECT_EQ(anon_pages(child), wiped ? 0 : 1);
        }
        free_mm(child);
        ASSERT_EQ(do_munmap(mm, BASE, 2 * P, nullptr), 0);
    }
}

TEST_F(Cow, WriteReferenceBreaksSharing)
{
    area(BASE, 2, RW);
    write(mm, BASE, 'A');
    mm_struct *child = fork_mm();
    ASSERT_NE(child, nullptr);
    struct page *shared = page_at(mm, BASE);

    // A reference for reading is the shared page itself...
    struct page *pages[2] = {};
    ASSERT_EQ(get_user_pages_fast(BASE, 1, 0, pages), 1);
    EXPECT_EQ(pages[0], shared);
    __free_page(pages[0]);
    // ...one for writing (the kernel will store through it) is our own copy,
    // so the child never sees the store.
    ASSERT_EQ(get_user_pages_fast(BASE, 2, FOLL_WRITE, pages), 2);
    EXPECT_NE(pages[0], shared);
    EXPECT_EQ(pages[0], page_at(mm, BASE));
    static_cast<unsigned char *>(page_address(pages[0]))[0] = 'K';
    EXPECT_EQ(*bytes_in(child, BASE), 'A');
    for (struct page *pg : pages)
        __free_page(pg);
    free_mm(child);
}

TEST_F(Cow, GetUserPagesStopsAtTheFirstFailure)
{
    area(BASE, 2, RW);
    area(BASE + 3 * P, 1, VM_READ);
    struct Case {
        unsigned long start;
        int nr;
        unsigned int flags;
        int result;
    };
    struct page *pages[4] = {};
    for (const Case &c : std::initializer_list<Case>{
             {BASE, 4, 0, 2},                      // a hole after two pages: those two
             {BASE + 2 * P, 1, 0, -EFAULT},        // the hole itself
             {BASE + 3 * P, 1, FOLL_WRITE, -EFAULT}, // no write permission
             {BASE + 3 * P, 1, FOLL_NOFAULT, -EFAULT}, // not faulted in yet
             {~0UL & PAGE_MASK, 4, 0, 0},          // wraps
             {BASE, 1, 0x4, -EINVAL},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << " " << c.flags);
        const int n = get_user_pages_fast(c.start, c.nr, c.flags, pages);
        EXPECT_EQ(n, c.result);
        for (int i = 0; i < n; i++)
            __free_page(pages[i]);
    }
}

} // namespace
