// General-purpose pools: accounting, the allocation algorithms, and random
// allocation and freeing checked against a model of the units in use.

#include <kovra/errno.h>
#include <kovra/genalloc.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long base = 0x100000;

// Mark units used by allocating exactly there.
void take_units(gen_pool *pool, std::initializer_list<unsigned long> units)
{
    const unsigned long unit = 1ul << pool->min_alloc_order;
    for (unsigned long u : units) {
        pool_fixed_arg fixed = {.offset = u * unit};
        ASSERT_EQ(gen_pool_alloc_algo(pool, unit, gen_pool_fixed_alloc, &fixed), base + u * unit);
    }
}

} // namespace

TEST(GenPool, RoundsToUnitsAndAccounts)
{
    gen_pool *pool = gen_pool_create(5, -1);
    ASSERT_NE(pool, nullptr);
    void *owner = &owner;
    ASSERT_EQ(gen_pool_add_owner(pool, base, 0x80000000, 1024, -1, &owner), 0);
    EXPECT_EQ(gen_pool_size(pool), 1024u);
    void *got = nullptr;
    const unsigned long a = gen_pool_alloc_owner(pool, 33, &got);
    EXPECT_EQ(a, base);
    EXPECT_EQ(got, &owner);
    EXPECT_EQ(gen_pool_avail(pool), 1024u - 64);
    EXPECT_EQ(gen_pool_alloc(pool, 0), 0u);
    EXPECT_EQ(gen_pool_virt_to_phys(pool, a + 40), 0x80000000u + 40);
    EXPECT_EQ(gen_pool_virt_to_phys(pool, base + 1024), ~static_cast<phys_addr_t>(0));
    EXPECT_EQ(gen_pool_virt_to_phys(pool, base - 1), ~static_cast<phys_addr_t>(0));
    EXPECT_TRUE(gen_pool_has_addr(pool, base, 1024));
    EXPECT_FALSE(gen_pool_has_addr(pool, base + 1, 1024));
    EXPECT_EQ(gen_pool_alloc(pool, 2048), 0u);
    gen_pool_free_owner(pool, a, 33, &got);
    EXPECT_EQ(gen_pool_avail(pool), 1024u);
    // Address 0 would read as a failed allocation.
    EXPECT_EQ(gen_pool_add(pool, 0, 4096, -1), -EINVAL);
    gen_pool_destroy(pool);
}

TEST(GenPool, Algorithms)
{
    gen_pool *pool = gen_pool_create(4, -1);
    ASSERT_EQ(gen_pool_add(pool, base, 9 * 16, -1), 0);
    take_units(pool, {2, 3, 4, 6, 7});
    EXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_best_fit, nullptr), base + 5 * 16);
    EXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_first_fit, nullptr), base);
    pool_fixed_arg fixed = {.offset = 0};
    EXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fixed), 0u);
    fixed.offset = 8; // not a whole unit
    EXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fixed), 0u);
    // Units 1 and 8 are left; two units fit nowhere.
    EXPECT_EQ(gen_pool_alloc_algo(pool, 32, gen_pool_best_fit, nullptr), 0u);
    EXPECT_EQ(gen_pool_avail(pool), 32u);
    for (unsigned long u : {0, 2, 3, 4, 5, 6, 7})
        gen_pool_free(pool, base + u * 16, 16);

    // Order alignment: a 3-unit request starts on a 4-unit boundary.
    EXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_first_fit, nullptr), base);
    EXPECT_EQ(gen_pool_alloc_algo(pool, 48, gen_pool_first_fit_order_align, nullptr), base + 4 * 16);
    gen_pool_free(pool, base, 16);
    gen_pool_free(pool, base + 64, 48);
    gen_pool_destroy(pool);
}

TEST(GenPool, AlignedAllocationOnOddChunk)
{
    gen_pool *pool = gen_pool_create(5, -1);
    ASSERT_EQ(gen_pool_add_virt(pool, base + 32, 0x4000 + 32, 1024, -1), 0);
    dma_addr_t dma = 0;
    void *p = gen_pool_dma_alloc_align(pool, 64, &dma, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 64, 0u);
    EXPECT_EQ(dma, 0x4000u + (reinterpret_cast<unsigned long>(p) - base));
    gen_pool_free(pool, reinterpret_cast<unsigned long>(p), 64);
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 64, &dma), nullptr);
    gen_pool_destroy(pool);
}

