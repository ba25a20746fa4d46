// Resizable hash tables: sizing rules, resizes, duplicates, walkers, and no
// lost entries while real threads insert, remove and look up during resizes.

#include <kovra/rhashtable.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

struct obj {
    u32 key;
    rht_link link;
    rht_dup_link dup;
};

using table = rhashtable_of<obj, u32, &obj::key, &obj::link>;

rhashtable_key_layout dup_layout()
{
    rhashtable_key_layout p{};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(obj, key);
    p.head_offset = offsetof(obj, dup);
    return p;
}

unsigned int table_size(rhashtable *ht)
{
    return ht->tbl->size;
}

TEST(Rhashtable, InitSizing)
{
    struct Case { u16 hint; u16 min; unsigned max; unsigned want_size, want_min, want_max, want_elems; };
    const Case cases[] = {
        {0, 1, 0, 64, 4, 0, 1u << 31},
        {100, 0, 0, 256, 4, 0, 1u << 31},
        {0, 0, 1000, 64, 4, 512, 1024},
        {0, 100, 0, 128, 128, 0, 1u << 31},
        {0, 40000, 0, 32768, 32768, 0, 1u << 31},
    };
    for (const Case &c : cases) {
        rhashtable ht;
        rhashtable_key_layout p = table::layout(c.hint);
        p.min_size = c.min;
        p.max_size = c.max;
        ASSERT_EQ(rhashtable_init(&ht, &p), 0);
        EXPECT_EQ(table_size(&ht), c.want_size) << c.hint << "/" << c.min;
        EXPECT_EQ(ht.p.min_size, c.want_min);
        EXPECT_EQ(ht.p.max_size, c.want_max);
        EXPECT_EQ(ht.max_elems, c.want_elems);
        rhashtable_destroy(&ht);
    }

    rhashtable ht;
    rhashtable_key_layout p{};
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
    p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
}

TEST(Rhashtable, GrowsAt75PercentAndShrinksBelow30)
{
    rhashtable ht;
    rhashtable_key_layout p = table::layout(0, true);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(200);
    for (u32 i = 0; i < 48; i++) {
        objs[i].key = i;
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0);
    }
    EXPECT_EQ(table_size(&ht), 64u);
    objs[48].key = 48;
    ASSERT_EQ(table::insert(&ht, &objs[48]), 0);
    EXPECT_EQ(table_size(&ht), 128u);
    for (u32 i = 49; i < 60; i++) {
        objs[i].key = i;
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0);
    }
    // 128 buckets shrink once fewer than 38 remain, to 64 for 37 (55 rounded up).
    u32 n = 60;
    while (n > 38)
        ASSERT_EQ(table::remove(&ht, &objs[--n]), 0);
    EXPECT_EQ(table_size(&ht), 128u);
    ASSERT_EQ(table::remove(&ht, &objs[--n]), 0);
    EXPECT_EQ(table_size(&ht), 64u);
    for (u32 i = 0; i < 60; i++)
        EXPECT_EQ(table::lookup_fast(&ht, i), i < n ? &objs[i] : nullptr) << i;
    EXPECT_EQ(table::remove(&ht, &objs[50]), -ENOENT);
    rhashtable_destroy(&ht);
    rcu_barrier();
}

TEST(Rhashtable, MaximumSizeRefusesWithE2big)
{
    rhashtable ht;
    rhashtable_key_layout p = table::layout();
    p.max_size = 1000;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(1025);
    for (u32 i = 0; i < 1024; i++) {
        objs[i].key = i;
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0) << i;
    }
    EXPECT_EQ(table_size(&ht), 512u);
    objs[1024].key = 1024;
    EXPECT_EQ(table::insert(&ht, &objs[1024]), -E2BIG);
    EXPECT_EQ(atomic_read(&ht.nelems), 1024);
    rhashtable_destroy(&ht);
    rcu_barrier();
}

TEST(Rhashtable, DuplicateKeyReturnsExisting)
{
    rhashtable ht;
    rhashtable_key_layout p = table::layout();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    obj a{7, {}, {}}, b{7, {}, {}};
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &a.link), nullptr);
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &b.link), &a);
    EXPECT_EQ(table::insert(&ht, &b), -EEXIST);
    // The slow path gives the same answer.
    EXPECT_EQ(rhashtable_insert_slow(&ht, &b.key, &b.link), &a);
    EXPECT_EQ(atomic_read(&ht.nelems), 1);
    rhashtable_destroy(&ht);
}

