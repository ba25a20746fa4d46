// Static call slots: the three call forms and updates.

#include <kovra/static_call.h>

#include <gtest/gtest.h>

namespace {

int last_seen;
void record(int v) { last_seen = v; }
int twice(int v) { return 2 * v; }
int thrice(int v) { return 3 * v; }

DEFINE_STATIC_CALL_NULL(hook, void(int));
DEFINE_STATIC_CALL(scale, twice);
DEFINE_STATIC_CALL_RET0(probe, long(int, const char *));

TEST(StaticCall, ConditionalCallThroughNullDoesNothing)
{
    last_seen = -1;
    static_call_cond(hook)(7);
    EXPECT_EQ(last_seen, -1);
    static_call_update(hook, record);
    static_call_cond(hook)(7);
    EXPECT_EQ(last_seen, 7);
    static_call_update(hook, nullptr);
    static_call_cond(hook)(8);
    EXPECT_EQ(last_seen, 7);
}

TEST(StaticCall, ReturnZeroDefaultAndUpdates)
{
    EXPECT_EQ(static_call(probe)(5, "x"), 0);
    EXPECT_EQ(static_call(scale)(5), 10);
    static_call_update(scale, thrice);
    EXPECT_EQ(static_call_query(scale), &thrice);
    EXPECT_EQ(static_call(scale)(5), 15);
    EXPECT_EQ(__static_call_return0(), 0);
}

} // namespace
