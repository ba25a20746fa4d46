// Grace-period sequence numbers: phases, snapshots and wrap-aware checks.

#include "rcu.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(RcuSeq, StartAndEndMoveThroughThePhases)
{
    unsigned long s = static_cast<unsigned long>(-300L) << RCU_SEQ_CTR_SHIFT;
    const unsigned long before = s;
    rcu_seq_start(&s);
    EXPECT_EQ(rcu_seq_state(s), 1);
    EXPECT_EQ(rcu_seq_current(&s), before);
    rcu_seq_end(&s);
    EXPECT_EQ(rcu_seq_state(s), 0);
    EXPECT_EQ(s, before + 4);
}

TEST(RcuSeq, BootValueWrapsAfterThreeHundredGracePeriods)
{
    unsigned long s = static_cast<unsigned long>(-300L) << RCU_SEQ_CTR_SHIFT;
    const unsigned long first_cookie = rcu_seq_snap(&s);
    for (int i = 0; i < 300; i++) {
        rcu_seq_start(&s);
        rcu_seq_end(&s);
    }
    EXPECT_EQ(s, 0UL);
    // Cookies taken before the wrap still compare correctly after it.
    EXPECT_TRUE(rcu_seq_done(&s, first_cookie));
    EXPECT_TRUE(rcu_seq_done_exact(&s, first_cookie));
}

// A snapshot asks for one full grace period that starts after now: from an
// idle counter that is the next one, from a busy one the one after.
TEST(RcuSeq, SnapshotNeedsAFullGracePeriod)
{
    struct {
        unsigned long value;
        unsigned long snap;
    } cases[] = {
        {0, 4},     // idle: the next grace period
        {1, 8},     // one in progress: it does not count
        {8, 12},
        {9, 16},
        {ULONG_MAX - 3, 0}, // idle just below the wrap
        {ULONG_MAX - 2, 4}, // busy just below the wrap
    };
    for (const auto &c : cases) {
        unsigned long s = c.value;
        EXPECT_EQ(rcu_seq_snap(&s), c.snap) << c.value;
    }
}

TEST(RcuSeq, SnapshotIsDoneOnlyAfterTheGracePeriodEnds)
{
    unsigned long s = 1; // in progress
    const unsigned long cookie = rcu_seq_snap(&s);
    EXPECT_FALSE(rcu_seq_done(&s, cookie));
    rcu_seq_end(&s); // the one already running ends: not enough
    EXPECT_FALSE(rcu_seq_done(&s, cookie));
    rcu_seq_start(&s);
    EXPECT_FALSE(rcu_seq_done(&s, cookie));
    rcu_seq_end(&s);
    EXPECT_TRUE(rcu_seq_done(&s, cookie));
}

TEST(RcuSeq, ExactDoneOnlyRefusesCookiesJustAhead)
{
    const unsigned long counter = 0x1000;
    struct {
        unsigned long cookie;
        bool done;
    } cases[] = {
        {counter, true},
        {counter - 4, true},             // a full period behind
        {counter + 1, false},
        {counter + 4, false},
        {counter + 7, false},
        {counter + 8, true},             // too far ahead to be a real cookie
        {counter - (1UL << 63), true},   // half the counter space old
        {counter + (1UL << 63), true},
    };
    for (const auto &c : cases) {
        unsigned long s = counter;
        EXPECT_EQ(rcu_seq_done_exact(&s, c.cookie), c.done) << std::hex << c.cookie;
    }
    // The plain check calls a cookie half the space old "not done".
    unsigned long s = counter;
    EXPECT_FALSE(rcu_seq_done(&s, counter + (1UL << 63)));
}

TEST(RcuSeq, CompletedAndNewGracePeriodTests)
{
    // Old value 8 (idle): the counter at 9 started a new one; at 12 it
    // has also completed one.
    EXPECT_TRUE(rcu_seq_new_gp(8, 9));
    EXPECT_FALSE(rcu_seq_completed_gp(8, 9));
    EXPECT_TRUE(rcu_seq_completed_gp(8, 12));
    // Old value 9 (in progress): 12 ends it but starts nothing new.
    EXPECT_TRUE(rcu_seq_completed_gp(9, 12));
    EXPECT_FALSE(rcu_seq_new_gp(9, 12));
    EXPECT_TRUE(rcu_seq_new_gp(9, 13));
    // Across the wrap.
    EXPECT_TRUE(rcu_seq_completed_gp(ULONG_MAX - 3, 0));
    EXPECT_TRUE(rcu_seq_new_gp(ULONG_MAX - 3, 1));
}

} // namespace