TEST(Rhashtable, DuplicateListKeepsAllObjectsOfAKey)
{
    rhltable hlt;
    rhashtable_key_layout p = dup_layout();
    ASSERT_EQ(rhltable_init(&hlt, &p), 0);
    std::vector<obj> objs(300);
    for (u32 i = 0; i < 300; i++) {
        objs[i].key = i % 100;
        ASSERT_EQ(rhltable_insert(&hlt, &objs[i].dup), 0);
    }
    auto members = [&](u32 key) {
        std::set<obj *> s;
        rcu_read_guard g;
        for (rht_dup_link *l = rhltable_lookup(&hlt, &key); l; l = l->next)
            s.insert(container_of(l, &obj::dup));
        return s;
    };
    EXPECT_EQ(members(5), (std::set<obj *>{&objs[5], &objs[105], &objs[205]}));
    // Remove the sub-list head, a middle one, and one from another key.
    for (int i : {205, 105, 42})
        ASSERT_EQ(rhltable_remove(&hlt, &objs[i].dup), 0);
    EXPECT_EQ(members(5), (std::set<obj *>{&objs[5]}));
    EXPECT_EQ(members(42), (std::set<obj *>{&objs[142], &objs[242]}));
    EXPECT_EQ(rhltable_remove(&hlt, &objs[42].dup), -ENOENT);

    int freed = 0;
    rhltable_free_and_destroy(&hlt, [](void *, void *arg) { ++*static_cast<int *>(arg); }, &freed);
    EXPECT_EQ(freed, 297);
    rcu_barrier();
}

TEST(Rhashtable, WalkRestartsAfterResize)
{
    rhashtable ht;
    rhashtable_key_layout p = table::layout();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(200);
    for (u32 i = 0; i < 40; i++) {
        objs[i].key = i;
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0);
    }
    rhashtable_walk_iter iter;
    rhashtable_walk_enter(&ht, &iter);
    ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
    std::set<void *> seen;
    for (int i = 0; i < 10; i++)
        seen.insert(rhashtable_walk_next(&iter));
    void *cur = rhashtable_walk_peek(&iter);
    EXPECT_TRUE(seen.count(cur));
    rhashtable_walk_stop(&iter);

    // Grow the table while the walk is stopped.
    for (u32 i = 40; i < 200; i++) {
        objs[i].key = i;
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0);
    }
    rhashtable_run_work(&ht);
    ASSERT_GT(table_size(&ht), 64u);

    EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
    seen.clear();
    for (void *o; (o = rhashtable_walk_next(&iter));) {
        ASSERT_FALSE(IS_ERR(o));
        seen.insert(o);
    }
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    EXPECT_EQ(seen.size(), 200u);
    rhashtable_destroy(&ht);
    rcu_barrier();
}

TEST(Rhashtable, InsertSurvivesFailedResizeAllocation)
{
    rhashtable ht;
    rhashtable_key_layout p = table::layout();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(100);
    for (u32 i = 0; i < 48; i++) {
        objs[i].key = i;
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0);
    }
    // The worker cannot get its table: the work stays queued and the
    // insertion itself still succeeds.
    kovra_fail_allocation_after(0);
    objs[48].key = 48;
    EXPECT_EQ(table::insert(&ht, &objs[48]), 0);
    kovra_allocations_succeed();
    EXPECT_EQ(table_size(&ht), 64u);
    EXPECT_TRUE(ht.run_work.pending);
    rhashtable_run_work(&ht);
    EXPECT_EQ(table_size(&ht), 128u);
    for (u32 i = 0; i < 49; i++)
        EXPECT_EQ(table::lookup_fast(&ht, i), &objs[i]);
    rhashtable_destroy(&ht);
    rcu_barrier();
}

