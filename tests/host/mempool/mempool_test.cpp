// Memory pools over a fake element allocator that can be told to fail.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include <kovra/gfp.h>
#include <kovra/mempool.h>

namespace {

struct fake_source {
    std::atomic<int> fail_after{1 << 30}; // successful allocations left
    std::atomic<bool> fail_without_reclaim{false};
    std::atomic<int> live{0};
    std::atomic<int> freed{0};
    std::vector<gfp_t> seen;
};

void *fake_alloc(gfp_t gfp, void *data)
{
    auto *src = static_cast<fake_source *>(data);
    src->seen.push_back(gfp);
    if (src->fail_without_reclaim && !(gfp & __GFP_DIRECT_RECLAIM))
        return nullptr;
    if (src->fail_after.fetch_sub(1) <= 0)
        return nullptr;
    src->live++;
    return std::malloc(16);
}

void fake_free(void *element, void *data)
{
    auto *src = static_cast<fake_source *>(data);
    src->live--;
    src->freed++;
    std::free(element);
}

struct Pool : ::testing::Test {
    fake_source src;
    mempool_t *pool = nullptr;

    void make(int min_nr)
    {
        pool = mempool_create(min_nr, fake_alloc, fake_free, &src);
        ASSERT_NE(pool, nullptr);
        src.seen.clear();
    }
    void TearDown() override
    {
        mempool_destroy(pool);
        EXPECT_EQ(src.live, 0);
    }
};

TEST_F(Pool, ReserveServesOnlyWhenTheAllocatorFails)
{
    make(2);
    EXPECT_EQ(pool->curr_nr, 2);
    void *fresh = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(pool->curr_nr, 2);
    // The first try is cheap, and every try is quiet and gives up early.
    ASSERT_EQ(src.seen.size(), 1u);
    EXPECT_EQ(src.seen[0] & (__GFP_DIRECT_RECLAIM | __GFP_IO), 0u);
    EXPECT_EQ(src.seen[0] & (__GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN),
              __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);

    src.fail_after = 0;
    void *a = mempool_alloc(pool, GFP_KERNEL);
    void *b = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool->curr_nr, 0);
    // Empty reserve, failing allocator, no sleeping allowed: null at once.
    EXPECT_EQ(mempool_alloc(pool, GFP_NOWAIT), nullptr);

    // Frees refill the reserve before anything goes back to the allocator.
    mempool_free(a, pool);
    mempool_free(b, pool);
    EXPECT_EQ(pool->curr_nr, 2);
    EXPECT_EQ(src.freed, 0);
    mempool_free(fresh, pool);
    EXPECT_EQ(src.freed, 1);
    mempool_free(nullptr, pool);
}

TEST_F(Pool, EmptyReserveRetriesWithFullFlags)
{
    make(1);
    void *held = mempool_alloc(pool, GFP_KERNEL);
    src.fail_without_reclaim = true;
    void *taken = mempool_alloc(pool, GFP_KERNEL); // the reserve element
    EXPECT_EQ(pool->curr_nr, 0);
    src.seen.clear();
    void *e = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(src.seen.size(), 2u);
    EXPECT_FALSE(src.seen[0] & __GFP_DIRECT_RECLAIM);
    EXPECT_TRUE(src.seen[1] & __GFP_DIRECT_RECLAIM);
    for (void *p : {held, taken, e})
        mempool_free(p, pool);
}

TEST_F(Pool, ResizeShrinksAndGrowsTheReserve)
{
    make(4);
    EXPECT_EQ(mempool_resize(pool, 1), 0);
    EXPECT_EQ(pool->min_nr, 1);
    EXPECT_EQ(pool->curr_nr, 1);
    EXPECT_EQ(src.freed, 3);

    EXPECT_EQ(mempool_resize(pool, 6), 0);
    EXPECT_EQ(pool->min_nr, 6);
    EXPECT_EQ(pool->curr_nr, 6);
    for (gfp_t gfp : src.seen)
        EXPECT_EQ(gfp, GFP_KERNEL);

    // Growing past what the allocator gives still succeeds, short.
    src.fail_after = 2;
    EXPECT_EQ(mempool_resize(pool, 10), 0);
    EXPECT_EQ(pool->min_nr, 10);
    EXPECT_EQ(pool->curr_nr, 8);
    // The reserve keeps its elements across the array change.
    src.fail_after = 0;
    std::vector<void *> got;
    for (int i = 0; i < 8; i++)
        got.push_back(mempool_alloc(pool, GFP_NOWAIT));
    for (void *p : got)
        EXPECT_NE(p, nullptr);
    EXPECT_EQ(mempool_alloc(pool, GFP_NOWAIT), nullptr);
    for (void *p : got)
        mempool_free(p, pool);
}

TEST_F(Pool, SleepingAllocationWokenByAFree)
{
    make(1);
    src.fail_after = 0;
    void *only = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(only, nullptr);
    const auto start = std::chrono::steady_clock::now();
    auto waiter = std::async(std::launch::async, [this] { return mempool_alloc(pool, GFP_KERNEL); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    mempool_free(only, pool);
    void *got = waiter.get();
    EXPECT_EQ(got, only);
    // Woken by the free, not by the retry timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    mempool_free(got, pool);
}

TEST(PoolInit, FailureFreesWhatWasTaken)
{
    fake_source src;
    src.fail_after = 2;
    EXPECT_EQ(mempool_create(3, fake_alloc, fake_free, &src), nullptr);
    EXPECT_EQ(src.live, 0);

    mempool_t embedded{};
    src.fail_after = 1 << 30;
    ASSERT_EQ(mempool_init(&embedded, 2, fake_alloc, fake_free, &src), 0);
    EXPECT_EQ(src.live, 2);
    mempool_exit(&embedded);
    EXPECT_EQ(embedded.elements, nullptr);
    EXPECT_EQ(src.live, 0);
    mempool_destroy(nullptr);
}

TEST(PoolInit, KmallocPool)
{
    mempool_t *pool = mempool_create_kmalloc_pool(2, 64);
    ASSERT_NE(pool, nullptr);
    void *p = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    mempool_free(p, pool);
    mempool_destroy(pool);
}

} // namespace
