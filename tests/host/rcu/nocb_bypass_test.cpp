// The bypass rules of an offloaded CPU: where each call_rcu goes at the
// per-jiffy limit, the decay of the direct-enqueue count, and when the
// group thread flushes a bypass.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "nocb_bypass.h"

namespace {

constexpr int LIM = 64;       // 16 per millisecond at HZ 250
constexpr long QHIMARK = 10000;

struct DecideCase {
    const char *what;
    bool completely_offloaded, running;
    unsigned long last;
    int count;
    long bypass;
    unsigned long first;
    unsigned long j;
    nocb_bypass_action want;
    int want_count;
};

TEST(NocbBypass, DecisionTable)
{
    for (const DecideCase &c : std::initializer_list<DecideCase>{
             {"switching", false, true, 100, 70, 5, 100, 100, NOCB_ENQUEUE_PLAIN, 70},
             {"before the scheduler runs", true, false, 100, 70, 0, 100, 100, NOCB_ENQUEUE_PLAIN, 70},
             {"64th call of the jiffy", true, true, 100, 62, 0, 0, 100, NOCB_FLUSH_ENQUEUE, 63},
             {"65th call of the jiffy", true, true, 100, 63, 0, 0, 100, NOCB_USE_BYPASS, 64},
             {"flood, bypass of this jiffy", true, true, 100, 200, 50, 100, 100, NOCB_USE_BYPASS, 201},
             {"flood, bypass from an earlier jiffy", true, true, 101, 200, 50, 100, 101, NOCB_FLUSH_WITH_CB, 201},
             {"flood, full bypass", true, true, 100, 200, QHIMARK, 100, 100, NOCB_FLUSH_WITH_CB, 201},
             {"next jiffy after 65 calls", true, true, 100, 64, 1, 100, 101, NOCB_FLUSH_ENQUEUE, 0},
             {"next jiffy after a long flood", true, true, 100, 5000, 3, 100, 101, NOCB_FLUSH_WITH_CB, 64},
         }) {
        unsigned long last = c.last;
        int count = c.count;
        EXPECT_EQ(nocb_bypass_decide(c.completely_offloaded, c.running, &last, &count, c.bypass, c.first, c.j,
                                     QHIMARK, LIM),
                  c.want)
            << c.what;
        EXPECT_EQ(count, c.want_count) << c.what;
        if (c.completely_offloaded && c.running)
            EXPECT_EQ(last, c.j) << c.what;
    }
}

TEST(NocbBypass, DirectCountDecaysByOneAllowancePerJiffy)
{
    struct Case {
        int count;
        int want;
    };
    for (const Case &c : std::initializer_list<Case>{{0, 0}, {63, 0}, {64, 0}, {100, 36}, {128, 64}, {5000, 64}}) {
        unsigned long last = 7;
        EXPECT_EQ(nocb_direct_count(&last, c.count, 8, LIM), c.want) << c.count;
        EXPECT_EQ(last, 8u);
    }
    unsigned long last = 8;
    EXPECT_EQ(nocb_direct_count(&last, 5, 8, LIM), 6);
}

// A model of one CPU's list and bypass driven through the decisions: a
// flood within one jiffy keeps the list short and the bypass long, and
// the first call of a quiet next jiffy empties the bypass again.
TEST(NocbBypass, FloodGoesThroughTheBypassAndIsFlushedNextJiffy)
{
    unsigned long last = 0, first = 0;
    int count = 0;
    long bypass = 0, list = 0;
    auto call = [&](unsigned long j) {
        switch (nocb_bypass_decide(true, true, &last, &count, bypass, first, j, QHIMARK, LIM)) {
        case NOCB_ENQUEUE_PLAIN:
            list++;
            break;
        case NOCB_FLUSH_ENQUEUE:
            list += bypass + 1;
            bypass = 0;
            first = j;
            break;
        case NOCB_FLUSH_WITH_CB:
            list += bypass + 1;
            bypass = 0;
            first = j;
            break;
        case NOCB_USE_BYPASS:
            if (!bypass)
                first = j;
            bypass++;
            break;
        }
    };
    for (int i = 0; i < 64; i++)
        call(50);
    EXPECT_EQ(bypass, 0);
    call(50);
    EXPECT_EQ(bypass, 1); // the 65th
    for (int i = 0; i < 1000; i++)
        call(50);
    EXPECT_EQ(bypass, 1001);
    EXPECT_EQ(list, 64);
    call(51);
    EXPECT_EQ(bypass, 0);
    EXPECT_EQ(list, 64 + 1001 + 1);
}

TEST(NocbBypass, GroupThreadFlushRule)
{
    struct Case {
        long bypass;
        unsigned long first, j;
        bool want;
    };
    for (const Case &c : std::initializer_list<Case>{{0, 0, 100, false},
                                                     {5, 100, 100, false},
                                                     {5, 100, 101, false},
                                                     {5, 100, 102, true},
                                                     {2 * QHIMARK, 100, 100, false},
                                                     {2 * QHIMARK + 1, 100, 100, true},
                                                     {5, ~0UL, 1, true}}) {
        EXPECT_EQ(nocb_gp_should_flush(c.bypass, c.first, c.j, QHIMARK), c.want)
            << c.bypass << " " << c.first << " " << c.j;
    }
}

} // namespace
