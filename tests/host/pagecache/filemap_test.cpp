// The page-cache index and file mappings on the host page allocator: cache
// references, private and shared faults against the cached folio, the end
// of the file, and private copies across fork.

// The file-system header first: its mode macros stand, and the host's
// identical ones from inside system headers are then quiet.
#include <kovra/errno.h>
#include <kovra/pagemap.h>
#include <kovra/rmap.h>

#include "../uvm/fault_env.h"

#include <cstring>

extern "C" void schedule() {}
bool fatal_signal_pending(task_struct *) { return false; }

namespace {

int fills;

// Every byte of a filled page names its page index.
int fill_folio(file *, folio *f)
{
    fills++;
    memset(folio_address(f), static_cast<int>('a' + f->page.index), PAGE_SIZE);
    folio_mark_uptodate(f);
    folio_unlock(f);
    return 0;
}

const aops test_aops = {.read_folio = fill_folio};

class PageCache : public UserMemory {
protected:
    void SetUp() override
    {
        UserMemory::SetUp();
        fills = 0;
        ino.i_size = 2 * PAGE_SIZE + 100; // two pages and a short third
        ino.i_mapping = &ino.i_data;
        ino.i_data.host = &ino;
        ino.i_data.a_ops = &test_aops;
        ino.i_data.gfp_mask = GFP_KERNEL;
        xa_init(&ino.i_data.i_pages);
        filp.f_mapping = &ino.i_data;
        filp.f_inode = &ino;
        atomic_long_set(&filp.f_count, 1);
    }

    void TearDown() override
    {
        unsigned long index = 0;
        void *entry;
        xa_for_each(&ino.i_data.i_pages, index, entry) {
            folio *f = static_cast<folio *>(entry);
            folio_lock(f);
            filemap_remove_folio(f);
            folio_unlock(f);
        }
        UserMemory::TearDown();
    }

    vm_area_struct *file_area(unsigned long start, unsigned long pages, unsigned long flags)
    {
        vm_area_struct *a = area(start, pages, flags);
        a->vm_page_index = 0; // the file from its start
        a->vm_backing_file = get_file(&filp);
        EXPECT_EQ(generic_file_mmap(&filp, a), 0);
        return a;
    }

    vm_fault_t fault(mm_struct *m, unsigned long addr, unsigned int flags)
    {
        return handle_mm_fault(vma_lookup(m, addr), addr, flags, nullptr);
    }

    folio *cached(unsigned long index)
    {
        folio *f = filemap_get_folio(&ino.i_data, index);
        if (f)
            folio_put(f);
        return f;
    }

