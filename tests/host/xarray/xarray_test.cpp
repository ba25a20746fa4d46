// The xarray's layout and operations on the cases where the tree shape or
// an encoding boundary matters.

#include <gtest/gtest.h>

#include <kovra/xarray.h>

#include "kernel_env.h"

#include <climits>
#include <vector>

namespace {

void *P(unsigned long v)
{
    return reinterpret_cast<void *>(v << 2);
}

struct XArray : ::testing::Test {
    xarray xa;
    void SetUp() override { xa_init(&xa); }
    void TearDown() override
    {
        EXPECT_EQ(xa_check_invariants(&xa), 0);
        xa_destroy(&xa);
        kovra_allocations_succeed();
        rcu_barrier();
    }
};

TEST_F(XArray, HeadThenFirstNodes)
{
    EXPECT_EQ(xa_store(&xa, 0, P(1), GFP_KERNEL), nullptr);
    EXPECT_EQ(xa.head, P(1));

    xa_store(&xa, 64, P(2), GFP_KERNEL);
    ASSERT_TRUE(xa_is_node(xa.head));
    radix_tree_node *top = xa_to_node(xa.head);
    EXPECT_EQ(top->shift, 6);
    EXPECT_EQ(top->count, 2);
    radix_tree_node *n0 = xa_to_node(top->slots[0]);
    radix_tree_node *n1 = xa_to_node(top->slots[1]);
    EXPECT_EQ(n0->shift, 0);
    EXPECT_EQ(n0->slots[0], P(1));
    EXPECT_EQ(n1->slots[0], P(2));
    EXPECT_EQ(n1->offset, 1);
    EXPECT_EQ(xa_check_invariants(&xa), 0);

    // Erasing down to one entry above 0 and then that one empties the head.
    xa_erase(&xa, 0);
    xa_erase(&xa, 64);
    EXPECT_EQ(xa.head, nullptr);
}

TEST_F(XArray, ExtremeIndicesAndValues)
{
    struct Case { unsigned long index; void *entry; };
    const Case cases[] = {
        {0, xa_mk_value(0)}, {1, xa_mk_value(LONG_MAX)}, {ULONG_MAX, P(3)},
        {ULONG_MAX - 1, xa_mk_value(7)}, {1UL << 63, P(4)}, {4095, P(5)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xa_err(xa_store(&xa, c.index, c.entry, GFP_KERNEL)), 0) << c.index;
    EXPECT_EQ(xa_check_invariants(&xa), 0);
    for (const Case &c : cases)
        EXPECT_EQ(xa_load(&xa, c.index), c.entry) << c.index;
    EXPECT_EQ(xa_to_value(xa_load(&xa, 1)), static_cast<unsigned long>(LONG_MAX));
    EXPECT_EQ(xa_load(&xa, 2), nullptr);
    EXPECT_EQ(xa_to_node(xa.head)->shift, 60);

    unsigned long index = ULONG_MAX;
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
    index = ULONG_MAX - 1;
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), P(3));
    EXPECT_EQ(index, ULONG_MAX);

    for (const Case &c : cases)
        EXPECT_EQ(xa_erase(&xa, c.index), c.entry);
    EXPECT_EQ(xa.head, nullptr);
}

TEST_F(XArray, RefusesInternalEntries)
{
    for (void *bad : {xa_mk_internal(0), xa_mk_internal(62), XARRAY_RETRY_ENTRY}) {
        EXPECT_EQ(xa_err(xa_store(&xa, 5, bad, GFP_KERNEL)), -EINVAL);
        EXPECT_EQ(xa_insert(&xa, 5, bad, GFP_KERNEL), -EINVAL);
    }
    EXPECT_EQ(xa_err(xa_store_range(&xa, 3, 2, P(1), GFP_KERNEL)), -EINVAL);
    EXPECT_EQ(xa.head, nullptr);
}

TEST_F(XArray, MultiIndexEntries)
{
    // Order 6 at 64 takes one slot of a shift-6 node.
    xarray_cursor xas = XA_CURSOR_ORDER(&xa, 64, 6);
    xa_lock(&xa);
    xas_store(&xas, P(9));
    xa_unlock(&xa);
    ASSERT_EQ(xas_error(&xas), 0);
    radix_tree_node *top = xa_to_node(xa.head);
    EXPECT_EQ(top->shift, 6);
    EXPECT_EQ(top->slots[1], P(9));
    for (unsigned long i = 64; i < 128; i++)
        EXPECT_EQ(xa_load(&xa, i), P(9)) << i;
    EXPECT_EQ(xa_load(&xa, 63), nullptr);
    EXPECT_EQ(xa_load(&xa, 128), nullptr);
    EXPECT_EQ(xa_get_order(&xa, 100), 6);

    // Order 2 at 8 uses sibling slots in a bottom node; a mark on any index
    // is seen on all of them.
    xas = XA_CURSOR_ORDER(&xa, 9, 2);
    xa_lock(&xa);
    xas_store(&xas, P(10));
    xa_unlock(&xa);
    EXPECT_EQ(xa_get_order(&xa, 11), 2);
    xa_set_mark(&xa, 10, XA_MARK_1);
    for (unsigned long i = 8; i < 12; i++) {
        EXPECT_EQ(xa_load(&xa, i), P(10));
        EXPECT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << i;
    }
    EXPECT_EQ(xa_check_invariants(&xa), 0);

    unsigned long index = 8;
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), P(9));
    EXPECT_EQ(index, 64u);

    // Erasing through any index removes the whole entry.
    EXPECT_EQ(xa_erase(&xa, 11), P(10));
    EXPECT_EQ(xa_load(&xa, 8), nullptr);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
}

