// Maple tree: edge cases, a randomized comparison with a model of ranges,
// allocation failure during writes and lock-free readers beside a writer.

#include <kovra/errno.h>
#include <kovra/maple_tree.h>
#include <kovra/slab.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace maple {
extern kmem_cache *maple_node_cache;
}

namespace {

constexpr unsigned long kMax = ~0UL;

void *val(unsigned long v) { return reinterpret_cast<void *>((v + 1) << 4); }

class MapleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done;
        if (!done)
            maple_tree_init();
        done = true;
    }
    void TearDown() override
    {
        kovra_allocations_succeed();
        mtree_destroy(&mt);
        rcu_barrier();
    }
    void init(u32 flags) { mt_init_flags(&mt, flags); }
    void expect_valid()
    {
        const char *why = nullptr;
        EXPECT_EQ(mt_validate(&mt, &why), 0) << (why ? why : "");
    }
    maple_tree mt{};
};

TEST_F(MapleTest, EmptyTreeWalks)
{
    init(0);
    MA_STATE(mas, &mt, 7, 7);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 0u);
    EXPECT_EQ(mas.last, kMax);
    EXPECT_EQ(mtree_load(&mt, 0), nullptr);
    unsigned long idx = 0;
    EXPECT_EQ(mt_find(&mt, &idx, kMax), nullptr);
    EXPECT_EQ(mtree_erase(&mt, 5), nullptr);
}

TEST_F(MapleTest, SingleEntryAtZeroLivesInRoot)
{
    init(0);
    ASSERT_EQ(mtree_store(&mt, 0, val(1), GFP_KERNEL), 0);
    EXPECT_EQ(mt_nr_nodes(&mt), 0u);
    MA_STATE(mas, &mt, 5, 5);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 1u);
    EXPECT_EQ(mas.last, kMax);
    mas_set(&mas, 0);
    EXPECT_EQ(mas_walk(&mas), val(1));
    EXPECT_EQ(mas.last, 0u);
    // A second entry expands the root into a leaf that keeps index 0.
    ASSERT_EQ(mtree_store(&mt, 10, val(2), GFP_KERNEL), 0);
    expect_valid();
    EXPECT_EQ(mtree_load(&mt, 0), val(1));
    EXPECT_EQ(mtree_load(&mt, 5), nullptr);
    EXPECT_EQ(mtree_load(&mt, 10), val(2));
    EXPECT_EQ(mtree_erase(&mt, 0), val(1));
    EXPECT_EQ(mtree_erase(&mt, 10), val(2));
    EXPECT_EQ(mt.root, nullptr);
}

TEST_F(MapleTest, EntryAtMaximumIndex)
{
    init(MAPLE_TRACK_GAPS);
    ASSERT_EQ(mtree_store(&mt, kMax, val(3), GFP_KERNEL), 0);
    expect_valid();
    EXPECT_EQ(mtree_load(&mt, kMax), val(3));
    EXPECT_EQ(mtree_load(&mt, kMax - 1), nullptr);
    unsigned long idx = 5;
    EXPECT_EQ(mt_find(&mt, &idx, kMax), val(3));
    EXPECT_EQ(idx, 0u); // wrapped past the end of the index space
    EXPECT_EQ(mt_find_after(&mt, &idx, kMax), nullptr);
    EXPECT_EQ(mtree_insert(&mt, kMax, val(4), GFP_KERNEL), -EEXIST);
}

