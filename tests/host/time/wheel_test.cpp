// The timer wheel: bucket choice by distance, expiry order and the arming
// shortcuts.
#include <gtest/gtest.h>

#include <vector>

#include <kovra/jiffies.h>
#include <kovra/timer.h>

#include "time_env.h"

unsigned calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);

namespace {

struct IndexCase {
    long delta;
    unsigned level;
    unsigned long bucket_expiry_delta; // bucket expiry - clk
};

TEST(TimerWheel, LevelAndBucketByDistance)
{
    // clk is a multiple of 8^8 so that bucket expiries are easy to state.
    const unsigned long clk = 1UL << 30;
    for (const IndexCase &c : std::initializer_list<IndexCase>{
             {0, 0, 1},
             {62, 0, 63},          // last delta of level 0
             {63, 1, 64},          // first of level 1: next multiple of 8 after it
             {503, 1, 504},
             {504, 2, 512},
             {4032, 3, 4096},
             {-5, 0, 0},           // in the past: the current bucket, at clk
         }) {
        unsigned long bucket_expiry;
        const unsigned idx = calc_wheel_index(clk + c.delta, clk, &bucket_expiry);
        EXPECT_EQ(idx / LVL_SIZE, c.level) << c.delta;
        EXPECT_EQ(bucket_expiry - clk, c.bucket_expiry_delta) << c.delta;
        EXPECT_GE(static_cast<long>(bucket_expiry - clk), c.delta) << "never early: " << c.delta;
    }
}

TEST(TimerWheel, FarTimersAreCapped)
{
    const unsigned long clk = 1UL << 30;
    unsigned long far_expiry, capped_expiry;
    const unsigned far = calc_wheel_index(clk + 0x40000000UL, clk, &far_expiry);
    const unsigned capped = calc_wheel_index(clk + 0x3e000000UL, clk, &capped_expiry);
    EXPECT_EQ(far / LVL_SIZE, LVL_DEPTH - 1);
    EXPECT_EQ(far, capped);
    EXPECT_EQ(far_expiry, capped_expiry);
}

std::vector<int> fired;

struct TaggedTimer {
    wheel_timer timer;
    int tag;
};

void record(wheel_timer *t)
{
    fired.push_back(reinterpret_cast<TaggedTimer *>(t)->tag);
}

class WheelExpiry : public ::testing::Test {
protected:
    void SetUp() override
    {
        time_env_boot();
        fired.clear();
    }
    // Ticks until the timers fired or the limit; returns the ticks taken.
    unsigned long tick_until(size_t count, unsigned long limit)
    {
        unsigned long n = 0;
        while (fired.size() < count && n < limit) {
            time_env_tick();
            n++;
        }
        return n;
    }
};

TEST_F(WheelExpiry, LevelZeroRunsOneTickAfterItsExpiry)
{
    TaggedTimer t{{}, 1};
    timer_setup(&t.timer, record, 0);
    const unsigned long start = jiffies;
    EXPECT_EQ(mod_timer(&t.timer, start + 10), 0);
    tick_until(1, 100);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(jiffies, start + 11);
    EXPECT_FALSE(timer_pending(&t.timer));
}

TEST_F(WheelExpiry, LevelOneFiresAtTheNextMultipleOfEight)
{
    TaggedTimer t{{}, 1};
    timer_setup(&t.timer, record, 0);
    const unsigned long start = jiffies;
    mod_timer(&t.timer, start + 100);
    tick_until(1, 300);
    ASSERT_EQ(fired.size(), 1u);
    const unsigned long ran = jiffies;
    EXPECT_GT(ran, start + 100);
    EXPECT_LE(ran, start + 100 + 8);
    EXPECT_EQ(ran % 8, 0u);
}

TEST_F(WheelExpiry, SameBucketRunsInReverseArmingOrderAndTimeOrderAcross)
{
    TaggedTimer a{{}, 1}, b{{}, 2}, c{{}, 3}, past{{}, 0};
    for (TaggedTimer *t : {&a, &b, &c, &past})
        timer_setup(&t->timer, record, 0);
    const unsigned long start = jiffies;
    mod_timer(&a.timer, start + 5);
    mod_timer(&b.timer, start + 5);
    mod_timer(&c.timer, start + 3);
    mod_timer(&past.timer, start - 3);
    tick_until(4, 50);
    EXPECT_EQ(fired, (std::vector<int>{0, 3, 2, 1}));
}

TEST_F(WheelExpiry, ArmingShortcutsAndShutdown)
{
    TaggedTimer t{{}, 1};
    timer_setup(&t.timer, record, 0);
    const unsigned long start = jiffies;
    EXPECT_EQ(mod_timer(&t.timer, start + 20), 0);
    EXPECT_EQ(mod_timer(&t.timer, start + 20), 1);
    EXPECT_EQ(timer_reduce(&t.timer, start + 30), 1);
    EXPECT_EQ(t.timer.expires, start + 20);
    EXPECT_EQ(timer_reduce(&t.timer, start + 10), 1);
    EXPECT_EQ(t.timer.expires, start + 10);
    EXPECT_EQ(mod_timer_pending(&t.timer, start + 12), 1);

    EXPECT_EQ(timer_shutdown_sync(&t.timer), 1);
    EXPECT_EQ(mod_timer(&t.timer, start + 5), 0);
    EXPECT_FALSE(timer_pending(&t.timer));

    TaggedTimer idle{{}, 2};
    timer_setup(&idle.timer, record, 0);
    EXPECT_EQ(mod_timer_pending(&idle.timer, start + 5), 0);
    EXPECT_FALSE(timer_pending(&idle.timer));
    EXPECT_EQ(timer_delete(&idle.timer), 0);
    tick_until(1, 40);
    EXPECT_TRUE(fired.empty());
}

TEST_F(WheelExpiry, DeleteBeforeExpiryAndRearmFromCallback)
{
    static TaggedTimer rearm{{}, 7};
    static int runs;
    runs = 0;
    timer_setup(&rearm.timer, [](wheel_timer *t) {
        if (++runs < 3)
            mod_timer(t, jiffies + 2);
        record(t);
    }, 0);
    TaggedTimer gone{{}, 9};
    timer_setup(&gone.timer, record, 0);
    mod_timer(&gone.timer, jiffies + 4);
    EXPECT_EQ(timer_delete(&gone.timer), 1);
    mod_timer(&rearm.timer, jiffies + 1);
    tick_until(3, 40);
    EXPECT_EQ(fired, (std::vector<int>{7, 7, 7}));
    EXPECT_FALSE(timer_pending(&rearm.timer));
}

TEST(RoundJiffies, WholeSecondsWithSkew)
{
    time_env_boot();
    // Move well past any second boundary the current jiffies might make
    // "in the past".
    const unsigned long base = (jiffies / HZ + 10) * HZ;
    EXPECT_EQ(__round_jiffies(base + 61, 0), base);
    EXPECT_EQ(__round_jiffies(base + 62, 0), base + HZ);
    EXPECT_EQ(__round_jiffies_up(base + 1, 0), base + HZ);
    EXPECT_EQ(__round_jiffies(base + 10, 2), base - 6);
    // A rounded result in the past gives the value back unchanged.
    const unsigned long past = (jiffies / HZ) * HZ - HZ + 10;
    EXPECT_EQ(__round_jiffies(past, 0), past);
}

} // namespace
