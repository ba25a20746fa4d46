// Scalable bitmaps and tag queues.

#include "percpu_host.h"

#include <kovra/errno.h>
#include <kovra/sbitmap.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

TEST(Sbitmap, WordSizeFollowsDepth)
{
    struct {
        unsigned int depth;
        unsigned int shift;
        unsigned int map_nr;
    } const cases[] = {{128, 5, 4}, {256, 6, 4}, {3, 6, 1}, {1000, 6, 16}, {16, 2, 4}, {0, 6, 0}};
    for (auto c : cases) {
        sbitmap sb;
        ASSERT_EQ(sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, -1, false, true), 0);
        EXPECT_EQ(sb.shift, c.shift) << c.depth;
        EXPECT_EQ(sb.map_nr, c.map_nr) << c.depth;
        if (!c.depth) {
            EXPECT_EQ(sb.map, nullptr);
            EXPECT_EQ(sbitmap_get(&sb), -1);
        }
        sbitmap_free(&sb);
    }
    sbitmap sb;
    EXPECT_EQ(sbitmap_init_node(&sb, 64, 7, GFP_KERNEL, -1, false, true), -EINVAL);
}

TEST(Sbitmap, GetsEveryBitOnceThenFails)
{
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, -1, false, true), 0);
    std::set<int> seen;
    for (int i = 0; i < 100; i++) {
        const int nr = sbitmap_get(&sb);
        ASSERT_GE(nr, 0);
        ASSERT_LT(nr, 100);
        ASSERT_TRUE(seen.insert(nr).second);
    }
    EXPECT_EQ(sbitmap_get(&sb), -1);
    EXPECT_EQ(sbitmap_weight(&sb), 100u);
    EXPECT_TRUE(sbitmap_any_bit_set(&sb));
    sbitmap_free(&sb);
}

TEST(Sbitmap, FreedTagWaitsForFold)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, 6, false, GFP_KERNEL, -1), 0);
    kovra_set_current_cpu(0);
    *per_cpu_ptr(sbq.sb.alloc_hint, 0u) = 0;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(__sbitmap_queue_get(&sbq), i);
    sbitmap_queue_clear(&sbq, 3, 1); // hint goes to CPU 1
    EXPECT_EQ(sbitmap_weight(&sbq.sb), 9u);
    EXPECT_EQ(__sbitmap_weight(&sbq.sb, false), 1u);
    // Bit 3 is free but still set in the word: the next gets skip it.
    for (int i = 10; i < 64; i++)
        ASSERT_EQ(__sbitmap_queue_get(&sbq), i);
    // The word looks full now: the fold makes bit 3 available again.
    EXPECT_EQ(__sbitmap_queue_get(&sbq), 3);
    EXPECT_EQ(__sbitmap_queue_get(&sbq), -1);
    EXPECT_EQ(*per_cpu_ptr(sbq.sb.alloc_hint, 0u), 0u);
    sbitmap_queue_free(&sbq);
}

TEST(Sbitmap, ShallowGetStaysBelowLimit)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, 4, false, GFP_KERNEL, -1), 0);
    sbitmap_queue_min_shallow_depth(&sbq, 2);
    EXPECT_EQ(sbq.wake_batch, 1u);
    std::set<int> got;
    for (int i = 0; i < 8; i++) {
        const int nr = sbitmap_queue_get_shallow(&sbq, 2);
        ASSERT_GE(nr, 0);
        EXPECT_LT(nr % 16, 2);
        got.insert(nr);
    }
    EXPECT_EQ(got.size(), 8u);
    EXPECT_EQ(sbitmap_queue_get_shallow(&sbq, 2), -1);
    sbitmap_queue_free(&sbq);

    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 1024, -1, false, GFP_KERNEL, -1), 0);
    EXPECT_EQ(sbq.wake_batch, 8u);
    sbitmap_queue_recalculate_wake_batch(&sbq, 64);
    EXPECT_EQ(sbq.wake_batch, 2u);
    sbitmap_queue_free(&sbq);
}

