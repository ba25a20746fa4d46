// B+trees: split and merge shapes, predecessor search, and random
// operations against std::map for each key width.

#include <kovra/btree.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

void *val(unsigned long v)
{
    return reinterpret_cast<void *>(v);
}

std::vector<unsigned long> leaf_keys(unsigned long *node, int n)
{
    std::vector<unsigned long> out;
    for (int i = 0; i < n && node[8 + i]; i++)
        out.push_back(node[i]);
    return out;
}

TEST(Btree, NinthKeySplitsTheLeaf)
{
    btree_head h;
    ASSERT_EQ(btree_init(&h), 0);
    for (unsigned long k = 1; k <= 9; k++)
        ASSERT_EQ(btree_insert(&h, &btree_geo64, &k, val(k * 10), GFP_KERNEL), 0);
    ASSERT_EQ(h.height, 2);
    EXPECT_EQ(leaf_keys(h.node, 8), (std::vector<unsigned long>{5, 1}));
    auto *left = reinterpret_cast<unsigned long *>(h.node[8]);
    auto *right = reinterpret_cast<unsigned long *>(h.node[9]);
    EXPECT_EQ(leaf_keys(left, 8), (std::vector<unsigned long>{9, 8, 7, 6, 5}));
    EXPECT_EQ(leaf_keys(right, 8), (std::vector<unsigned long>{4, 3, 2, 1}));

    // Down to three pairs in the right leaf: it merges into its neighbour.
    unsigned long k = 4;
    EXPECT_EQ(btree_remove(&h, &btree_geo64, &k), val(40));
    EXPECT_EQ(h.height, 1);
    EXPECT_EQ(leaf_keys(h.node, 8), (std::vector<unsigned long>{9, 8, 7, 6, 5, 3, 2, 1}));
    btree_grim_visitor(&h, &btree_geo64, 0, nullptr, nullptr);
    btree_destroy(&h);
}

TEST(Btree, GetPrevLastAndUpdate)
{
    btree_head h;
    ASSERT_EQ(btree_init(&h), 0);
    unsigned long k = 10;
    EXPECT_EQ(btree_get_prev(&h, &btree_geo64, &k), nullptr);
    for (unsigned long x : {3ul, 12ul}) {
        unsigned long key = x;
        btree_insert(&h, &btree_geo64, &key, val(x), GFP_KERNEL);
    }
    EXPECT_EQ(btree_get_prev(&h, &btree_geo64, &k), val(3));
    EXPECT_EQ(k, 3u);
    EXPECT_EQ(btree_get_prev(&h, &btree_geo64, &k), nullptr);
    unsigned long zero = 0;
    EXPECT_EQ(btree_get_prev(&h, &btree_geo64, &zero), nullptr);
    unsigned long last;
    EXPECT_EQ(btree_last(&h, &btree_geo64, &last), val(12));
    EXPECT_EQ(last, 12u);
    unsigned long missing = 5, present = 12;
    EXPECT_EQ(btree_update(&h, &btree_geo64, &missing, val(1)), -ENOENT);
    EXPECT_EQ(btree_update(&h, &btree_geo64, &present, val(99)), 0);
    EXPECT_EQ(btree_lookup(&h, &btree_geo64, &present), val(99));
    btree_grim_visitor(&h, &btree_geo64, 0, nullptr, nullptr);
    btree_destroy(&h);
}

TEST(Btree, GetPrevAfterInnerKeyLoweredToZero)
{
    btree_head h;
    ASSERT_EQ(btree_init(&h), 0);
    for (unsigned long k = 3; k < 40; k++)
        btree_insert(&h, &btree_geo64, &k, val(k), GFP_KERNEL);
    // Removing an absent key below all others lowers inner keys to it.
    unsigned long zero = 0, two = 2;
    EXPECT_EQ(btree_remove(&h, &btree_geo64, &zero), nullptr);
    EXPECT_EQ(btree_get_prev(&h, &btree_geo64, &two), nullptr);
    EXPECT_EQ(two, 2u);
    btree_grim_visitor(&h, &btree_geo64, 0, nullptr, nullptr);
    btree_destroy(&h);
}

TEST(Btree, RemoveOfKeyBelowAFullLeafFindsNothing)
{
    btree_head h;
    ASSERT_EQ(btree_init(&h), 0);
    for (unsigned long k = 10; k < 18; k++)
        btree_insert(&h, &btree_geo32, &k, val(k), GFP_KERNEL);
    unsigned long small = 1;
    EXPECT_EQ(btree_remove(&h, &btree_geo32, &small), nullptr);
    btree_grim_visitor(&h, &btree_geo32, 0, nullptr, nullptr);
    btree_destroy(&h);
}

