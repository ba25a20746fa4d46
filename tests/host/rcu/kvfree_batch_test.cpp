// Deferred-free batching: when the monitor runs, and which slot may take
// the objects waiting on a CPU.

#include <gtest/gtest.h>

#include <cstddef>

#include "kernel_env.h"
#include "kvfree_rcu.h"

namespace {

TEST(KvfreeBatch, BlockFillsExactlyOnePage)
{
    EXPECT_EQ(offsetof(ptr_block, entries), 16u);
    EXPECT_EQ(KVFREE_BULK_MAX_ENTR, (4096 - 16) / 8);
}

TEST(KvfreeBatch, FullBlockPullsMonitorToNextJiffy)
{
    EXPECT_EQ(kfree_monitor_delay(0), 1250UL);
    EXPECT_EQ(kfree_monitor_delay(KVFREE_BULK_MAX_ENTR - 1), 1250UL);
    EXPECT_EQ(kfree_monitor_delay(KVFREE_BULK_MAX_ENTR), 1UL);
}

TEST(KvfreeBatch, SlotTakesObjectsOnlyWhenEmptyAndIdle)
{
    ptr_block block = {};
    rcu_callback rec = {};
    kfree_batch_cpu krc = {};
    kfree_batch_work &w = krc.work[0];

    EXPECT_FALSE(kfree_slot_can_take(&krc, &w)) << "nothing waiting";
    krc.blocks[1] = &block;
    EXPECT_TRUE(kfree_slot_can_take(&krc, &w));

    // A slot still holding one channel waits for its grace period: objects
    // of another channel added now would not get a full one.
    w.blocks_free[0] = &block;
    EXPECT_FALSE(kfree_slot_can_take(&krc, &w));
    w.blocks_free[0] = nullptr;
    w.head_free = &rec;
    EXPECT_FALSE(kfree_slot_can_take(&krc, &w));
    w.head_free = nullptr;

    // Handed off but not yet taken over by its reclaim work.
    w.queued = true;
    EXPECT_FALSE(kfree_slot_can_take(&krc, &w));
    EXPECT_TRUE(kfree_slot_can_take(&krc, &krc.work[1]));

    krc.blocks[1] = nullptr;
    krc.head = &rec;
    EXPECT_TRUE(need_offload_krc(&krc));
    EXPECT_TRUE(kfree_slot_can_take(&krc, &krc.work[1]));
}

TEST(KvfreeBatch, RecordOffsetMustStayInFirstPage)
{
    EXPECT_TRUE(kfree_offset_is_valid(0));
    EXPECT_TRUE(kfree_offset_is_valid(4095));
    EXPECT_FALSE(kfree_offset_is_valid(4096));
}

} // namespace