TEST_F(XArray, StoreRange)
{
    struct Case { unsigned long first, last; };
    const Case cases[] = {{0, 0}, {1, 1}, {5, 200}, {256, 319}, {1000, 5000}, {ULONG_MAX - 70, ULONG_MAX}};
    for (const Case &c : cases) {
        ASSERT_EQ(xa_err(xa_store_range(&xa, c.first, c.last, P(c.first + 1), GFP_KERNEL)), 0);
        ASSERT_EQ(xa_check_invariants(&xa), 0) << c.first;
        EXPECT_EQ(xa_load(&xa, c.first), P(c.first + 1));
        EXPECT_EQ(xa_load(&xa, c.last), P(c.first + 1));
        EXPECT_EQ(xa_load(&xa, c.first + (c.last - c.first) / 2), P(c.first + 1));
        if (c.first)
            EXPECT_NE(xa_load(&xa, c.first - 1), P(c.first + 1));
        if (c.last != ULONG_MAX)
            EXPECT_NE(xa_load(&xa, c.last + 1), P(c.first + 1));
    }
    // Clearing a range leaves its neighbours.
    ASSERT_EQ(xa_err(xa_store_range(&xa, 1000, 5000, nullptr, GFP_KERNEL)), 0);
    EXPECT_EQ(xa_load(&xa, 999), nullptr);
    EXPECT_EQ(xa_load(&xa, 3000), nullptr);
    EXPECT_EQ(xa_load(&xa, 319), P(257));
    EXPECT_EQ(xa_check_invariants(&xa), 0);
    // 64-191 is one entry of the 5-200 range: storing over part of it
    // replaces all of it.
    xa_store_range(&xa, 64, 127, P(9), GFP_KERNEL);
    EXPECT_EQ(xa_load(&xa, 191), P(9));
    EXPECT_EQ(xa_load(&xa, 192), P(6));
}

TEST_F(XArray, WholeRange)
{
    // The last store of a range ending at ULONG_MAX must not wrap around.
    ASSERT_EQ(xa_err(xa_store_range(&xa, 0, ULONG_MAX, P(1), GFP_KERNEL)), 0);
    for (unsigned long i : {0UL, 1UL, 1UL << 40, ULONG_MAX})
        EXPECT_EQ(xa_load(&xa, i), P(1));
    EXPECT_EQ(xa_err(xa_store_range(&xa, 0, ULONG_MAX, nullptr, GFP_KERNEL)), 0);
    EXPECT_EQ(xa.head, nullptr);
}

TEST_F(XArray, MarksFollowEntries)
{
    for (unsigned long i : {0UL, 3UL, 64UL, 5000UL, ULONG_MAX})
        xa_store(&xa, i, P(i % 10000 + 1), GFP_KERNEL);
    xa_set_mark(&xa, 3, XA_MARK_0);
    xa_set_mark(&xa, 5000, XA_MARK_0);
    xa_set_mark(&xa, ULONG_MAX, XA_MARK_2);
    xa_set_mark(&xa, 7, XA_MARK_1);  // no entry: no mark
    EXPECT_EQ(xa_check_invariants(&xa), 0);
    EXPECT_FALSE(xa_get_mark(&xa, 7, XA_MARK_1));
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));

    std::vector<unsigned long> seen;
    unsigned long index;
    void *entry;
    xa_for_each_marked(&xa, index, entry, XA_MARK_0) seen.push_back(index);
    EXPECT_EQ(seen, (std::vector<unsigned long>{3, 5000}));

    index = 0;
    EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_MARK_2), P(ULONG_MAX % 10000 + 1));
    EXPECT_EQ(index, ULONG_MAX);

    // Erasing clears the marks: a later store there starts unmarked.
    xa_erase(&xa, 3);
    xa_store(&xa, 3, P(8), GFP_KERNEL);
    EXPECT_FALSE(xa_get_mark(&xa, 3, XA_MARK_0));
    xa_clear_mark(&xa, 5000, XA_MARK_0);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_0));
    EXPECT_EQ(xa_check_invariants(&xa), 0);

    void *out[8];
    EXPECT_EQ(xa_extract(&xa, out, 1, 6000, 8, XA_PRESENT), 3u);
    EXPECT_EQ(out[0], P(8));
    EXPECT_EQ(out[2], P(5001));
}