TEST_F(MapleTest, ArgumentChecks)
{
    init(0);
    struct {
        unsigned long first, last;
        void *entry;
        int want;
    } cases[] = {
        {5, 4, val(1), -EINVAL},
        {1, 2, reinterpret_cast<void *>(1026UL), -EINVAL},
        {1, 2, reinterpret_cast<void *>(2UL), -EINVAL},
        {1, 2, MAPLE_ZERO_ENTRY, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(mtree_store_range(&mt, c.first, c.last, c.entry, GFP_KERNEL), c.want) << c.first;
        EXPECT_EQ(mtree_insert_range(&mt, c.first + 100, c.last + 100, c.entry, GFP_KERNEL), c.want);
    }
    // The zero entry reserves a range that lookups report as empty.
    EXPECT_EQ(mtree_load(&mt, 1), nullptr);
    EXPECT_EQ(mtree_insert(&mt, 1, val(1), GFP_KERNEL), -EEXIST);
}

TEST_F(MapleTest, OverlappingStoresAndErase)
{
    init(0);
    ASSERT_EQ(mtree_store_range(&mt, 10, 20, val(1), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&mt, 15, 30, val(2), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&mt, 5, 12, val(3), GFP_KERNEL), 0);
    expect_valid();
    struct {
        unsigned long index;
        void *want;
        unsigned long first, last;
    } cases[] = {
        {4, nullptr, 0, 4}, {5, val(3), 5, 12}, {13, val(1), 13, 14},
        {15, val(2), 15, 30}, {31, nullptr, 31, kMax},
    };
    for (auto &c : cases) {
        MA_STATE(mas, &mt, c.index, c.index);
        EXPECT_EQ(mas_walk(&mas), c.want) << c.index;
        EXPECT_EQ(mas.index, c.first) << c.index;
        EXPECT_EQ(mas.last, c.last) << c.index;
    }
    EXPECT_EQ(mtree_insert(&mt, 14, val(9), GFP_KERNEL), -EEXIST);
    EXPECT_EQ(mtree_insert_range(&mt, 31, 40, val(9), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_erase(&mt, 20), val(2));
    EXPECT_EQ(mtree_load(&mt, 15), nullptr);
    EXPECT_EQ(mtree_load(&mt, 30), nullptr);
    // NULL ranges next to each other merge into one.
    EXPECT_EQ(mtree_erase(&mt, 13), val(1));
    MA_STATE(mas, &mt, 20, 20);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 13u);
    EXPECT_EQ(mas.last, 30u);
    expect_valid();
}

TEST_F(MapleTest, WholeSpaceStore)
{
    init(0);
    for (unsigned long i = 0; i < 200; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 3, val(i), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&mt, 0, kMax, val(7), GFP_KERNEL), 0);
    expect_valid();
    EXPECT_EQ(mt_height(&mt), 1u);
    EXPECT_EQ(mtree_load(&mt, 12345), val(7));
    ASSERT_EQ(mtree_store_range(&mt, 0, kMax, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.root, nullptr);
    EXPECT_EQ(mt_height(&mt), 0u);
}

TEST_F(MapleTest, IterationBothWays)
{
    init(0);
    for (unsigned long i = 1; i <= 500; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 4, i * 4 + 1, val(i), GFP_KERNEL), 0);
    MA_STATE(mas, &mt, 0, 0);
    unsigned long n = 0;
    rcu_read_lock();
    for (void *e = mas_find(&mas, kMax); e; e = mas_find(&mas, kMax)) {
        n++;
        EXPECT_EQ(e, val(n));
        EXPECT_EQ(mas.index, n * 4);
    }
    EXPECT_EQ(n, 500u);
    mas_set(&mas, kMax);
    for (void *e = mas_find_rev(&mas, 0); e; e = mas_find_rev(&mas, 0)) {
        EXPECT_EQ(e, val(n));
        n--;
    }
    EXPECT_EQ(n, 0u);
    rcu_read_unlock();
    EXPECT_EQ(mt_next(&mt, 8, kMax), val(3));
    EXPECT_EQ(mt_prev(&mt, 12, 0), val(2));
    unsigned long idx = 0;
    n = 0;
    for (void *e = mt_find(&mt, &idx, kMax); e; e = mt_find_after(&mt, &idx, kMax))
        n++;
    EXPECT_EQ(n, 500u);
    MA_STATE(past, &mt, 30, 30);
    EXPECT_EQ(mas_next_entry(&past, 20), nullptr);
    EXPECT_EQ(past.index, 20u);
    EXPECT_EQ(past.last, 20u);
}

