// Radix tree, IDR, IDA and generic radix tree cases.

#include <gtest/gtest.h>

#include <kovra/generic-radix-tree.h>
#include <kovra/idr.h>
#include <kovra/radix-tree.h>

#include "kernel_env.h"

#include <set>
#include <thread>
#include <vector>

namespace {

void *P(unsigned long v)
{
    return reinterpret_cast<void *>(v << 2);
}

TEST(RadixTree, InsertLookupTagsDelete)
{
    RADIX_TREE(root, GFP_KERNEL);
    EXPECT_EQ(radix_tree_insert(&root, 0, P(1)), 0);
    EXPECT_EQ(root.head, P(1));
    EXPECT_EQ(radix_tree_insert(&root, 0, P(2)), -EEXIST);
    EXPECT_EQ(radix_tree_lookup(&root, 0), P(1));
    for (unsigned long i : {1UL, 63UL, 64UL, 4096UL, ULONG_MAX})
        ASSERT_EQ(radix_tree_insert(&root, i, P(i)), 0) << i;
    EXPECT_EQ(radix_tree_insert(&root, 64, P(3)), -EEXIST);
    EXPECT_EQ(radix_tree_lookup(&root, 64), P(64));
    EXPECT_EQ(radix_tree_insert(&root, 5, xa_mk_internal(3)), -EINVAL);
    EXPECT_EQ(xa_check_invariants(&root), 0);

    EXPECT_EQ(radix_tree_tag_set(&root, 64, 1), P(64));
    EXPECT_EQ(radix_tree_tag_set(&root, 65, 1), nullptr);  // no entry
    EXPECT_EQ(radix_tree_tag_set(&root, ULONG_MAX, 1), P(ULONG_MAX));
    EXPECT_EQ(radix_tree_tag_get(&root, 64, 1), 1);
    EXPECT_EQ(radix_tree_tag_get(&root, 65, 1), 0);
    EXPECT_EQ(xa_check_invariants(&root), 0);

    void *results[8];
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 8, 1), 2u);
    EXPECT_EQ(results[0], P(64));
    EXPECT_EQ(results[1], P(ULONG_MAX));
    EXPECT_EQ(radix_tree_gang_lookup(&root, results, 2, 8), 4u);
    EXPECT_EQ(results[0], P(63));
    EXPECT_EQ(radix_tree_gang_lookup(&root, results, ULONG_MAX, 8), 1u);

    radix_tree_tag_clear(&root, 64, 1);
    EXPECT_TRUE(radix_tree_tagged(&root, 1));
    EXPECT_EQ(radix_tree_delete_item(&root, ULONG_MAX, P(7)), nullptr);  // wrong item
    EXPECT_EQ(radix_tree_delete(&root, ULONG_MAX), P(ULONG_MAX));
    EXPECT_FALSE(radix_tree_tagged(&root, 1));
    for (unsigned long i : {1UL, 63UL, 64UL, 4096UL})
        EXPECT_EQ(radix_tree_delete(&root, i), P(i));
    EXPECT_EQ(root.head, P(1));  // shrunk back to the head
    EXPECT_EQ(radix_tree_delete(&root, 0), P(1));
    EXPECT_TRUE(radix_tree_empty(&root));
    rcu_barrier();
}

TEST(RadixTree, PreloadServesNonSleepingInserts)
{
    RADIX_TREE(root, GFP_NOWAIT);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    EXPECT_EQ(radix_tree_preloads_this_cpu()->nr, RADIX_TREE_PRELOAD_SIZE);
    // The first node allocation fails: the reserve supplies it.
    kovra_fail_allocation_after(0);
    EXPECT_EQ(radix_tree_insert(&root, 1UL << 40, P(1)), 0);
    kovra_allocations_succeed();
    radix_tree_preload_end();
    EXPECT_EQ(radix_tree_preloads_this_cpu()->nr, RADIX_TREE_PRELOAD_SIZE - 1);
    EXPECT_EQ(radix_tree_lookup(&root, 1UL << 40), P(1));
    EXPECT_EQ(xa_check_invariants(&root), 0);
    radix_tree_delete(&root, 1UL << 40);
    rcu_barrier();
}