TEST_F(XArray, CmpxchgInsertReserve)
{
    EXPECT_EQ(xa_insert(&xa, 4, P(1), GFP_KERNEL), 0);
    EXPECT_EQ(xa_insert(&xa, 4, P(2), GFP_KERNEL), -EBUSY);
    EXPECT_EQ(xa_cmpxchg(&xa, 4, P(2), P(3), GFP_KERNEL), P(1));
    EXPECT_EQ(xa_load(&xa, 4), P(1));
    EXPECT_EQ(xa_cmpxchg(&xa, 4, P(1), P(3), GFP_KERNEL), P(1));
    EXPECT_EQ(xa_load(&xa, 4), P(3));

    // A reserved index reads as empty but counts as occupied.
    EXPECT_EQ(xa_reserve(&xa, 9, GFP_KERNEL), 0);
    EXPECT_EQ(xa_load(&xa, 9), nullptr);
    EXPECT_EQ(xa_insert(&xa, 9, P(4), GFP_KERNEL), -EBUSY);
    unsigned long index = 5;
    EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
    xa_release(&xa, 9);
    EXPECT_EQ(xa_insert(&xa, 9, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(xa_insert(&xa, 9, P(5), GFP_KERNEL), -EBUSY);
    EXPECT_EQ(xa_erase(&xa, 9), nullptr);
}

TEST_F(XArray, CursorWalks)
{
    for (unsigned long i = 60; i < 70; i += 3)
        xa_store(&xa, i, P(i), GFP_KERNEL);
    xarray_cursor xas = XA_CURSOR(&xa, 63);
    rcu_read_guard g;
    EXPECT_EQ(xas_load(&xas), P(63));
    EXPECT_EQ(__xas_next(&xas), nullptr);
    EXPECT_EQ(xas.index, 64u);
    EXPECT_EQ(__xas_prev(&xas), P(63));
    EXPECT_EQ(__xas_prev(&xas), nullptr);
    EXPECT_EQ(xas_find(&xas, ULONG_MAX), P(63));
    xas_pause(&xas);
    EXPECT_EQ(xas.index, 64u);
    EXPECT_EQ(xas_find(&xas, ULONG_MAX), P(66));
    EXPECT_EQ(xas_find(&xas, ULONG_MAX), P(69));
    EXPECT_EQ(xas_find(&xas, ULONG_MAX), nullptr);
}

TEST_F(XArray, SplitMultiIndexEntry)
{
    xarray_cursor big = XA_CURSOR_ORDER(&xa, 0, 12);
    xa_lock(&xa);
    xas_store(&big, xa_mk_value(5));
    xa_unlock(&xa);
    xa_set_mark(&xa, 0, XA_MARK_1);

    xarray_cursor xas = XA_CURSOR_ORDER(&xa, 0, 6);
    xas_split_alloc(&xas, xa_mk_value(5), 12, GFP_KERNEL);
    ASSERT_EQ(xas_error(&xas), 0);
    xa_lock(&xa);
    xas_split(&xas, xa_mk_value(5), 12);
    xa_unlock(&xa);
    xas_destroy(&xas);
    EXPECT_EQ(xa_check_invariants(&xa), 0);
    EXPECT_EQ(xa_get_order(&xa, 4095), 6);
    EXPECT_TRUE(xa_get_mark(&xa, 4095, XA_MARK_1));
    EXPECT_EQ(xa_erase(&xa, 64), xa_mk_value(5));
    EXPECT_EQ(xa_load(&xa, 127), nullptr);
    EXPECT_EQ(xa_load(&xa, 128), xa_mk_value(5));
    EXPECT_EQ(xa_check_invariants(&xa), 0);
}

struct Alloc : ::testing::Test {
    xarray xa;
    void TearDown() override
    {
        EXPECT_EQ(xa_check_invariants(&xa), 0);
        xa_destroy(&xa);
        rcu_barrier();
    }
};

TEST_F(Alloc, LimitsAndCyclicWrap)
{
    xa_init_flags(&xa, XARRAY_FLAGS_ALLOC1);
    u32 id = 0;
    for (u32 want : {1u, 2u, 3u}) {
        ASSERT_EQ(xa_alloc(&xa, &id, P(want), XA_LIMIT(1, 3), GFP_KERNEL), 0);
        EXPECT_EQ(id, want);
    }
    EXPECT_EQ(xa_alloc(&xa, &id, P(4), XA_LIMIT(1, 3), GFP_KERNEL), -EBUSY);

    xa_erase(&xa, 1);
    xa_erase(&xa, 2);
    u32 next = 3;
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(5), XA_LIMIT(1, 3), &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(next, 2u);

    // Wrapping the 32-bit cursor is reported by the following allocation.
    next = U32_MAX;
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, nullptr, xa_limit_32b, &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, U32_MAX);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(6), xa_limit_32b, &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(xa_load(&xa, U32_MAX), nullptr);  // allocated with NULL
    EXPECT_EQ(xa_alloc(&xa, &id, P(7), XA_LIMIT(U32_MAX, U32_MAX), GFP_KERNEL), -EBUSY);
}

TEST_F(Alloc, ZeroBusyAndPlainArrays)
{
    xa_init_flags(&xa, XARRAY_FLAGS_ALLOC);
    u32 id = 99;
    EXPECT_EQ(xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 0u);
    xa_destroy(&xa);

    xa_init(&xa);
    EXPECT_EQ(xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
}

} // namespace