// Only [10, 19] and [40, 59] are free inside [0, 100].
TEST_F(MapleTest, GapSearchBothDirections)
{
    init(MAPLE_TRACK_GAPS);
    ASSERT_EQ(mtree_store_range(&mt, 0, 9, val(1), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&mt, 20, 39, val(2), GFP_KERNEL), 0);
    ASSERT_EQ(mtree_store_range(&mt, 60, 200, val(3), GFP_KERNEL), 0);
    struct {
        bool rev;
        unsigned long min, max, size;
        int ret;
        unsigned long index;
    } cases[] = {
        {false, 0, 100, 10, 0, 10},  {true, 0, 100, 10, 0, 50},  {false, 0, 100, 20, 0, 40},
        {true, 0, 100, 20, 0, 40},   {false, 0, 100, 21, -EBUSY, 0}, {true, 0, 100, 21, -EBUSY, 0},
        {false, 45, 100, 10, 0, 45}, {true, 0, 55, 10, 0, 46},    {false, 40, 59, 20, 0, 40},
        {false, 40, 58, 20, -EBUSY, 0}, {true, 41, 59, 20, -EBUSY, 0}, {false, 5, 5, 1, -EINVAL, 0},
        {true, 5, 5, 1, -EINVAL, 0}, {false, 0, kMax, 1000, 0, 201}, {true, 0, kMax, 1000, 0, kMax - 999},
        {false, 12, 14, 2, 0, 12},   {true, 12, 14, 2, 0, 13},
    };
    for (auto &c : cases) {
        MA_STATE(mas, &mt, 0, 0);
        spin_lock(&mt.lock);
        const int ret = c.rev ? mas_empty_area_rev(&mas, c.min, c.max, c.size)
                              : mas_empty_area(&mas, c.min, c.max, c.size);
        spin_unlock(&mt.lock);
        EXPECT_EQ(ret, c.ret) << c.rev << " " << c.min << " " << c.max << " " << c.size;
        if (!ret) {
            EXPECT_EQ(mas.index, c.index) << c.rev << " " << c.min << " " << c.size;
            EXPECT_EQ(mas.last, c.index + c.size - 1);
        }
    }
    unsigned long start = 0;
    EXPECT_EQ(mtree_alloc_range(&mt, &start, val(8), 10, 0, 100, GFP_KERNEL), 0);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(mtree_alloc_rrange(&mt, &start, val(9), 10, 0, 100, GFP_KERNEL), 0);
    EXPECT_EQ(start, 50u);
    EXPECT_EQ(mtree_load(&mt, 55), val(9));
    EXPECT_EQ(mtree_alloc_range(&mt, &start, val(9), 11, 0, 100, GFP_KERNEL), -EBUSY);
    expect_valid();
}

TEST_F(MapleTest, AllocationWindows)
{
    struct {
        bool gaps, rev, single;
        unsigned long size, min, max;
        int ret;
        unsigned long start;
    } cases[] = {
        {true, false, false, 100, 1, 100, 0, 1},
        {true, false, false, 101, 0, 100, -EINVAL, 0},
        {true, true, false, 10, 0, 100, 0, 91},
        {true, false, true, 10, 0, 100, 0, 1},
        {true, true, true, 10, 0, 100, 0, 91},
        {true, false, false, 0, 0, 100, -EINVAL, 0},
        {true, true, false, 5, 7, 7, -EINVAL, 0},
        {false, false, false, 10, 0, 100, -EINVAL, 0},
        // The window must hold the whole range, also in an empty tree.
        {true, false, false, 20, 50, 60, -EBUSY, 0},
        {true, true, false, 20, 50, 60, -EBUSY, 0},
    };
    for (auto &c : cases) {
        init(c.gaps ? MAPLE_TRACK_GAPS : 0);
        if (c.single)
            ASSERT_EQ(mtree_store(&mt, 0, val(1), GFP_KERNEL), 0);
        unsigned long start = ~0UL;
        const int ret = c.rev ? mtree_alloc_rrange(&mt, &start, val(2), c.size, c.min, c.max, GFP_KERNEL)
                              : mtree_alloc_range(&mt, &start, val(2), c.size, c.min, c.max, GFP_KERNEL);
        EXPECT_EQ(ret, c.ret) << c.size << " " << c.min << " " << c.max;
        if (!ret) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(mtree_load(&mt, start), val(2));
            EXPECT_EQ(mtree_load(&mt, start + c.size - 1), val(2));
            EXPECT_EQ(mtree_load(&mt, start + c.size), nullptr);
        }
        expect_valid();
        mtree_destroy(&mt);
    }
}

TEST_F(MapleTest, NodeSupplyCounts)
{
    init(0);
    MA_STATE(mas, &mt, 0, 0);
    mas_node_count_gfp(&mas, 65, GFP_KERNEL);
    EXPECT_FALSE(mas_is_err(&mas));
    EXPECT_EQ(mas_allocated(&mas), 65u);
    for (int i = 0; i < 65; i++) {
        maple_node *node = mas_pop_node(&mas);
        ASSERT_NE(node, nullptr) << i;
        kmem_cache_free(maple::maple_node_cache, node);
    }
    EXPECT_EQ(mas_allocated(&mas), 0u);
    mas_destroy(&mas);
    MA_STATE(m2, &mt, 0, 0);
    kovra_fail_allocation_after(40);
    mas_node_count_gfp(&m2, 65, GFP_KERNEL);
    EXPECT_EQ(mas_error(&m2), -ENOMEM);
    EXPECT_GT(mas_allocated(&m2), 0u);
    EXPECT_LT(mas_allocated(&m2), 65u);
    kovra_allocations_succeed();
    mas_destroy(&m2);
}

struct model {
    std::map<unsigned long, std::pair<unsigned long, void *>> r; // first -> (last, entry)