template <typename K, typename Make>
void random_against_map(std::mt19937_64 &rng, Make make)
{
    using tree = btree_of<K, void>;
    auto less = [](const K &a, const K &b) {
        if constexpr (std::is_same_v<K, btree_key128>)
            return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
        else
            return a < b;
    };
    std::map<K, void *, decltype(less)> model(less);
    btree_head h;
    ASSERT_EQ(btree_init(&h), 0);
    for (int op = 0; op < 200000; op++) {
        const K k = make(rng);
        switch (rng() % 3) {
        case 0:
            if (!model.count(k)) {
                void *v = val(static_cast<unsigned long>(op) + 1);
                ASSERT_EQ(tree::insert(&h, k, v, GFP_KERNEL), 0);
                model[k] = v;
            }
            break;
        case 1: {
            auto it = model.find(k);
            ASSERT_EQ(tree::remove(&h, k), it == model.end() ? nullptr : it->second);
            if (it != model.end())
                model.erase(it);
            break;
        }
        case 2: {
            auto it = model.find(k);
            ASSERT_EQ(tree::lookup(&h, k), it == model.end() ? nullptr : it->second);
            K p = k;
            auto lb = model.lower_bound(k);
            void *want = lb == model.begin() ? nullptr : std::prev(lb)->second;
            ASSERT_EQ(tree::get_prev(&h, &p), want) << sizeof(K) << " op " << op;
            break;
        }
        }
    }
    // Walk everything in descending order with get_prev from the last key.
    K k;
    size_t n = 0;
    for (void *v = tree::last(&h, &k); v; v = tree::get_prev(&h, &k))
        n++;
    EXPECT_EQ(n, model.size());
    EXPECT_EQ(btree_visitor(&h, btree_map<K>::geo(), 0, visitorl, reinterpret_cast<void *>(+[](void *, unsigned long, unsigned long, size_t) {})), model.size());
    btree_grim_visitor(&h, btree_map<K>::geo(), 0, nullptr, nullptr);
    btree_destroy(&h);
}

TEST(Btree, RandomOperationsMatchMap)
{
    std::mt19937_64 rng(5);
    random_against_map<u32>(rng, [](std::mt19937_64 &r) { return static_cast<u32>(r() % 3000); });
    random_against_map<u64>(rng, [](std::mt19937_64 &r) { return (r() % 3000) << 40; });
    random_against_map<btree_key128>(rng, [](std::mt19937_64 &r) {
        return btree_key128{r() % 4, (r() % 1000) | (r() % 2 ? 0 : ~0ull << 62)};
    });
}

TEST(Btree, MergeMovesEverything)
{
    btree_head a, b;
    ASSERT_EQ(btree_init(&a), 0);
    ASSERT_EQ(btree_init(&b), 0);
    for (unsigned long k = 1; k <= 50; k++) {
        unsigned long ka = k * 2, kb = k * 2 + 1;
        btree_insert(&a, &btree_geo64, &ka, val(ka), GFP_KERNEL);
        btree_insert(&b, &btree_geo64, &kb, val(kb), GFP_KERNEL);
    }
    ASSERT_EQ(btree_merge(&a, &b, &btree_geo64, GFP_KERNEL), 0);
    unsigned long none;
    EXPECT_EQ(btree_last(&b, &btree_geo64, &none), nullptr);
    for (unsigned long k = 2; k <= 101; k++)
        EXPECT_EQ(btree_lookup(&a, &btree_geo64, &k), val(k)) << k;
    btree_grim_visitor(&a, &btree_geo64, 0, nullptr, nullptr);
    btree_destroy(&a);
    btree_destroy(&b);
}

TEST(Btree, FailedSplitReportsNoMemory)
{
    btree_head h;
    ASSERT_EQ(btree_init(&h), 0);
    for (unsigned long k = 1; k <= 8; k++)
        btree_insert(&h, &btree_geo64, &k, val(k), GFP_KERNEL);
    kovra_fail_allocation_after(0);
    unsigned long k = 9;
    // Nodes come from a memory pool: a caller that may sleep waits for one
    // instead of failing.
    EXPECT_EQ(btree_insert(&h, &btree_geo64, &k, val(9), GFP_NOWAIT), -ENOMEM);
    kovra_allocations_succeed();
    for (unsigned long j = 1; j <= 8; j++)
        EXPECT_EQ(btree_lookup(&h, &btree_geo64, &j), val(j));
    btree_grim_visitor(&h, &btree_geo64, 0, nullptr, nullptr);
    btree_destroy(&h);
}

} // namespace
