// The kernel-log device's lines, written records, positions and lost-record
// reports, through the global log.

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "../../../kernel/printk/devkmsg.h"
#include "printk_env.h"
#include <abi/poll.h>
#include <kovra/errno.h>
#include <kovra/printk.h>

namespace {

// Seek origins as the device sees them (the host's headers have their own).
constexpr int SET = 0, CUR = 1, END = 2, DATA = 3;

int emit_dev(const dev_printk_info *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk_emit(0, LOGLEVEL_INFO, dev, fmt, args);
    va_end(args);
    return r;
}

class Devkmsg : public ::testing::Test {
protected:
    std::unique_ptr<devkmsg_user> user = std::make_unique<devkmsg_user>();
    void SetUp() override
    {
        test_set_task(1, 0);
        test_set_clock(0);
        devkmsg_log = 0;
        devkmsg_user_init(user.get());
    }
    void TearDown() override { devkmsg_log = 0; }

    // The reader placed on the newest record.
    void at_newest() { atomic64_set(&user->seq, static_cast<s64>(prb_next_seq(printk_rb()) - 1)); }

    std::string next_line()
    {
        const ssize_t n = devkmsg_format_next(user.get());
        return n < 0 ? "error " + std::to_string(n) : std::string(user->buf, static_cast<size_t>(n));
    }

    std::string newest_text(printk_info *info)
    {
        char buf[1024];
        prb_record r;
        prb_rec_init_rd(&r, info, buf, sizeof(buf));
        EXPECT_TRUE(prb_read_valid(printk_rb(), prb_next_seq(printk_rb()) - 1, &r));
        return std::string(buf, std::min<size_t>(info->text_len, sizeof(buf)));
    }
};

TEST_F(Devkmsg, LineHasHeaderEscapesAndDeviceFields)
{
    test_set_clock(1'500'000'000);
    printk(KERN_INFO "tab\there\\ caf\xc3\xa9\n");
    at_newest();
    const u64 seq = static_cast<u64>(atomic64_read(&user->seq));
    EXPECT_EQ(next_line(), "6," + std::to_string(seq) + ",1500000,-;tab\\x09here\\x5c caf\\xc3\\xa9\n");
    EXPECT_EQ(static_cast<u64>(atomic64_read(&user->seq)), seq + 1);

    dev_printk_info dev = {};
    strcpy(dev.subsystem, "platform");
    strcpy(dev.device, "+pl\n011");
    emit_dev(&dev, "device says\n");
    at_newest();
    const std::string line = next_line();
    EXPECT_NE(line.find(";device says\n SUBSYSTEM=platform\n DEVICE=+pl\\x0a011\n"), std::string::npos)
        << line;
}

TEST_F(Devkmsg, WrittenLevelPrefixes)
{
    struct Case {
        const char *line;
        int facility, level;
        const char *text;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"<14>hello\n", 1, 6, "hello"},
             {"<6>hello\n", 1, 6, "hello"},
             {"<30>daemon\n", 3, 6, "daemon"},
             {"plain\n", 1, log_default_level, "plain"},
             {"<>empty\n", 1, log_default_level, "<>empty"},
             {"<7 open\n", 1, log_default_level, "<7 open"},
         }) {
        std::string buf = c.line;
        EXPECT_EQ(devkmsg_store(user.get(), buf.data(), buf.size()), static_cast<ssize_t>(buf.size()))
            << c.line;
        printk_info info;
        EXPECT_EQ(newest_text(&info), c.text) << c.line;
        EXPECT_EQ(info.facility, c.facility) << c.line;
        EXPECT_EQ(info.level, c.level) << c.line;
    }
}

TEST_F(Devkmsg, OffIgnoresWrites)
{
    devkmsg_log = DEVKMSG_LOG_MASK_OFF;
    const u64 before = prb_next_seq(printk_rb());
    char line[] = "<14>dropped";
    EXPECT_EQ(devkmsg_store(user.get(), line, strlen(line)), static_cast<ssize_t>(strlen(line)));
    EXPECT_EQ(prb_next_seq(printk_rb()), before);
}

TEST_F(Devkmsg, SeekPositions)
{
    printk(KERN_INFO "something\n");
    EXPECT_EQ(devkmsg_seek(user.get(), 0, END), 0);
    EXPECT_EQ(devkmsg_format_next(user.get()), -EAGAIN);
    EXPECT_EQ(devkmsg_poll_mask(user.get()), 0u);
    printk(KERN_INFO "after the end\n");
    EXPECT_EQ(devkmsg_poll_mask(user.get()), static_cast<unsigned>(POLLIN | POLLRDNORM));
    EXPECT_NE(next_line().find(";after the end\n"), std::string::npos);

    EXPECT_EQ(devkmsg_seek(user.get(), 0, SET), 0);
    EXPECT_EQ(static_cast<u64>(atomic64_read(&user->seq)), prb_first_valid_seq(printk_rb()));
    EXPECT_EQ(devkmsg_seek(user.get(), 0, DATA), 0);
    EXPECT_EQ(static_cast<u64>(atomic64_read(&user->seq)), latched_seq_read_nolock(&clear_seq));

    EXPECT_EQ(devkmsg_seek(user.get(), 1, SET), -ESPIPE);
    EXPECT_EQ(devkmsg_seek(user.get(), 0, CUR), -EINVAL);
}

TEST_F(Devkmsg, OverwrittenRecordsAreReportedOnce)
{
    printk(KERN_INFO "first\n");
    at_newest();
    const u64 lost = static_cast<u64>(atomic64_read(&user->seq));
    const std::string filler(900, 'f');
    while (prb_first_valid_seq(printk_rb()) <= lost)
        printk(KERN_INFO "%s\n", filler.c_str());

    EXPECT_EQ(devkmsg_poll_mask(user.get()),
              static_cast<unsigned>(POLLIN | POLLRDNORM | POLLERR | POLLPRI));
    EXPECT_EQ(devkmsg_format_next(user.get()), -EPIPE);
    EXPECT_EQ(static_cast<u64>(atomic64_read(&user->seq)), prb_first_valid_seq(printk_rb()));
    EXPECT_GT(devkmsg_format_next(user.get()), 0);
}

TEST(DevkmsgControl, Keywords)
{
    struct Case {
        const char *text;
        int ret;
        unsigned mask;
    };
    for (const Case &c : std::initializer_list<Case>{{"on", 2, DEVKMSG_LOG_MASK_ON},
                                                     {"off", 3, DEVKMSG_LOG_MASK_OFF},
                                                     {"ratelimit", 9, 0},
                                                     {"onwards", 2, DEVKMSG_LOG_MASK_ON},
                                                     {"maybe", -EINVAL, 99}}) {
        unsigned mask = 99;
        EXPECT_EQ(__control_devkmsg(c.text, &mask), c.ret) << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
    }
}

TEST(DevkmsgControl, SyslogPermissions)
{
    test_capable = false;
    EXPECT_EQ(check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER), -EPERM);
    dmesg_restrict = 0;
    EXPECT_EQ(check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(check_syslog_permissions(SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(check_syslog_permissions(2, SYSLOG_FROM_READER), -EPERM);
    dmesg_restrict = 1;
    test_capable = true;
    EXPECT_EQ(check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER), 0);
}

} // namespace