TEST(GenPool, RandomAgainstModel)
{
    gen_pool *pool = gen_pool_create(3, -1);
    // Two chunks of real memory so the zeroing form can write.
    std::vector<unsigned char> mem1(4096), mem2(2048);
    const auto a1 = reinterpret_cast<unsigned long>(mem1.data());
    const auto a2 = reinterpret_cast<unsigned long>(mem2.data());
    ASSERT_EQ(gen_pool_add(pool, a1, mem1.size(), -1), 0);
    ASSERT_EQ(gen_pool_add(pool, a2, mem2.size(), -1), 0);
    std::map<unsigned long, size_t> live; // address -> size
    std::mt19937 rng(7);
    const genpool_algo_t algos[] = {gen_pool_first_fit, gen_pool_best_fit, gen_pool_first_fit_order_align};
    for (int step = 0; step < 5000; step++) {
        if (live.empty() || rng() % 3) {
            const size_t size = 1 + rng() % 200;
            const genpool_algo_t algo = algos[rng() % 3];
            const unsigned long a = gen_pool_alloc_algo(pool, size, algo, nullptr);
            if (!a)
                continue;
            const size_t units = (size + 7) / 8 * 8;
            const bool in1 = a >= a1 && a + units <= a1 + mem1.size();
            const bool in2 = a >= a2 && a + units <= a2 + mem2.size();
            ASSERT_TRUE(in1 || in2);
            ASSERT_EQ((a - (in1 ? a1 : a2)) % 8, 0u);
            auto next = live.lower_bound(a);
            if (next != live.end())
                ASSERT_GE(next->first, a + units) << "overlaps the next allocation";
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + (prev->second + 7) / 8 * 8, a) << "overlaps the previous one";
            }
            live[a] = size;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            gen_pool_free(pool, it->first, it->second);
            live.erase(it);
        }
        size_t used = 0;
        for (auto &[a, s] : live)
            used += (s + 7) / 8 * 8;
        ASSERT_EQ(gen_pool_avail(pool), mem1.size() + mem2.size() - used);
    }
    for (auto &[a, s] : live)
        gen_pool_free(pool, a, s);
    gen_pool_destroy(pool);
}

TEST(GenPool, ConcurrentAllocationsNeverOverlap)
{
    gen_pool *pool = gen_pool_create(4, -1);
    ASSERT_EQ(gen_pool_add(pool, base, 16 * 256, -1), 0);
    std::vector<std::atomic<int>> owner(256);
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 6; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned int>(t));
            for (int i = 0; i < 3000; i++) {
                const size_t units = 1 + rng() % 5;
                const unsigned long a = gen_pool_alloc(pool, units * 16);
                if (!a)
                    continue;
                const unsigned long first = (a - base) / 16;
                for (size_t u = 0; u < units; u++)
                    if (owner[first + u].exchange(t))
                        conflicts++;
                for (size_t u = 0; u < units; u++)
                    owner[first + u] = 0;
                gen_pool_free(pool, a, units * 16);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(conflicts, 0);
    EXPECT_EQ(gen_pool_avail(pool), 16u * 256);
    gen_pool_destroy(pool);
}

TEST(GenPoolDeathTest, FreeingWhatWasNotAllocatedIsFatal)
{
    gen_pool *pool = gen_pool_create(4, -1);
    ASSERT_EQ(gen_pool_add(pool, base, 256, -1), 0);
    EXPECT_DEATH(gen_pool_free(pool, base, 16), "");
    EXPECT_DEATH(gen_pool_free(pool, base + 4096, 16), "");
    const unsigned long a = gen_pool_alloc(pool, 16);
    EXPECT_DEATH(gen_pool_destroy(pool), "");
    gen_pool_free(pool, a, 16);
    gen_pool_destroy(pool);
}
