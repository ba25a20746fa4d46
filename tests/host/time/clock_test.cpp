// Conversion factors, timekeeping accumulation and clock-event programming.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <kovra/clockchips.h>
#include <kovra/clocksource.h>
#include <kovra/errno.h>
#include <kovra/timekeeping.h>

#include "time_env.h"

namespace {

TEST(ClocksCalcMultShift, ConvertsAccuratelyWithoutOverflow)
{
    struct Case { u32 from, to, maxsec; };
    for (const Case &c : std::initializer_list<Case>{
             {62500000, 1000000000, 600}, {24000000, 1000000000, 600}, {1000000000, 1000000000, 600},
             {19200000, 1000000000, 3600}, {32768, 1000000000, 3600}, {250, 1000000000, 3600},
             {1000000000, 24000000, 89}}) {
        u32 mult, shift;
        clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
        // One second of input converts to one second of output.
        const double got = static_cast<double>((static_cast<unsigned __int128>(c.from) * mult) >> shift);
        EXPECT_NEAR(got, c.to, c.to * 1e-6 + 1) << c.from << "->" << c.to;
        // maxsec worth of input times the factor still fits in 64 bits.
        const unsigned __int128 prod = static_cast<unsigned __int128>(c.from) * c.maxsec * mult;
        EXPECT_LT(prod, static_cast<unsigned __int128>(1) << 64) << c.from;
        EXPECT_GT(shift, 0u);
    }
}

TEST(ClocksourceScale, WideFastCounterLimitedToTenMinutes)
{
    clocksource wide = {.mask = CLOCKSOURCE_MASK(56), .name = "wide"};
    __clocksource_update_freq_scale(&wide, 1, 1000000000);
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 1000000000, 1000000000, 600);
    EXPECT_EQ(wide.mult, mult);
    EXPECT_EQ(wide.shift, shift);
    EXPECT_EQ(wide.max_adj, static_cast<u32>(static_cast<u64>(wide.mult) * 11 / 100));
    EXPECT_EQ(wide.read_uncertainty_ns, 200000u);

    // A slow counter's factor is halved until an 11 % adjustment cannot
    // overflow it; the conversion stays exact.
    clocksource narrow = {.mask = CLOCKSOURCE_MASK(32), .name = "narrow"};
    __clocksource_update_freq_scale(&narrow, 1, 1000);
    EXPECT_GE(static_cast<u64>(narrow.mult) + narrow.max_adj, static_cast<u64>(narrow.mult));
    EXPECT_LT(static_cast<u64>(narrow.mult) + narrow.max_adj, 1ULL << 32);
    EXPECT_EQ((1000ULL * narrow.mult) >> narrow.shift, 1000000000ULL);
    EXPECT_LE(narrow.max_cycles, narrow.mask);
}

TEST(ClocksourceScale, CyclesToNanosecondsOverTheIdleRange)
{
    clocksource cs = {.mask = CLOCKSOURCE_MASK(56), .name = "cs"};
    __clocksource_update_freq_scale(&cs, 1, 62500000);
    // Over the whole permitted idle range the error stays below 1 ppm.
    for (u64 cycles : {1ULL, 1000ULL, 62500000ULL, cs.max_cycles / 2}) {
        const double want = static_cast<double>(cycles) * 16.0;
        const double got = static_cast<double>(clocksource_cyc2ns(cycles, cs.mult, cs.shift));
        EXPECT_NEAR(got, want, want * 1e-6 + 1) << cycles;
    }
    EXPECT_GE(cs.max_idle_ns, 600ULL * 1000000000ULL / 2 - 1000000000ULL);
}

class Timekeeping : public ::testing::Test {
protected:
    // A tick first: monotonic time starts at 0 in a fresh process.
    void SetUp() override
    {
        time_env_boot();
        time_env_tick();
    }
};

TEST_F(Timekeeping, AccumulatesTicksExactly)
{
    const ktime_t start = ktime_get();
    const ktime_t raw_start = ktime_get_raw();
    for (int i = 0; i < 250 * 20; i++)
        time_env_tick();
    // 20 s of 4 ms ticks on a 62.5 MHz counter: exact up to the tick's
    // frequency correction.
    EXPECT_NEAR(static_cast<double>(ktime_get() - start), 20e9, 2);
    EXPECT_NEAR(static_cast<double>(ktime_get_raw() - raw_start), 20e9, 2);
    timespec64 ts;
    ktime_get_ts64(&ts);
    EXPECT_EQ(ts.tv_sec * 1000000000LL + ts.tv_nsec, ktime_get());
}

TEST_F(Timekeeping, LongIdleIsFoldedInOneAdvance)
{
    time_env_tick();
    const ktime_t start = ktime_get();
    // 3 s without a tick, then one update: the clock keeps up and reading
    // it again right after shows no jump.
    time_env_advance_ns(3000000000ULL);
    const ktime_t before = ktime_get();
    update_wall_time();
    const ktime_t after = ktime_get();
    EXPECT_NEAR(static_cast<double>(after - start), 3e9, 2);
    EXPECT_NEAR(static_cast<double>(after - before), 0, 2);
    timespec64 coarse;
    ktime_get_coarse_ts64(&coarse);
    const ktime_t coarse_ns = coarse.tv_sec * 1000000000LL + coarse.tv_nsec;
    // Less than one interval is left unaccumulated.
    EXPECT_LE(after - coarse_ns, 4000000);
    EXPECT_GE(after - coarse_ns, 0);
}