TEST(Rhashtable, NestedTableWhenAtomicAllocationFails)
{
    rhashtable ht;
    rhashtable_key_layout p = table::layout();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    // An insertion-time rehash of a large table allocates without sleeping;
    // when the flat array is refused it gets a nested one, filled on demand.
    rhashtable_free_and_destroy(&ht, nullptr, nullptr);
    p.nelem_hint = 3000; // 4096 buckets
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    ASSERT_EQ(table_size(&ht), 4096u);
    std::vector<obj> objs(5000);
    for (u32 i = 0; i < 3072; i++) {
        objs[i].key = i;
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0);
    }
    // Past 100% with the worker held back, the insertion path itself has to
    // allocate the next table, without sleeping.
    int (*worker)(rhashtable *) = ht.run_work.func;
    ht.run_work.func = [](rhashtable *) { return 0; };
    for (u32 i = 3072; i < 4098; i++) {
        objs[i].key = i;
        if (i == 4097)
            kovra_fail_allocation_after(0);
        ASSERT_EQ(table::insert(&ht, &objs[i]), 0) << i;
    }
    kovra_allocations_succeed();
    bucket_table *future = ht.tbl->future_tbl;
    ASSERT_NE(future, nullptr);
    EXPECT_NE(future->nest, 0u);
    EXPECT_EQ(future->size, 8192u);
    for (u32 i = 0; i < 4098; i++)
        ASSERT_EQ(table::lookup_fast(&ht, i), &objs[i]) << i;

    // The worker moves everything on and replaces the nested table by a flat one.
    ht.run_work.func = worker;
    rht_queue_work(&ht);
    rhashtable_run_work(&ht);
    EXPECT_EQ(ht.tbl->nest, 0u);
    EXPECT_EQ(ht.tbl->size, 8192u);
    EXPECT_EQ(ht.tbl->future_tbl, nullptr);
    for (u32 i = 0; i < 4098; i++)
        ASSERT_EQ(table::lookup_fast(&ht, i), &objs[i]) << i;
    rhashtable_destroy(&ht);
    rcu_barrier();
}

TEST(Rhashtable, NoEntryLostUnderConcurrentResizes)
{
    rhashtable ht;
    rhashtable_key_layout p = table::layout(0, true);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);

    constexpr u32 STABLE = 2000, WRITERS = 4, PER_WRITER = 6000;
    std::vector<obj> stable(STABLE), churn(WRITERS * PER_WRITER);
    for (u32 i = 0; i < STABLE; i++) {
        stable[i].key = i;
        ASSERT_EQ(table::insert(&ht, &stable[i]), 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> misses{0}, lookups{0};
    std::set<unsigned int> sizes_seen;
    std::mutex sizes_lock;

    std::vector<std::thread> threads;
    for (u32 r = 0; r < 4; r++)
        threads.emplace_back([&, r] {
            u32 k = r;
            while (!stop) {
                k = (k * 1103515245u + 12345u) % STABLE;
                if (table::lookup_fast(&ht, k) != &stable[k])
                    misses++;
                lookups++;
            }
        });
    for (u32 w = 0; w < WRITERS; w++)
        threads.emplace_back([&, w] {
            obj *mine = &churn[w * PER_WRITER];
            // Keys are set once: a removed object is reinserted without a
            // grace period, so readers may still be walking past it.
            for (u32 i = 0; i < PER_WRITER; i++)
                mine[i].key = STABLE + w * PER_WRITER + i;
            for (int round = 0; round < 3; round++) {
                // Grow to several times the stable set, then shrink back.
                for (u32 i = 0; i < PER_WRITER; i++)
                    EXPECT_EQ(table::insert(&ht, &mine[i]), 0);
                {
                    std::lock_guard<std::mutex> g(sizes_lock);
                    rcu_read_guard rg;
                    sizes_seen.insert(rcu_dereference(ht.tbl)->size);
                }
                for (u32 i = 0; i < PER_WRITER; i++) {
                    EXPECT_EQ(table::lookup_fast(&ht, mine[i].key), &mine[i]);
                    EXPECT_EQ(table::remove(&ht, &mine[i]), 0);
                }
                {
                    std::lock_guard<std::mutex> g(sizes_lock);
                    rcu_read_guard rg;
                    sizes_seen.insert(rcu_dereference(ht.tbl)->size);
                }
            }
        });
    for (u32 w = 0; w < WRITERS; w++)
        threads[4 + w].join();
    stop = true;
    for (u32 r = 0; r < 4; r++)
        threads[r].join();
    rhashtable_run_work(&ht);

    EXPECT_EQ(misses, 0) << "of " << lookups;
    EXPECT_GT(lookups, 1000);
    EXPECT_GE(sizes_seen.size(), 2u);
    EXPECT_EQ(atomic_read(&ht.nelems), static_cast<int>(STABLE));
    for (u32 i = 0; i < STABLE; i++)
        ASSERT_EQ(table::lookup_fast(&ht, i), &stable[i]);
    rhashtable_destroy(&ht);
    rcu_barrier();
}

} // namespace