TEST(Idr, AllocFindRemove)
{
    DEFINE_IDR(idr);
    EXPECT_EQ(idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&idr, P(2), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 2);  // taken though NULL
    EXPECT_EQ(idr_alloc(&idr, P(3), 0, 0, GFP_KERNEL), 3);
    EXPECT_EQ(idr_alloc(&idr, P(4), -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(idr_alloc(&idr, P(4), 1, 4, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&idr, P(4), 1000, 1001, GFP_KERNEL), 1000);
    EXPECT_EQ(xa_check_invariants(&idr.idr_rt), 0);

    EXPECT_EQ(idr_find(&idr, 1), P(2));
    EXPECT_EQ(IS_ERR(idr_replace(&idr, P(5), 4)), true);
    EXPECT_EQ(idr_replace(&idr, P(5), 2), nullptr);
    EXPECT_EQ(idr_find(&idr, 2), P(5));
    EXPECT_EQ(idr_remove(&idr, 1), P(2));
    EXPECT_EQ(idr_alloc(&idr, P(6), 0, 0, GFP_KERNEL), 1);

    std::vector<int> ids;
    idr_for_each(&idr, [](int id, void *, void *d) { static_cast<std::vector<int> *>(d)->push_back(id); return 0; }, &ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 1000}));
    int next = 4;
    EXPECT_EQ(idr_get_next(&idr, &next), P(4));
    EXPECT_EQ(next, 1000);
    EXPECT_EQ(xa_check_invariants(&idr.idr_rt), 0);

    idr_destroy(&idr);
    EXPECT_TRUE(idr_is_empty(&idr));
    EXPECT_EQ(idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL), 0);
    idr_destroy(&idr);
    rcu_barrier();
}

TEST(Idr, CyclicWrapsToStartAndBase)
{
    DEFINE_IDR(idr);
    for (int want : {5, 6, 7})
        EXPECT_EQ(idr_alloc_cyclic(&idr, P(1), 5, 8, GFP_KERNEL), want);
    idr_remove(&idr, 5);
    // The cursor is past every free id: the search wraps to start.
    EXPECT_EQ(idr_alloc_cyclic(&idr, P(2), 5, 8, GFP_KERNEL), 5);
    EXPECT_EQ(idr_alloc_cyclic(&idr, P(2), 5, 8, GFP_KERNEL), -ENOSPC);
    idr_destroy(&idr);

    struct idr based = IDR_INIT_BASE(based, 100);
    EXPECT_EQ(idr_alloc(&based, P(1), 0, 0, GFP_KERNEL), 100);
    EXPECT_EQ(idr_find(&based, 100), P(1));
    EXPECT_EQ(based.idr_rt.head != nullptr, true);
    EXPECT_EQ(idr_alloc(&based, P(1), 0, 50, GFP_KERNEL), -ENOSPC);
    idr_destroy(&based);
    rcu_barrier();
}