    void store(unsigned long a, unsigned long b, void *e)
    {
        auto it = r.lower_bound(a);
        if (it != r.begin()) {
            auto p = std::prev(it);
            if (p->second.first >= a) {
                const auto old = p->second;
                p->second.first = a - 1;
                if (old.first > b)
                    r[b + 1] = {old.first, old.second};
            }
        }
        it = r.lower_bound(a);
        while (it != r.end() && it->first <= b) {
            const auto old = it->second;
            it = r.erase(it);
            if (old.first > b)
                r[b + 1] = old;
        }
        if (e)
            r[a] = {b, e};
    }
    const std::pair<const unsigned long, std::pair<unsigned long, void *>> *find(unsigned long i) const
    {
        auto it = r.upper_bound(i);
        if (it == r.begin())
            return nullptr;
        --it;
        return it->second.first >= i ? &*it : nullptr;
    }
};

void compare(maple_tree *mt, const model &m)
{
    MA_STATE(mas, mt, 0, 0);
    rcu_read_guard g;
    auto it = m.r.begin();
    for (void *e = mas_find(&mas, kMax); e; e = mas_find(&mas, kMax), ++it) {
        ASSERT_NE(it, m.r.end()) << "extra range at " << mas.index;
        ASSERT_EQ(mas.index, it->first);
        ASSERT_EQ(mas.last, it->second.first);
        ASSERT_EQ(e, it->second.second);
    }
    ASSERT_EQ(it, m.r.end());
}

unsigned long pick_index(std::mt19937_64 &rng)
{
    switch (rng() % 16) {
    case 0:
        return kMax - rng() % 64;
    case 1:
        return rng() % 64;
    default:
        return rng() % 200000;
    }
}

TEST_F(MapleTest, RandomAgainstModel)
{
    for (u32 flags : {MAPLE_TRACK_GAPS, 0u}) {
        init(flags);
        model m;
        std::mt19937_64 rng(flags + 12345);
        const long ops = flags ? 700000 : 300000;
        for (long op = 0; op < ops; op++) {
            const unsigned long a = pick_index(rng);
            const unsigned long len = rng() % 8 == 0 ? rng() % 5000 : rng() % 20;
            const unsigned long b = a > kMax - len ? kMax : a + len;
            const unsigned int kind = rng() % 10;
            bool failed = false;
            if (kind < 5) {
                void *e = (rng() % 6 == 0) ? nullptr : val(op & 0xffffff);
                ASSERT_EQ(mtree_store_range(&mt, a, b, e, GFP_KERNEL), 0);
                m.store(a, b, e);
            } else if (kind < 7) {
                auto *f = m.find(a);
                void *want = f ? f->second.second : nullptr;
                ASSERT_EQ(mtree_erase(&mt, a), want) << op;
                if (f)
                    m.store(f->first, f->second.first, nullptr);
            } else if (kind < 8) {
                auto lo = m.r.upper_bound(b);
                bool busy = false;
                if (lo != m.r.begin()) {
                    --lo;
                    busy = lo->second.first >= a;
                }
                const int ret = mtree_insert_range(&mt, a, b, val(op & 0xffffff), GFP_KERNEL);
                ASSERT_EQ(ret, busy ? -EEXIST : 0) << op;
                failed = ret != 0;
                if (!ret)
                    m.store(a, b, val(op & 0xffffff));
            } else if (kind < 9 && flags) {
                const unsigned long size = 1 + rng() % 300;
                const unsigned long lo = rng() % 150000;
                unsigned long start;
                const bool rev = rng() & 1;
                const int ret = rev ? mtree_alloc_rrange(&mt, &start, val(3), size, lo, lo + 60000, GFP_KERNEL)
                                    : mtree_alloc_range(&mt, &start, val(3), size, lo, lo + 60000, GFP_KERNEL);
                if (!ret) {
                    ASSERT_GE(start, lo);
                    ASSERT_LE(start + size - 1, lo + 60000);
                    for (unsigned long i : {start, start + size - 1})
                        ASSERT_EQ(m.find(i), nullptr) << op;
                    m.store(start, start + size - 1, val(3));
                } else {
                    ASSERT_EQ(ret, -EBUSY);
                    failed = true;
                }
            } else {
                auto *f = m.find(a);
                ASSERT_EQ(mtree_load(&mt, a), f ? f->second.second : nullptr) << op;
            }
            const bool periodic = op % 20000 == 0 || (op < 3000 && op % 7 == 0);
            if (periodic || failed) {
                const char *why = nullptr;
                ASSERT_EQ(mt_validate(&mt, &why), 0) << op << ": " << why;
            }
            if (periodic)
                ASSERT_NO_FATAL_FAILURE(compare(&mt, m)) << op << " kind " << kind << " " << a << "-" << b;
        }
        expect_valid();
        compare(&mt, m);
        mtree_destroy(&mt);
    }
}

