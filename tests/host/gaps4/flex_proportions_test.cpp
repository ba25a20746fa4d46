// Decaying proportions: period changes, lazy aging of both local counter
// kinds, the fraction's clamps and the capped add.

#include "kernel_env.h"
#include "percpu_host.h"

#include <kovra/flex_proportions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Fraction {
    unsigned long num, den;
};

Fraction fraction(fprop_global *p, fprop_local_single *pl)
{
    Fraction f;
    fprop_fraction_single(p, pl, &f.num, &f.den);
    return f;
}

Fraction fraction(fprop_global *p, fprop_local_percpu *pl)
{
    Fraction f;
    fprop_fraction_percpu(p, pl, &f.num, &f.den);
    return f;
}

class FlexProportions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0); }
    void TearDown() override
    {
        fprop_global_destroy(&p);
        kovra_set_current_cpu(0);
    }
    fprop_global p;
};

TEST_F(FlexProportions, NewPeriodHalvesTheTotal)
{
    EXPECT_FALSE(fprop_new_period(&p, 1)) << "a total of 1 has nothing to decay";
    EXPECT_EQ(p.period, 0u);

    percpu_counter_add(&p.events, 99);
    EXPECT_TRUE(fprop_new_period(&p, 1));
    EXPECT_EQ(percpu_counter_sum(&p.events), 50);
    EXPECT_EQ(p.period, 1u);

    EXPECT_TRUE(fprop_new_period(&p, 64));
    EXPECT_EQ(percpu_counter_sum(&p.events), 0);
    EXPECT_EQ(p.period, 65u);
}

TEST_F(FlexProportions, SingleCounterAgesOnNextUse)
{
    fprop_local_single a, b;
    fprop_local_init_single(&a);
    fprop_local_init_single(&b);
    for (int i = 0; i < 80; i++)
        __fprop_inc_single(&p, &a);
    for (int i = 0; i < 80; i++)
        __fprop_inc_single(&p, &b);
    EXPECT_EQ(a.events, 80u);

    // 161 events; three periods leave 161 >> 3 = 20.
    ASSERT_TRUE(fprop_new_period(&p, 3));
    EXPECT_EQ(a.events, 80u) << "aging waits for the next use";
    const Fraction f = fraction(&p, &a);
    EXPECT_EQ(a.events, 10u);
    EXPECT_EQ(f.num, 10u);
    EXPECT_EQ(f.den, 20u);

    // Counting ages first, then counts.
    ASSERT_TRUE(fprop_new_period(&p, 1));
    __fprop_inc_single(&p, &a);
    EXPECT_EQ(a.events, 6u);

    ASSERT_TRUE(fprop_new_period(&p, 70));
    const Fraction g = fraction(&p, &b);
    EXPECT_EQ(b.events, 0u);
    EXPECT_EQ(g.num, 0u);
    EXPECT_GE(g.den, 1u);
    fprop_local_destroy_single(&a);
    fprop_local_destroy_single(&b);
}

TEST_F(FlexProportions, FractionNeverExceedsOne)
{
    fprop_local_single a;
    fprop_local_init_single(&a);
    for (int i = 0; i < 40; i++)
        __fprop_inc_single(&p, &a);
    // The global total is read approximately and may lag the local count.
    percpu_counter_set(&p.events, 10);
    const Fraction f = fraction(&p, &a);
    EXPECT_EQ(f.num, 40u);
    EXPECT_EQ(f.den, 40u);
}

TEST_F(FlexProportions, PercpuCounterAgesFromTheExactSum)
{
    fprop_local_percpu pl;
    ASSERT_EQ(fprop_local_init_percpu(&pl, GFP_KERNEL), 0);
    // Three events on each CPU: all of them sit in per-CPU deltas, below the
    // batch, and the approximate value is still 0.
    for (unsigned int cpu = 0; cpu < 8; cpu++) {
        kovra_set_current_cpu(cpu);
        __fprop_add_percpu(&p, &pl, 3);
    }
    kovra_set_current_cpu(0);
    ASSERT_EQ(percpu_counter_read(&pl.events), 0);
    ASSERT_TRUE(fprop_new_period(&p, 1));
    fraction(&p, &pl);
    EXPECT_EQ(percpu_counter_sum(&pl.events), 12);
    EXPECT_EQ(pl.period, 1u);

    // A large count is aged from its approximate value: CPU 0 folds 779
    // into the shared count, which ages to 97, while the 21 events in the
    // other CPUs' deltas stay as they are.
    __fprop_add_percpu(&p, &pl, 788);
    ASSERT_EQ(percpu_counter_read(&pl.events), 779);
    ASSERT_TRUE(fprop_new_period(&p, 3));
    fraction(&p, &pl);
    EXPECT_EQ(percpu_counter_sum(&pl.events), 97 + 21);

    ASSERT_TRUE(fprop_new_period(&p, 70));
    const Fraction f = fraction(&p, &pl);
    EXPECT_EQ(percpu_counter_sum(&pl.events), 0);
    EXPECT_EQ(f.num, 0u);
    EXPECT_EQ(f.den, 1u);
    fprop_local_destroy_percpu(&pl);
}

TEST_F(FlexProportions, AddMaxCountsOnlyUpToTheCap)
{
    fprop_local_percpu pl, other;
    ASSERT_EQ(fprop_local_init_percpu(&pl, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_init_percpu(&other, GFP_KERNEL), 0);
    __fprop_add_percpu(&p, &pl, 300);
    __fprop_add_percpu(&p, &other, 699);
    const Fraction f = fraction(&p, &pl);
    ASSERT_EQ(f.num, 300u);
    ASSERT_EQ(f.den, 1000u);

    struct Case {
        int max_frac;
        long nr;
        s64 counted;
    };
    // 1000 * 309 - 300 * 1024 = 1800, below 10 * 715: ceil(1800 / 715) = 3
    // events bring the share up to the cap. 300/1000 is already above
    // 307/1024 (1000 * 307 - 300 * 1024 < 0): nothing is counted.
    for (const Case &c : {Case{309, 10, 3}, Case{309, 2, 2}, Case{307, 10, 0}, Case{200, 10, 0},
                          Case{1024, 10, 10}, Case{2000, 10, 10}}) {
        const s64 before = percpu_counter_sum(&pl.events);
        const s64 total = percpu_counter_sum(&p.events);
        __fprop_add_percpu_max(&p, &pl, c.max_frac, c.nr);
        EXPECT_EQ(percpu_counter_sum(&pl.events) - before, c.counted) << c.max_frac << " " << c.nr;
        EXPECT_EQ(percpu_counter_sum(&p.events) - total, c.counted);
        // Back to 300/1000 for the next case.
        percpu_counter_add(&pl.events, -c.counted);
        percpu_counter_add(&p.events, -c.counted);
    }
    fprop_local_destroy_percpu(&pl);
    fprop_local_destroy_percpu(&other);
}

TEST_F(FlexProportions, ReadersSeeConsistentFractionsDuringPeriodChanges)
{
    fprop_local_single a;
    fprop_local_init_single(&a);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < 3; t++) {
        threads.emplace_back([&, t] {
            kovra_set_current_cpu(t);
            while (!stop.load()) {
                __fprop_inc_single(&p, &a);
                unsigned long num, den;
                fprop_fraction_single(&p, &a, &num, &den);
                if (den == 0 || num > den)
                    bad++;
            }
        });
    }
    for (int i = 0; i < 2000; i++)
        fprop_new_period(&p, 1 + i % 3);
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