TEST(Ida, ValueEntryThenBitmap)
{
    DEFINE_IDA(ida);
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(ida_alloc_range(&ida, 0, 62, GFP_KERNEL), i);
    EXPECT_EQ(ida_alloc_range(&ida, 0, 62, GFP_KERNEL), -ENOSPC);
    EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 0)));
    EXPECT_EQ(ida_alloc_range(&ida, 63, 63, GFP_KERNEL), 63);
    EXPECT_FALSE(xa_is_value(xa_load(&ida.xa, 0)));
    EXPECT_EQ(ida_alloc_range(&ida, 0, 1023, GFP_KERNEL), 64);

    // Freeing an id never handed out warns and changes nothing.
    kovra_take_log();
    ida_free(&ida, 500);
    EXPECT_NE(kovra_take_log().find("ida_free called for id=500 which is not allocated."), std::string::npos);
    EXPECT_EQ(ida_alloc_range(&ida, 0, 1023, GFP_KERNEL), 65);

    ida_free(&ida, 10);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 10);
    EXPECT_EQ(ida_alloc_range(&ida, -1u, 5, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_min(&ida, 5000, GFP_KERNEL), 5000);
    EXPECT_EQ(ida_alloc_min(&ida, 2047, GFP_KERNEL), 2047);
    EXPECT_EQ(xa_check_invariants(&ida.xa), 0);
    ida_destroy(&ida);
    EXPECT_TRUE(ida_is_empty(&ida));
    rcu_barrier();
}

TEST(Ida, FullChunksAreSkipped)
{
    DEFINE_IDA(ida);
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    EXPECT_FALSE(xa_get_mark(&ida.xa, 0, XA_FREE_MARK));
    ida_free(&ida, 1500);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 1500);
    for (int i = 0; i < 3000; i++)
        ida_free(&ida, i);
    EXPECT_TRUE(ida_is_empty(&ida));
    rcu_barrier();
}

TEST(Genradix, GrowsAndIterates)
{
    __genradix r = {0};
    EXPECT_EQ(__genradix_ptr(&r, 0), nullptr);
    void *p0 = __genradix_ptr_alloc(&r, 0, GFP_KERNEL);
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(r.root & GENRADIX_DEPTH_MASK, 0u);
    void *p1 = __genradix_ptr_alloc(&r, 4096, GFP_KERNEL);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(r.root & GENRADIX_DEPTH_MASK, 1u);
    EXPECT_EQ(__genradix_ptr(&r, 0), p0);  // the old page is child 0
    EXPECT_EQ(__genradix_ptr(&r, 8191), static_cast<char *>(p1) + 4095);
    EXPECT_EQ(__genradix_ptr(&r, 1UL << 30), nullptr);
    void *far = __genradix_ptr_alloc(&r, ULONG_MAX, GFP_KERNEL);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(__genradix_ptr(&r, ULONG_MAX), far);
    __genradix_free(&r);
    EXPECT_EQ(r.root, 0u);

    EXPECT_EQ(__genradix_prealloc(&r, 8192, GFP_KERNEL), 0);
    EXPECT_NE(__genradix_ptr(&r, 4096), nullptr);
    EXPECT_EQ(__genradix_ptr(&r, 8192), nullptr);
    __genradix_free(&r);

    genradix<u64> objs = {GENRADIX_INITIALIZER};
    *genradix_ptr_alloc(&objs, 0, GFP_KERNEL) = 1;
    *genradix_ptr_alloc(&objs, 5 * 512 + 3, GFP_KERNEL) = 2;
    genradix_iter it = genradix_iter_init(&objs, 0);
    std::vector<size_t> pages;
    while (u64 *p = genradix_iter_peek(&it, &objs)) {
        if (it.pos % 512 == 0)
            pages.push_back(it.pos / 512);
        if (*p == 2)
            EXPECT_EQ(it.pos, 5u * 512 + 3);
        genradix_iter_advance(&it, &objs);
    }
    EXPECT_EQ(pages, (std::vector<size_t>{0, 5}));
    EXPECT_EQ(genradix_ptr(&objs, 512), nullptr);
    genradix_free(&objs);
}

TEST(Genradix, RacingAllocatorsInstallOnePage)
{
    for (int round = 0; round < 50; round++) {
        __genradix r = {0};
        void *got[4];
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&, t] { got[t] = __genradix_ptr_alloc(&r, 3UL << 20, GFP_KERNEL); });
        for (auto &t : threads)
            t.join();
        for (void *p : got)
            EXPECT_EQ(p, got[0]);
        __genradix_free(&r);  // ASan reports any page the losers kept
    }
}

} // namespace
