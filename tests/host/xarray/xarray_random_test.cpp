// Random operations against std::map with the structural check run as we
// go; allocation failure mid-operation; RCU readers racing one writer.

#include <gtest/gtest.h>

#include <kovra/idr.h>
#include <kovra/radix-tree.h>
#include <kovra/xarray.h>

#include "kernel_env.h"

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

void *P(unsigned long v)
{
    return reinterpret_cast<void *>((v + 1) << 2);
}

// Indices clustered in a few ranges so nodes fill, empty and collapse, with
// the extremes of the index space mixed in.
unsigned long random_index(std::mt19937_64 &rng)
{
    switch (rng() % 8) {
    case 0: return rng();
    case 1: return ULONG_MAX - rng() % 200;
    case 2: return rng() % 8;
    default: return (rng() % 4) * 100000 + rng() % 3000;
    }
}

TEST(XArrayRandom, AgainstMap)
{
    xarray xa;
    xa_init(&xa);
    std::map<unsigned long, void *> model;
    std::map<unsigned long, bool> marked;
    std::mt19937_64 rng(1);

    for (long op = 0; op < 1000000; op++) {
        unsigned long index = random_index(rng);
        switch (rng() % 6) {
        case 0:
        case 1: {
            void *e = rng() % 4 ? P(rng() % 1000) : xa_mk_value(rng() % 1000);
            auto it = model.find(index);
            ASSERT_EQ(xa_store(&xa, index, e, GFP_KERNEL), it == model.end() ? nullptr : it->second);
            model[index] = e;
            break;
        }
        case 2: {
            auto it = model.find(index);
            ASSERT_EQ(xa_erase(&xa, index), it == model.end() ? nullptr : it->second);
            model.erase(index);
            marked.erase(index);
            break;
        }
        case 3: {
            auto it = model.find(index);
            ASSERT_EQ(xa_load(&xa, index), it == model.end() ? nullptr : it->second);
            break;
        }
        case 4: {
            auto it = model.lower_bound(index);
            if (it != model.end() && rng() % 2) {
                xa_set_mark(&xa, it->first, XA_MARK_1);
                marked[it->first] = true;
            }
            break;
        }
        case 5: {
            unsigned long found = index;
            void *e = xa_find(&xa, &found, ULONG_MAX, rng() % 2 ? XA_MARK_1 : XA_PRESENT);
            (void)e;
            auto it = model.lower_bound(index);
            unsigned long at = index;
            void *any = xa_find(&xa, &at, ULONG_MAX, XA_PRESENT);
            if (it == model.end()) {
                ASSERT_EQ(any, nullptr);
            } else {
                ASSERT_EQ(any, it->second);
                ASSERT_EQ(at, it->first);
            }
            auto mt = marked.lower_bound(index);
            unsigned long m = index;
            void *me = xa_find(&xa, &m, ULONG_MAX, XA_MARK_1);
            if (mt == marked.end()) {
                ASSERT_EQ(me, nullptr);
            } else {
                ASSERT_EQ(m, mt->first);
                ASSERT_EQ(me, model[m]);
            }
            break;
        }
        }
        if (op % 50000 == 0)
            ASSERT_EQ(xa_check_invariants(&xa), 0) << op;
    }
    ASSERT_EQ(xa_check_invariants(&xa), 0);
    unsigned long index;
    void *entry;
    auto it = model.begin();
    xa_for_each(&xa, index, entry) {
        ASSERT_NE(it, model.end());
        EXPECT_EQ(index, it->first);
        EXPECT_EQ(entry, it->second);
        ++it;
    }
    EXPECT_EQ(it, model.end());
    xa_destroy(&xa);
    rcu_barrier();
}

TEST(RadixRandom, AgainstMap)
{
    RADIX_TREE(root, GFP_KERNEL);
    std::map<unsigned long, void *> model;
    std::mt19937_64 rng(2);

    for (long op = 0; op < 1000000; op++) {
        unsigned long index = random_index(rng);
        auto it = model.find(index);
        switch (rng() % 4) {
        case 0:
        case 1: {
            void *e = P(rng() % 1000);
            ASSERT_EQ(radix_tree_insert(&root, index, e), it == model.end() ? 0 : -EEXIST);
            model.emplace(index, e);
            break;
        }
        case 2:
            ASSERT_EQ(radix_tree_delete(&root, index), it == model.end() ? nullptr : it->second);
            model.erase(index);
            break;
        case 3: {
            ASSERT_EQ(radix_tree_lookup(&root, index), it == model.end() ? nullptr : it->second);
            void *got[4];
            unsigned int n = radix_tree_gang_lookup(&root, got, index, 4);
            auto lb = model.lower_bound(index);
            for (unsigned int i = 0; i < n; i++, ++lb)
                ASSERT_EQ(got[i], lb->second);
            break;
        }
        }
        if (op % 50000 == 0)
            ASSERT_EQ(xa_check_invariants(&root), 0) << op;
    }
    ASSERT_EQ(xa_check_invariants(&root), 0);
    for (auto &kv : model)
        ASSERT_EQ(radix_tree_delete(&root, kv.first), kv.second);
    EXPECT_TRUE(radix_tree_empty(&root));
    rcu_barrier();
}