TEST_F(Timekeeping, SettingTheTimeChecksItsRange)
{
    timespec64 ts = {8277292036LL, 0};
    EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
    ts = {100, 1000000000};
    EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);

    const ktime_t mono = ktime_get();
    ts = {1700000000, 5};
    EXPECT_EQ(do_settimeofday64(&ts), 0);
    timespec64 now;
    ktime_get_real_ts64(&now);
    EXPECT_EQ(now.tv_sec, 1700000000);
    EXPECT_NEAR(static_cast<double>(ktime_get() - mono), 0, 2) << "monotonic time does not jump";

    // Before boot: wall time minus monotonic time would be negative.
    ts = {0, 0};
    EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
    ktime_get_real_ts64(&now);
    EXPECT_EQ(now.tv_sec, 1700000000);

    ts = {8277292035LL, 0};
    EXPECT_EQ(do_settimeofday64(&ts), 0);
    timespec64 bad = {0, 1000000000};
    EXPECT_EQ(timekeeping_inject_offset(&bad), -EINVAL);
}

TEST_F(Timekeeping, FastReadersAgreeWithTheLockedOnes)
{
    time_env_tick();
    const u64 fast = ktime_get_mono_fast_ns();
    const ktime_t slow = ktime_get();
    EXPECT_NEAR(static_cast<double>(fast), static_cast<double>(slow), 2);
    EXPECT_NEAR(static_cast<double>(ktime_get_real_fast_ns()), static_cast<double>(ktime_get_real()), 2);
}

// Clock-event programming.

std::vector<unsigned long> programmed;
int failures_left;

int record_next_event(unsigned long ticks, clockevent *)
{
    programmed.push_back(ticks);
    if (failures_left) {
        failures_left--;
        return -ETIME;
    }
    return 0;
}

class Clockevents : public ::testing::Test {
protected:
    clockevent dev{};
    void SetUp() override
    {
        time_env_boot();
        time_env_tick();
        programmed.clear();
        failures_left = 0;
        dev.features = CLOCK_EVT_FEAT_ONESHOT;
        dev.set_next_event = record_next_event;
        dev.min_ticks = 0xf;
        dev.max_ticks = 0xffffffffUL;
        dev.name = "test";
        clockevents_config(&dev, 62500000);
        dev.state = CE_STATE_ONESHOT;
    }
};

TEST_F(Clockevents, DeltaIsClampedIntoTheDeviceLimits)
{
    EXPECT_GE(dev.min_delta_ns, 1000u);
    EXPECT_EQ(clockevents_program_event(&dev, ktime_get() + 3600LL * 1000000000LL, false), 0);
    ASSERT_EQ(programmed.size(), 1u);
    EXPECT_LE(programmed[0], dev.max_ticks);
    EXPECT_GE(programmed[0], dev.max_ticks - 1);

    programmed.clear();
    EXPECT_EQ(clockevents_program_event(&dev, ktime_get() + 10, false), 0);
    ASSERT_EQ(programmed.size(), 1u);
    EXPECT_GE(programmed[0], dev.min_ticks);

    programmed.clear();
    EXPECT_EQ(clockevents_program_event(&dev, ktime_get() + 1000000, false), 0);
    EXPECT_NEAR(static_cast<double>(programmed[0]), 62500, 1);
}

TEST_F(Clockevents, PastDeadlineRetriesAtGrowingMinimumDistance)
{
    EXPECT_EQ(clockevents_program_event(&dev, ktime_get() - 1, false), -ETIME);
    EXPECT_TRUE(programmed.empty());

    failures_left = 100;
    dev.retries = 0;
    EXPECT_EQ(clockevents_program_event(&dev, ktime_get() - 1, true), -ETIME);
    EXPECT_EQ(dev.retries, 10u);
    ASSERT_EQ(programmed.size(), 10u);
    for (size_t i = 1; i < programmed.size(); i++)
        EXPECT_GT(programmed[i], programmed[i - 1]);

    programmed.clear();
    failures_left = 2;
    EXPECT_EQ(clockevents_program_event(&dev, ktime_get() - 1, true), 0);
    EXPECT_EQ(programmed.size(), 3u);
}

TEST_F(Clockevents, ConversionRangeAndStates)
{
    clockevent slow{};
    slow.features = CLOCK_EVT_FEAT_ONESHOT;
    slow.min_ticks = 1;
    slow.max_ticks = 0x7fffffffUL;
    clockevents_config(&slow, 24000000);
    EXPECT_NEAR(static_cast<double>(slow.max_delta_ns) / 1e9, 89.478, 0.01);

    clockevent periodic_only{};
    periodic_only.features = CLOCK_EVT_FEAT_PERIODIC;
    periodic_only.state = CE_STATE_SHUTDOWN;
    EXPECT_NE(clockevents_switch_state(&periodic_only, CE_STATE_ONESHOT), 0);
    EXPECT_EQ(periodic_only.state, CE_STATE_SHUTDOWN);

    clockevents_shutdown(&dev);
    EXPECT_EQ(dev.next_event, KTIME_MAX);
    EXPECT_EQ(clockevents_program_event(&dev, ktime_get() + 1000000, false), 0);
    EXPECT_TRUE(programmed.empty()) << "a shut-down device is not touched";
}

} // namespace
