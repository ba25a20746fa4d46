// select and poll: which records count, descriptors that are closed or
// negative, the select sets, chunked poll arrays, wait registrations beyond
// the inline ones, timeouts and the deadline slack.

#include <kovra/errno.h>
#include <kovra/fs.h>

#include "fileio_env.h"

#include <gtest/gtest.h>

#include <vector>

// After the standard headers: these bring in the kernel's `current` macro.
#include <kovra/poll.h>
#include <kovra/sched.h>

namespace {

// A file whose readiness the test sets; every poll registers on its queue.
struct ready_file {
    file f{};
    unsigned mask = 0;
    waitqueue_head queue;
    bool registered_while_polled = false;
};

unsigned ready_poll(file *f, poll_wait_table *wait)
{
    auto *rf = reinterpret_cast<ready_file *>(f);
    poll_wait(f, &rf->queue, wait);
    rf->registered_while_polled |= !list_empty(&rf->queue.head);
    return rf->mask;
}

const file_operations ready_fops = {.poll = ready_poll};
const file_operations plain_fops = {};

class Multiplex : public ::testing::Test {
protected:
    std::vector<ready_file> files = std::vector<ready_file>(80);
    timespec64 now_deadline = {0, 0};

    void SetUp() override
    {
        fileio_reset();
        for (unsigned i = 0; i < files.size(); i++) {
            files[i].f.f_op = &ready_fops;
            files[i].f.f_count.counter = 1;
            init_waitqueue_head(&files[i].queue);
            if (i < 60 || i >= 64) // 60..63 stay closed
                g_io.fds[i] = &files[i].f;
        }
    }
    void expect_queues_empty()
    {
        for (auto &rf : files)
            EXPECT_TRUE(list_empty(&rf.queue.head));
    }
};

TEST_F(Multiplex, PollRecords)
{
    files[3].mask = POLLIN | POLLHUP;
    files[4].mask = POLLOUT;
    g_io.fds[5] = &files[5].f;
    files[5].f.f_op = &plain_fops;
    struct {
        int fd;
        short events;
        short revents;
    } cases[] = {
        {-1, POLLIN, 0},                          // ignored, not counted
        {62, POLLIN, POLLNVAL},                   // closed: counted
        {3, 0, POLLHUP},                          // hang-up is always reported
        {3, POLLIN, POLLIN | POLLHUP},
        {4, POLLIN, 0},                           // not what was asked for
        {5, POLLIN | POLLPRI, POLLIN},            // no poll method: always ready
    };
    std::vector<pollfd> pfds;
    for (auto &c : cases)
        pfds.push_back({c.fd, c.events, 77});
    EXPECT_EQ(do_sys_poll(pfds.data(), static_cast<unsigned>(pfds.size()), &now_deadline), 4);
    for (size_t i = 0; i < pfds.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pfds[i].revents, cases[i].revents);
    }
}

// 76 waiting files: nine inline registrations, then two entry pages; all
// are gone once the call returns, which here is at the deadline.
TEST_F(Multiplex, RegistrationsBeyondTheInlineOnesAreUndone)
{
    std::vector<pollfd> pfds;
    for (int fd = 0; fd < 80; fd++)
        if (fd < 60 || fd >= 64)
            pfds.push_back({fd, POLLIN, 0});
    timespec64 deadline = {2000, 0};
    EXPECT_EQ(do_sys_poll(pfds.data(), static_cast<unsigned>(pfds.size()), &deadline), 0);
    for (auto &p : pfds)
        EXPECT_TRUE(files[static_cast<size_t>(p.fd)].registered_while_polled);
    expect_queues_empty();
}

TEST_F(Multiplex, PollArrayLimitsAndChunks)
{
    std::vector<pollfd> pfds(31, pollfd{-1, POLLIN, 5});
    pfds[30] = {7, POLLOUT, 0};
    files[7].mask = POLLOUT;
    EXPECT_EQ(do_sys_poll(pfds.data(), 31, &now_deadline), 1);
    EXPECT_EQ(pfds[30].revents, POLLOUT);
    EXPECT_EQ(pfds[29].revents, 0);
    std::vector<pollfd> big(1025, pollfd{-1, 0, 0});
    EXPECT_EQ(do_sys_poll(big.data(), 1025, &now_deadline), -EINVAL);
    g_io.fault_lo = reinterpret_cast<const char *>(pfds.data()) + 8 * 29;
    g_io.fault_hi = g_io.fault_lo + 16;
    EXPECT_EQ(do_sys_poll(pfds.data(), 31, &now_deadline), -EFAULT);
}

TEST_F(Multiplex, PollWithoutDeadlineEndsOnSignal)
{
    pollfd p = {1, POLLIN, 0};
    g_io.signal_pending = true;
    EXPECT_EQ(do_sys_poll(&p, 1, nullptr), -ERESTARTNOHAND);
    expect_queues_empty();
}

TEST_F(Multiplex, SelectSets)
{
    files[2].mask = POLLIN | POLLOUT;
    files[3].mask = POLLPRI;
    unsigned long in = 0b1100, out = 0b0110, ex = 0b1000;
    EXPECT_EQ(core_sys_select(4, &in, &out, &ex, &now_deadline), 3); // fd 2 counts twice
    EXPECT_EQ(in, 0b0100UL);
    EXPECT_EQ(out, 0b0100UL);
    EXPECT_EQ(ex, 0b1000UL);

    in = 1UL << 61;
    EXPECT_EQ(core_sys_select(62, &in, nullptr, nullptr, &now_deadline), -EBADF);
    in = 0b10;
    EXPECT_EQ(core_sys_select(100000, &in, nullptr, nullptr, &now_deadline), 0); // n above capacity
    EXPECT_EQ(in, 0UL);
    EXPECT_EQ(core_sys_select(-1, nullptr, nullptr, nullptr, &now_deadline), -EINVAL);
    g_io.signal_pending = true;
    in = 0b10;
    EXPECT_EQ(core_sys_select(2, &in, nullptr, nullptr, nullptr), -ERESTARTNOHAND);
    EXPECT_EQ(in, 0b10UL); // nothing copied back
    expect_queues_empty();
}

TEST_F(Multiplex, Timeouts)
{
    struct {
        s64 sec, nsec;
        int result;
        timespec64 deadline;
    } cases[] = {
        {0, 0, 0, {0, 0}},
        {1, 500000000, 0, {1001, 500000000}},
        {-1, 0, -EINVAL, {}},
        {0, 1000000000, -EINVAL, {}},
        {0, -1, -EINVAL, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.sec * 1000000000 + c.nsec);
        timespec64 to = {};
        EXPECT_EQ(poll_select_set_timeout(&to, c.sec, c.nsec), c.result);
        if (!c.result) {
            EXPECT_EQ(to.tv_sec, c.deadline.tv_sec);
            EXPECT_EQ(to.tv_nsec, c.deadline.tv_nsec);
        }
    }
}

TEST_F(Multiplex, DeadlineSlack)
{
    struct {
        int nice;
        s64 remaining_sec;
        s64 slack;
    } cases[] = {
        {0, 10, 10000000},  {5, 10, 50000000}, {5, 30, 100000000},
        {0, 200, 100000000}, {0, 0, 50000},     {0, -5, 50000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.nice * 1000 + c.remaining_sec);
        current->nice_prio = NICE_TO_PRIO(c.nice);
        timespec64 deadline = {1000 + c.remaining_sec, 0};
        EXPECT_EQ(select_estimate_accuracy(&deadline), c.slack);
    }
}

} // namespace