TEST(Sbitmap, BatchGet)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 128, 6, false, GFP_KERNEL, -1), 0);
    kovra_set_current_cpu(0);
    *per_cpu_ptr(sbq.sb.alloc_hint, 0u) = 0;
    sbq.sb.map[0].word = ~0ul >> 2; // lowest free bit is 62
    unsigned int offset = 0;
    unsigned long mask = __sbitmap_queue_get_batch(&sbq, 4, &offset);
    EXPECT_EQ(mask, 0xFul);
    EXPECT_EQ(offset, 64u); // the first word was skipped

    sbq.sb.map[0].word = ~0ul >> 1; // only the highest bit is free
    *per_cpu_ptr(sbq.sb.alloc_hint, 0u) = 0;
    mask = __sbitmap_queue_get_batch(&sbq, 1, &offset);
    EXPECT_EQ(mask, 1ul);
    EXPECT_EQ(offset, 63u);

    int tags[] = {64, 65, 66, 67, 63};
    sbitmap_queue_clear_batch(&sbq, 0, tags, 5);
    EXPECT_EQ(sbq.sb.map[1].word, 0ul);
    EXPECT_EQ(sbq.sb.map[0].word, ~0ul >> 1);
    sbitmap_queue_free(&sbq);
}

TEST(Sbitmap, ConcurrentTagsAreNeverShared)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 200, -1, false, GFP_KERNEL, -1), 0);
    std::vector<std::atomic<int>> owner(200);
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (unsigned int cpu = 0; cpu < 8; cpu++) {
        threads.emplace_back([&, cpu] {
            kovra_set_current_cpu(cpu);
            std::vector<int> held;
            for (int i = 0; i < 20000; i++) {
                if (held.size() < 30) {
                    const int tag = __sbitmap_queue_get(&sbq);
                    if (tag >= 0) {
                        if (owner[tag].exchange(static_cast<int>(cpu) + 1) != 0)
                            conflicts++;
                        held.push_back(tag);
                    }
                }
                if (!held.empty() && (i % 3 == 0 || held.size() >= 30)) {
                    const int tag = held.back();
                    held.pop_back();
                    owner[tag] = 0;
                    sbitmap_queue_clear(&sbq, static_cast<unsigned int>(tag), cpu);
                }
            }
            for (int tag : held) {
                owner[tag] = 0;
                sbitmap_queue_clear(&sbq, static_cast<unsigned int>(tag), cpu);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(conflicts, 0);
    EXPECT_EQ(sbitmap_weight(&sbq.sb), 0u);
    EXPECT_FALSE(sbitmap_any_bit_set(&sbq.sb));
    sbitmap_queue_free(&sbq);
}

namespace {
int woken;
void count_wake(sbq_wait_queue_entry *)
{
    woken++;
}
} // namespace

TEST(Sbitmap, WakeUpsComeInBatches)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 1024, -1, false, GFP_KERNEL, -1), 0);
    ASSERT_EQ(sbq.wake_batch, 8u);
    woken = 0;
    std::vector<sbq_waiter> waiters(10);
    for (auto &w : waiters) {
        w.sbq = nullptr;
        INIT_LIST_HEAD(&w.wait.entry);
        w.wait.wake = count_wake;
        sbitmap_prepare_to_wait(&sbq, &sbq.ws[0], &w);
    }
    EXPECT_EQ(atomic_read(&sbq.ws_active), 10);
    sbitmap_queue_wake_up(&sbq, 3);
    EXPECT_EQ(woken, 0);
    sbitmap_queue_wake_up(&sbq, 3);
    EXPECT_EQ(woken, 0);
    sbitmap_queue_wake_up(&sbq, 3); // 9 completions: one batch of 8
    EXPECT_EQ(woken, 8);
    EXPECT_EQ(atomic_read(&sbq.wake_index), 1);
    sbitmap_queue_wake_all(&sbq);
    EXPECT_EQ(woken, 9);
    for (auto &w : waiters)
        sbitmap_finish_wait(&sbq, &sbq.ws[0], &w);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
    // Nobody waiting: completions are not even counted.
    sbitmap_queue_wake_up(&sbq, 100);
    EXPECT_EQ(woken, 9);
    sbitmap_queue_free(&sbq);
}

TEST(Sbitmap, ResizeFoldsAndShrinks)
{
    sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 256, -1, false, GFP_KERNEL, -1), 0);
    const int a = __sbitmap_queue_get(&sbq);
    sbitmap_queue_clear(&sbq, static_cast<unsigned int>(a), 0);
    sbitmap_queue_resize(&sbq, 100);
    EXPECT_EQ(sbq.sb.depth, 100u);
    EXPECT_EQ(sbq.sb.map_nr, 2u);
    EXPECT_EQ(__sbitmap_weight(&sbq.sb, true), 0u);
    for (int i = 0; i < 100; i++)
        ASSERT_LT(__sbitmap_queue_get(&sbq), 100);
    EXPECT_EQ(__sbitmap_queue_get(&sbq), -1);
    sbitmap_queue_free(&sbq);
}
