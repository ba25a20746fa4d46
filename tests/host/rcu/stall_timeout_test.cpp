// Stall-warning timeouts: what a setting turns into, and what the
// parameter reads back afterwards.

#include <gtest/gtest.h>

#include <initializer_list>

#include "kernel_env.h"
#include "tree.h"

namespace {

struct normal_case {
    int asked;
    int used;
};

TEST(RcuStallTimeout, NormalIsClampedToThreeToThreeHundredSeconds)
{
    for (const normal_case &c : std::initializer_list<normal_case>{
             {21, 21}, {1, 3}, {-5, 3}, {3, 3}, {300, 300}, {1000, 300}})
        EXPECT_EQ(rcu_stall_timeout_clamp(c.asked), c.used) << c.asked;
    // The default is 5250 jiffies: 21 seconds at 250 Hz.
    EXPECT_EQ(static_cast<unsigned long>(rcu_stall_timeout_clamp(21)) * HZ, 5250UL);
}

struct exp_case {
    int exp_ms;
    int normal_seconds;
    unsigned long jiffies;
    unsigned long ms_used;
    bool write_back;
};

TEST(RcuStallTimeout, ExpeditedFollowsNormalWithinTwoJiffiesToTwentyOneSeconds)
{
    for (const exp_case &c : std::initializer_list<exp_case>{
             {0, 21, 5250, 21000, false},    // derived from the normal timeout
             {30000, 21, 5250, 21000, true}, // above 21 s: clamped, written back
             {0, 60, 5250, 21000, true},     // a long normal timeout caps too
             {1, 21, 2, 8, true},            // below two jiffies
             {20, 21, 5, 20, false},         // exact
             {21, 21, 6, 24, true},          // rounded up to whole jiffies
         }) {
        unsigned long asked = 0, used = 0;
        const unsigned long j = rcu_exp_stall_jiffies(
            c.exp_ms, static_cast<unsigned long>(c.normal_seconds) * HZ, &asked, &used);
        EXPECT_EQ(j, c.jiffies) << c.exp_ms << "/" << c.normal_seconds;
        EXPECT_EQ(used, c.ms_used) << c.exp_ms << "/" << c.normal_seconds;
        EXPECT_EQ(used != asked, c.write_back) << c.exp_ms << "/" << c.normal_seconds;
    }
}

} // namespace
