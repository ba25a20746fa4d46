// Warning sites and their reports, build-id notes, the stack-dump header and
// message rate limiting.

#include <kovra/bug.h>
#include <kovra/buildid.h>
#include <kovra/dump_stack.h>
#include <kovra/errno.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>

#include "kernel_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>
#include <vector>

// The tick counter is the timer code's; the tests drive their own.
__attribute__((weak)) volatile unsigned long jiffies;

namespace {

int count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

// One site: inlining would give each call its own table entry.
noinline void warn_once_site(bool cond)
{
    WARN_ON_ONCE(cond);
}

noinline void warn_site(bool cond)
{
    WARN_ON(cond);
}

TEST(Bug, OneTimeWarningReportsOnceUntilCleared)
{
    kovra_take_log();
    warn_once_site(false);
    EXPECT_EQ(kovra_take_log(), "");
    warn_once_site(true);
    warn_once_site(true);
    std::string log = kovra_take_log();
    EXPECT_EQ(count(log, "------------[ cut here ]------------\n"), 1) << log;
    EXPECT_EQ(count(log, "WARNING: CPU: "), 1) << log;
    EXPECT_NE(log.find("bug_test.cpp:"), std::string::npos) << log;
    generic_bug_clear_once();
    warn_once_site(true);
    EXPECT_EQ(count(kovra_take_log(), "WARNING: CPU: "), 1);
}

TEST(Bug, PlainWarningReportsEveryTime)
{
    kovra_take_log();
    warn_site(true);
    warn_site(true);
    EXPECT_EQ(count(kovra_take_log(), "WARNING: CPU: "), 2);
}

TEST(Bug, CustomMessagePrintsOneCutLine)
{
    kovra_take_log();
    WARN(true, "odd value %d\n", 7);
    const std::string log = kovra_take_log();
    EXPECT_EQ(count(log, "------------[ cut here ]------------\n"), 1) << log;
    EXPECT_LT(log.find("odd value 7\n"), log.find("WARNING: CPU: ")) << log;
}

TEST(Bug, UnknownAddressIsNotABug)
{
    kovra_take_log();
    EXPECT_EQ(report_bug(reinterpret_cast<unsigned long>(&count), nullptr), BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(find_bug(0), nullptr);
    EXPECT_EQ(kovra_take_log(), "");
}

void dump_log_and_exit(int)
{
    const std::string log = kovra_take_log();
    if (write(2, log.data(), log.size()) < 0)
        _exit(3);
    _exit(2);
}

TEST(Bug, FatalReportNamesFileAndLine)
{
    EXPECT_DEATH(
        {
            std::signal(SIGILL, dump_log_and_exit);
            BUG();
        },
        "------------\\[ cut here \\]------------\n.*kernel BUG at [^ ]*bug_test.cpp:[0-9]+!\n");
}

// Note records: {namesz, descsz, type} then the padded name and descriptor.
std::vector<unsigned char> note(u32 type, const char *name, u32 namesz, u32 descsz, unsigned char fill)
{
    std::vector<unsigned char> v(12);
    std::memcpy(&v[0], &namesz, 4);
    std::memcpy(&v[4], &descsz, 4);
    std::memcpy(&v[8], &type, 4);
    std::vector<unsigned char> nm((namesz + 3) & ~3U, 0);
    std::memcpy(nm.data(), name, namesz);
    v.insert(v.end(), nm.begin(), nm.end());
    v.insert(v.end(), (descsz + 3) & ~3U, fill);
    return v;
}

TEST(BuildId, FirstValidGnuNoteWins)
{
    std::vector<unsigned char> data;
    for (auto part : {note(3, "GNU", 4, 0, 0xaa), note(3, "GNU", 4, 21, 0xbb), note(1, "GNU", 4, 8, 0xcc),
                      note(3, "XYZ", 4, 8, 0xdd), note(3, "GNU", 4, 16, 0xee), note(3, "GNU", 4, 20, 0x11)})
        data.insert(data.end(), part.begin(), part.end());
    unsigned char id[BUILD_ID_SIZE_MAX];
    std::memset(id, 0x55, sizeof(id));
    u32 size = 0;
    ASSERT_EQ(parse_build_id_buf(id, &size, data.data(), static_cast<u32>(data.size())), 0);
    EXPECT_EQ(size, 16u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(id[i], 0xee);
    for (int i = 16; i < 20; i++)
        EXPECT_EQ(id[i], 0);
}

TEST(BuildId, TruncatedNoteIsRejected)
{
    auto n = note(3, "GNU", 4, 20, 0x11);
    unsigned char id[BUILD_ID_SIZE_MAX];
    EXPECT_EQ(build_id_parse_buf(n.data(), id, static_cast<u32>(n.size() - 1)), -EINVAL);
    // A descriptor size that would wrap a 32-bit offset.
    auto bad = note(3, "GNU", 4, 0, 0);
    const u32 huge = 0xfffffff0u;
    std::memcpy(&bad[4], &huge, 4);
    EXPECT_EQ(build_id_parse_buf(bad.data(), id, static_cast<u32>(bad.size())), -EINVAL);
    EXPECT_EQ(build_id_parse_buf(n.data(), id, 12), -EINVAL);
}

TEST(DumpStack, Header)
{
    kovra_take_log();
    dump_stack_print_info(KERN_INFO);
    std::string log = kovra_take_log();
    EXPECT_EQ(log.rfind(KERN_INFO "CPU: 0 PID: 0 Comm: host ", 0), 0u) << log;
    EXPECT_EQ(log.find("Hardware name"), std::string::npos);
    dump_stack_set_arch_desc("%s (DT)", "acme,board-1");
    dump_stack_print_info(KERN_INFO);
    log = kovra_take_log();
    EXPECT_NE(log.find(KERN_INFO "Hardware name: acme,board-1 (DT)\n"), std::string::npos) << log;
}

TEST(Ratelimit, BurstThenSummary)
{
    DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    jiffies = 1000;
    kovra_take_log();
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(___ratelimit(&rs, "tester"), 1);
    EXPECT_EQ(___ratelimit(&rs, "tester"), 0);
    jiffies = 1000 + 5 * HZ + 1;
    EXPECT_EQ(___ratelimit(&rs, "tester"), 1);
    EXPECT_EQ(kovra_take_log(), KERN_WARNING "tester: 1 callbacks suppressed\n");

    DEFINE_RATELIMIT_STATE(none, 5 * HZ, 0);
    EXPECT_EQ(___ratelimit(&none, "x"), 0);
    DEFINE_RATELIMIT_STATE(off, 0, 0);
    EXPECT_EQ(___ratelimit(&off, "x"), 1);

    // A held lock means another context is printing: stay silent.
    raw_spin_lock(&rs.lock);
    EXPECT_EQ(___ratelimit(&rs, "tester"), 0);
    raw_spin_unlock(&rs.lock);
}

} // namespace