    inode ino{};
    file filp{};
};

constexpr unsigned long BASE = 0x400000;

TEST_F(PageCache, IndexHoldsOneReferenceAndRefusesDuplicates)
{
    const unsigned long before = free_pages_now();
    folio *f = filemap_alloc_folio(GFP_KERNEL, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(filemap_add_folio(&ino.i_data, f, 5, GFP_KERNEL), 0);
    EXPECT_TRUE(folio_test_locked(f));
    EXPECT_EQ(page_ref_count(&f->page), 2);
    EXPECT_EQ(ino.i_data.nrpages, 1u);

    folio *g = filemap_alloc_folio(GFP_KERNEL, 0);
    EXPECT_EQ(filemap_add_folio(&ino.i_data, g, 5, GFP_KERNEL), -EEXIST);
    EXPECT_FALSE(folio_test_locked(g));
    EXPECT_EQ(g->page.mapping, nullptr);
    EXPECT_EQ(page_ref_count(&g->page), 1);
    folio_put(g);

    // A busy lock makes a no-wait lookup give up rather than block.
    EXPECT_EQ(__filemap_get_folio(&ino.i_data, 5, CACHE_GET_LOCK | CACHE_GET_NOWAIT, 0), nullptr);
    folio_unlock(f);
    folio_put(f); // the allocation's reference: the cache keeps its own
    EXPECT_EQ(cached(5), f);

    folio *l = filemap_lock_folio(&ino.i_data, 5);
    ASSERT_EQ(l, f);
    filemap_remove_folio(l);
    EXPECT_EQ(l->page.mapping, nullptr);
    EXPECT_EQ(l->page.index, 5u); // truncation relies on it
    folio_unlock(l);
    folio_put(l);
    EXPECT_EQ(cached(5), nullptr);
    EXPECT_EQ(ino.i_data.nrpages, 0u);
    EXPECT_EQ(free_pages_now(), before);
}

TEST_F(PageCache, LookupFlags)
{
    // A value entry is returned only when asked for.
    void *shadow = xa_mk_value(7);
    xa_store(&ino.i_data.i_pages, 3, shadow, GFP_KERNEL);
    EXPECT_EQ(filemap_get_folio(&ino.i_data, 3), nullptr);
    EXPECT_EQ(static_cast<void *>(__filemap_get_folio(&ino.i_data, 3, CACHE_GET_ENTRY, 0)), shadow);

    // Creating over it replaces it; for the fault path the new folio comes
    // back unlocked.
    folio *f = __filemap_get_folio(&ino.i_data, 3, CACHE_GET_CREATE | CACHE_GET_FOR_MMAP, GFP_KERNEL);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(folio_test_locked(f));
    EXPECT_EQ(cached(3), f);
    folio_put(f);

    // Create without a lock request is treated as a locked create.
    f = __filemap_get_folio(&ino.i_data, 4, CACHE_GET_CREATE | CACHE_GET_ACCESSED, GFP_KERNEL);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(folio_test_locked(f));
    EXPECT_TRUE(folio_test_referenced(f));
    folio_unlock(f);
    folio_put(f);
}

TEST_F(PageCache, PrivateMappingCopiesOnWrite)
{
    file_area(BASE, 3, RW);
    ASSERT_EQ(fault(mm, BASE + P, 0), 0u);
    folio *f = cached(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pte_pfn(*pte_of(BASE + P)), page_to_pfn(&f->page)); // mapped, not copied
    EXPECT_FALSE(pte_write(*pte_of(BASE + P)));
    EXPECT_EQ(*user_bytes(BASE + P), 'b');

    // A write after the read fault and a write as the first touch.
    for (unsigned long addr : {BASE + P, BASE}) {
        ASSERT_EQ(fault(mm, addr, FAULT_FLAG_WRITE) & VM_FAULT_ERROR, 0u);
        struct page *mine = pfn_to_page(pte_pfn(*pte_of(addr)));
        EXPECT_TRUE(PageAnon(mine));
        *user_bytes(addr) = 'X';
        EXPECT_EQ(*static_cast<char *>(folio_address(cached(addr == BASE ? 0 : 1))), addr == BASE ? 'a' : 'b');
    }
    EXPECT_EQ(fills, 2);
}

TEST_F(PageCache, SharedWriteReachesTheCacheAndDirtiesIt)
{
    file_area(BASE, 3, RW | VM_SHARED | VM_MAYSHARE);
    ASSERT_EQ(fault(mm, BASE + 2 * P, FAULT_FLAG_WRITE) & VM_FAULT_ERROR, 0u);
    *user_bytes(BASE + 2 * P) = 'S';
    folio *f = cached(2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pte_pfn(*pte_of(BASE + 2 * P)), page_to_pfn(&f->page));
    EXPECT_EQ(*static_cast<char *>(folio_address(f)), 'S');
    EXPECT_TRUE(folio_test_dirty(f));
}

TEST_F(PageCache, PagesPastTheEndOfTheFileAreABusError)
{
    file_area(BASE, 4, RW);
    EXPECT_EQ(fault(mm, BASE + 2 * P + 200, 0), 0u); // the short last page
    EXPECT_EQ(fault(mm, BASE + 3 * P, 0), VM_FAULT_SIGBUS);
    EXPECT_EQ(fault(mm, BASE + 3 * P, FAULT_FLAG_WRITE), VM_FAULT_SIGBUS);
    EXPECT_EQ(cached(3), nullptr);
}

TEST_F(PageCache, ForkKeepsPrivateCopiesAndRefaultsTheRest)
{
    file_area(BASE, 2, RW);
    ASSERT_EQ(fault(mm, BASE, FAULT_FLAG_WRITE) & VM_FAULT_ERROR, 0u);
    *user_bytes(BASE) = 'P';
    ASSERT_EQ(fault(mm, BASE + P, 0), 0u);

    mm_struct *child = new_mm();
    ASSERT_EQ(dup_mmap(child, mm), 0);
    EXPECT_EQ(atomic_long_read(&filp.f_count), 3); // each area holds its own
    EXPECT_EQ(*bytes_in(child, BASE), 'P');
    ASSERT_EQ(fault(child, BASE + P, 0), 0u);
    EXPECT_EQ(*bytes_in(child, BASE + P), 'b');
    // The child's write copies again and leaves the parent's copy alone.
    ASSERT_EQ(fault(child, BASE, FAULT_FLAG_WRITE) & VM_FAULT_ERROR, 0u);
    *bytes_in(child, BASE) = 'C';
    EXPECT_EQ(*user_bytes(BASE), 'P');
    free_mm(child);
}

} // namespace
