// High-resolution timers in low-resolution mode: expired from the tick in
// expiry order, hard ones at once and soft ones in the softirq.
#include <gtest/gtest.h>

#include <vector>

#include <kovra/hrtimer.h>
#include <kovra/softirq.h>
#include <kovra/timekeeping.h>

#include "time_env.h"

namespace {

struct TaggedHrtimer {
    hrtimer timer;
    int tag;
    ktime_t ran_at;
};

std::vector<int> fired;

hrtimer_restart record(hrtimer *t)
{
    TaggedHrtimer *tt = reinterpret_cast<TaggedHrtimer *>(t);
    tt->ran_at = ktime_get();
    fired.push_back(tt->tag);
    return HRTIMER_DONE;
}

class Hrtimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        time_env_boot();
        fired.clear();
    }
    void init(TaggedHrtimer *t, int tag, hrtimer_mode mode, int clock = CLOCK_MONOTONIC)
    {
        hrtimer_init(&t->timer, clock, mode);
        t->timer.function = record;
        t->tag = tag;
    }
};

TEST_F(Hrtimers, ExpireInTimeOrderNeverEarly)
{
    TaggedHrtimer t[5];
    const ktime_t now = ktime_get();
    const ktime_t offsets[5] = {30000000, 5000000, 17000000, 5000001, 1};
    for (int i = 0; i < 5; i++) {
        init(&t[i], i, HRTIMER_MODE_ABS_HARD);
        hrtimer_start(&t[i].timer, now + offsets[i], HRTIMER_MODE_ABS_HARD);
    }
    for (int n = 0; n < 20 && fired.size() < 5; n++)
        time_env_tick();
    EXPECT_EQ(fired, (std::vector<int>{4, 1, 3, 2, 0}));
    for (int i = 0; i < 5; i++) {
        EXPECT_GE(t[i].ran_at, now + offsets[i]) << i;
        EXPECT_LT(t[i].ran_at, now + offsets[i] + 4000000 + 16) << "within one tick: " << i;
        EXPECT_FALSE(hrtimer_active(&t[i].timer));
    }
}

TEST_F(Hrtimers, SoftTimersRunFromTheSoftirqAndCancelWorks)
{
    TaggedHrtimer soft, hard, cancelled;
    init(&soft, 1, HRTIMER_MODE_REL);
    init(&hard, 2, HRTIMER_MODE_REL_HARD);
    init(&cancelled, 3, HRTIMER_MODE_REL_HARD);
    EXPECT_TRUE(soft.timer.soft);
    EXPECT_FALSE(hard.timer.soft);
    hrtimer_start(&soft.timer, 1000000, HRTIMER_MODE_REL);
    hrtimer_start(&hard.timer, 2000000, HRTIMER_MODE_REL_HARD);
    hrtimer_start(&cancelled.timer, 1500000, HRTIMER_MODE_REL_HARD);
    EXPECT_TRUE(hrtimer_active(&cancelled.timer));
    EXPECT_EQ(hrtimer_cancel(&cancelled.timer), 1);
    EXPECT_EQ(hrtimer_try_to_cancel(&cancelled.timer), 0);

    // The tick expires the hard timer itself and leaves the soft one to the
    // HRTIMER softirq; the environment runs raised vectors after the tick.
    time_env_tick();
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));
}

TEST_F(Hrtimers, RestartingCallbackAndForward)
{
    static TaggedHrtimer periodic;
    static int runs;
    runs = 0;
    hrtimer_init(&periodic.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    periodic.timer.function = [](hrtimer *t) {
        ++runs;
        hrtimer_forward_now(t, 4000000);
        return runs < 3 ? HRTIMER_AGAIN : HRTIMER_DONE;
    };
    hrtimer_start(&periodic.timer, 1000000, HRTIMER_MODE_REL_HARD);
    for (int n = 0; n < 10; n++)
        time_env_tick();
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(hrtimer_active(&periodic.timer));
}

TEST(HrtimerForward, WholeIntervalsPastNow)
{
    time_env_boot();
    struct Case { ktime_t expires, now, interval; u64 overruns; ktime_t new_expires; };
    // Until high resolution is on the resolution is one tick (4 ms).
    const ktime_t E = 1000, I = 4000000;
    for (const Case &c : std::initializer_list<Case>{
             {E, E - 1, I, 0, E},                 // still in the future
             {E, E, I, 1, E + I},                 // exactly on the expiry
             {E, E + 5 * I / 2, I, 3, E + 3 * I},
             {E, E + 3 * I, I, 4, E + 4 * I},     // on a multiple: one more than the quotient
             {E, E + 3 * I, 1, 4, E + 4 * I},     // below the resolution: the resolution
         }) {
        hrtimer t;
        hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
        hrtimer_set_expires(&t, c.expires);
        EXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns) << c.now;
        EXPECT_EQ(hrtimer_get_expires(&t), c.new_expires) << c.now;
        EXPECT_EQ(hrtimer_get_softexpires(&t), c.new_expires) << c.now;
    }
}

TEST(HrtimerInit, ClockSelection)
{
    time_env_boot();
    hrtimer t;
    // A relative real-time timer is an interval: it goes on the monotonic
    // queue.
    hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL_HARD);
    EXPECT_EQ(t.clock->index, static_cast<unsigned>(HRTIMER_BASE_MONOTONIC));
    hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS_HARD);
    EXPECT_EQ(t.clock->index, static_cast<unsigned>(HRTIMER_BASE_REALTIME));
    hrtimer_init(&t, CLOCK_TAI, HRTIMER_MODE_ABS);
    EXPECT_EQ(t.clock->index, static_cast<unsigned>(HRTIMER_BASE_TAI_SOFT));
    hrtimer_init(&t, CLOCK_BOOTTIME, HRTIMER_MODE_ABS_SOFT);
    EXPECT_EQ(t.clock->index, static_cast<unsigned>(HRTIMER_BASE_BOOTTIME_SOFT));
}

} // namespace
