// Pid numbers: cyclic allocation above the reserved range, requested
// numbers, a shut namespace, and release of numbers for reuse.

#include <gtest/gtest.h>

#include <kovra/err.h>
#include <kovra/pid.h>
#include <kovra/rcupdate.h>

#include <vector>

namespace {

class PidTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pid_idr_init(); }
    void SetUp() override
    {
        pid_max = PID_MAX_DEFAULT;
        init_pid_ns.pid_allocated |= PIDNS_ADDING;
    }
    void TearDown() override
    {
        for (pid *p : live)
            free_pid(p);
        live.clear();
        rcu_barrier();
    }
    pid *take(const int *set_tid = nullptr, size_t n = 0)
    {
        pid *p = alloc_pid(&init_pid_ns, set_tid, n);
        if (!IS_ERR(p))
            live.push_back(p);
        return p;
    }
    void give_back(pid *p)
    {
        std::erase(live, p);
        free_pid(p);
    }
    std::vector<pid *> live;
};

TEST_F(PidTest, NumbersAreFoundAndReleased)
{
    pid *a = take();
    ASSERT_FALSE(IS_ERR(a));
    const int nr = pid_nr(a);
    EXPECT_GT(nr, 0);
    EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), a);
    EXPECT_EQ(pid_nr_ns(a, &init_pid_ns), nr);
    EXPECT_EQ(pid_nr_ns(nullptr, &init_pid_ns), 0);
    give_back(a);
    EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr);
}

TEST_F(PidTest, WrapsToReservedFloor)
{
    init_pid_ns.idr.idr_next = 32767;
    pid *last = take();
    ASSERT_FALSE(IS_ERR(last));
    EXPECT_EQ(pid_nr(last), 32767);
    pid *wrapped = take();
    ASSERT_FALSE(IS_ERR(wrapped));
    EXPECT_GE(pid_nr(wrapped), RESERVED_PIDS);
    EXPECT_LT(pid_nr(wrapped), 32767);
}

TEST_F(PidTest, FreedNumberIsReusedAfterWrap)
{
    init_pid_ns.idr.idr_next = 32767;
    pid *a = take();
    ASSERT_FALSE(IS_ERR(a));
    pid *b = take();
    ASSERT_FALSE(IS_ERR(b));
    const int reused = pid_nr(b);
    give_back(b);
    init_pid_ns.idr.idr_next = 32767;
    pid *c = take();
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(pid_nr(c), reused);
}

TEST_F(PidTest, RequestedNumbers)
{
    pid *first = take();
    ASSERT_FALSE(IS_ERR(first));
    struct Case {
        int tid;
        size_t n;
        long err;
    };
    const int taken = pid_nr(first);
    for (const Case &c : std::initializer_list<Case>{
             {PID_MAX_DEFAULT, 1, -EINVAL}, // equal to pid_max
             {0, 1, -EINVAL},
             {-5, 1, -EINVAL},
             {taken, 1, -EEXIST},
             {1000, 2, -EINVAL}, // more levels than the namespace has
         }) {
        pid *p = take(&c.tid, c.n);
        EXPECT_TRUE(IS_ERR(p)) << c.tid;
        if (IS_ERR(p))
            EXPECT_EQ(PTR_ERR(p), c.err) << c.tid;
    }
    const int want = 4321;
    pid *p = take(&want, 1);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(pid_nr(p), want);
}

TEST_F(PidTest, ShutNamespaceRefusesAndKeepsNumbersFree)
{
    const int want = 777;
    disable_pid_allocation(&init_pid_ns);
    pid *p = take(&want, 1);
    ASSERT_TRUE(IS_ERR(p));
    EXPECT_EQ(PTR_ERR(p), -ENOMEM);
    init_pid_ns.pid_allocated |= PIDNS_ADDING;
    p = take(&want, 1);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(pid_nr(p), want);
}

} // namespace