TEST_F(MapleTest, AllocationFailureLeavesTreeUnchanged)
{
    init(MAPLE_TRACK_GAPS | MAPLE_USE_RCU);
    model m;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; i++) {
        const unsigned long a = rng() % 50000, b = a + rng() % 30;
        ASSERT_EQ(mtree_store_range(&mt, a, b, val(i), GFP_KERNEL), 0);
        m.store(a, b, val(i));
    }
    int failures = 0;
    for (int i = 0; i < 4000; i++) {
        const unsigned long a = rng() % 50000, b = a + rng() % 3000;
        void *e = (i % 3) ? val(100000 + i) : nullptr;
        // Without sleeping allowed the retry cannot help: the first failure
        // is final and must leave everything as it was.
        kovra_fail_allocation_after(static_cast<long>(rng() % 4));
        MA_STATE(mas, &mt, a, b);
        spin_lock(&mt.lock);
        mas_store(&mas, e);
        const bool failed = mas_is_err(&mas);
        mas_destroy(&mas);
        spin_unlock(&mt.lock);
        kovra_allocations_succeed();
        if (failed) {
            failures++;
            EXPECT_EQ(mas_error(&mas), -ENOMEM);
            const char *why = nullptr;
            ASSERT_EQ(mt_validate(&mt, &why), 0) << why;
        } else {
            m.store(a, b, e);
        }
        if (failed || i % 200 == 0)
            compare(&mt, m);
    }
    EXPECT_GT(failures, 100);
    // With a sleeping retry the locked interface recovers from one failure.
    kovra_fail_allocation_after(0);
    ASSERT_EQ(mtree_store_range(&mt, 100, 9000, val(5), GFP_KERNEL), 0);
    m.store(100, 9000, val(5));
    compare(&mt, m);
    expect_valid();
}

TEST_F(MapleTest, PreallocatedStoreCannotFail)
{
    init(MAPLE_TRACK_GAPS);
    for (unsigned long i = 0; i < 2000; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 3, i * 3 + 1, val(i), GFP_KERNEL), 0);
    MA_STATE(mas, &mt, 10, 5000);
    spin_lock(&mt.lock);
    EXPECT_EQ(mas_preallocate(&mas, val(1), GFP_KERNEL), 0);
    kovra_fail_allocation_after(0);
    mas_store_prealloc(&mas, val(1));
    kovra_allocations_succeed();
    spin_unlock(&mt.lock);
    EXPECT_FALSE(mas_is_err(&mas));
    EXPECT_EQ(mtree_load(&mt, 4000), val(1));
    expect_valid();
    kovra_fail_allocation_after(0);
    MA_STATE(m2, &mt, 1, 1);
    EXPECT_EQ(mas_preallocate(&m2, val(1), GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(mas_allocated(&m2), 0u);
}

TEST_F(MapleTest, ReadersSeeOnlyStoredValues)
{
    init(MAPLE_TRACK_GAPS | MAPLE_USE_RCU);
    constexpr unsigned long keys = 4000;
    // Every value ever stored at key k is val(k * 1000 + generation).
    for (unsigned long k = 0; k < keys; k++)
        ASSERT_EQ(mtree_store_range(&mt, k * 4, k * 4 + 1, val(k * 1000), GFP_KERNEL), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            while (!stop.load()) {
                {
                    rcu_read_guard g;
                    for (int i = 0; i < 50; i++) {
                        const unsigned long k = rng() % keys;
                        const unsigned long idx = k * 4 + rng() % 4;
                        void *e = mtree_load(&mt, idx);
                        reads++;
                        if (!e)
                            continue;
                        const unsigned long v = (reinterpret_cast<unsigned long>(e) >> 4) - 1;
                        if (idx % 4 > 1 || v / 1000 != k)
                            bad++;
                    }
                }
                std::this_thread::yield();
            }
        });
    std::mt19937_64 rng(99);
    for (int i = 1; i < 3000; i++) {
        const unsigned long k = rng() % keys;
        if (rng() % 3 == 0) {
            mtree_erase(&mt, k * 4);
        } else {
            const unsigned long first = k * 4 + (rng() & 1);
            ASSERT_EQ(mtree_store_range(&mt, first, k * 4 + 1, val(k * 1000 + i % 1000), GFP_KERNEL), 0);
        }
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    expect_valid();
}

} // namespace