TEST(IdrRandom, AgainstSet)
{
    DEFINE_IDR(idr);
    std::map<int, void *> model;
    std::mt19937_64 rng(3);

    for (long op = 0; op < 1000000; op++) {
        if (rng() % 2 || model.empty()) {
            int start = static_cast<int>(rng() % 5000);
            void *e = P(rng() % 1000);
            int id = idr_alloc(&idr, e, start, 6000, GFP_KERNEL);
            auto it = model.lower_bound(start);
            int want = start;
            while (it != model.end() && it->first == want) {
                ++it;
                ++want;
            }
            if (want >= 6000) {
                ASSERT_EQ(id, -ENOSPC);
            } else {
                ASSERT_EQ(id, want);
                model[id] = e;
            }
        } else {
            auto it = model.lower_bound(static_cast<int>(rng() % 6000));
            if (it == model.end())
                it = model.begin();
            ASSERT_EQ(idr_remove(&idr, it->first), it->second);
            model.erase(it);
        }
        if (op % 50000 == 0)
            ASSERT_EQ(xa_check_invariants(&idr.idr_rt), 0) << op;
    }
    for (auto &kv : model)
        ASSERT_EQ(idr_find(&idr, kv.first), kv.second);
    idr_destroy(&idr);
    rcu_barrier();
}

// Every allocation point of an operation fails once in turn: the result is
// the documented error and the structure stays whole and unchanged.
TEST(XArrayFailure, AllocationFailureLeavesStructureValid)
{
    for (long fail = 0; fail < 12; fail++) {
        xarray xa;
        xa_init(&xa);
        xa_store(&xa, 0, P(0), GFP_KERNEL);
        kovra_fail_allocation_after(fail);
        // Non-sleeping flags: the retry allocation fails too when it is hit.
        void *r = xa_store(&xa, 1UL << 50, P(1), GFP_NOWAIT);
        kovra_allocations_succeed();
        ASSERT_EQ(xa_check_invariants(&xa), 0) << fail;
        if (xa_is_err(r)) {
            EXPECT_EQ(xa_err(r), -ENOMEM);
            EXPECT_EQ(xa_load(&xa, 1UL << 50), nullptr);
        } else {
            EXPECT_EQ(xa_load(&xa, 1UL << 50), P(1));
        }
        EXPECT_EQ(xa_load(&xa, 0), P(0));
        xa_destroy(&xa);

        RADIX_TREE(root, GFP_KERNEL);
        radix_tree_insert(&root, 5, P(5));
        kovra_fail_allocation_after(fail);
        int err = radix_tree_insert(&root, 1UL << 50, P(1));
        kovra_allocations_succeed();
        EXPECT_TRUE(err == 0 || err == -ENOMEM);
        EXPECT_EQ(radix_tree_lookup(&root, 5), P(5));
        EXPECT_EQ(radix_tree_lookup(&root, 1UL << 50), err ? nullptr : P(1));
        radix_tree_delete(&root, 5);
        radix_tree_delete(&root, 1UL << 50);

        DEFINE_IDR(idr);
        kovra_fail_allocation_after(fail);
        int id = idr_alloc(&idr, P(2), 1 << 20, 0, GFP_KERNEL);
        kovra_allocations_succeed();
        EXPECT_TRUE(id == 1 << 20 || id == -ENOMEM) << id;
        ASSERT_EQ(xa_check_invariants(&idr.idr_rt), 0);
        EXPECT_EQ(idr_alloc(&idr, P(2), 1 << 20, 0, GFP_KERNEL), id < 0 ? 1 << 20 : (1 << 20) + 1);
        idr_destroy(&idr);

        // The IDA converts a value chunk to a bitmap: failing the bitmap or
        // a node must not leak, lose ids or leave a phantom id behind.
        DEFINE_IDA(ida);
        for (int i = 0; i < 63; i++)
            ida_alloc(&ida, GFP_KERNEL);
        kovra_fail_allocation_after(fail);
        int got = ida_alloc_range(&ida, 2000, 2000, GFP_NOWAIT);
        kovra_allocations_succeed();
        EXPECT_TRUE(got == 2000 || got == -ENOMEM) << got;
        EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 63);
        EXPECT_EQ(ida_alloc_range(&ida, 1024, 3000, GFP_KERNEL), 1024);
        EXPECT_EQ(xa_check_invariants(&ida.xa), 0);
        ida_destroy(&ida);
        rcu_barrier();
    }
}

// Readers under RCU see either the old or the new value of every index
// while one writer reshapes the tree (growth, collapse, node frees).
TEST(XArrayConcurrency, RcuReadersAgainstOneWriter)
{
    xarray xa;
    xa_init(&xa);
    constexpr unsigned long stable[] = {0, 63, 64, 4096, 1UL << 40};
    for (unsigned long i : stable)
        xa_store(&xa, i, P(i), GFP_KERNEL);

    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            while (!stop.load(std::memory_order_relaxed)) {
                for (unsigned long i : stable)
                    if (xa_load(&xa, i) != P(i))
                        bad++;
                unsigned long idx = 100000 + rng() % 5000;
                void *e = xa_load(&xa, idx);
                if (e && e != P(idx))
                    bad++;
                unsigned long at = 0;
                if (!xa_find(&xa, &at, ULONG_MAX, XA_PRESENT))
                    bad++;
                reads++;
                std::this_thread::yield();
            }
        });
    }

    std::mt19937_64 rng(9);
    for (int op = 0; op < 100000; op++) {
        unsigned long idx = 100000 + rng() % 5000;
        if (rng() % 2)
            xa_store(&xa, idx, P(idx), GFP_KERNEL);
        else
            xa_erase(&xa, idx);
        if (op % 1000 == 0) {
            // Grow to the top of the index space and collapse again.
            xa_store(&xa, ULONG_MAX, P(ULONG_MAX), GFP_KERNEL);
            xa_erase(&xa, ULONG_MAX);
        }
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(xa_check_invariants(&xa), 0);
    xa_destroy(&xa);
    rcu_barrier();
}

} // namespace
