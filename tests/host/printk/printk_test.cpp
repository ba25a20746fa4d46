// The printk entry, record text forms and consoles, through the global log.

#include <gtest/gtest.h>
#include <string>

#include "../../../kernel/printk/internal.h"
#include "printk_env.h"
#include <kovra/console.h>
#include <kovra/printk.h>

int console_setup(char *str);

namespace {

struct TestConsole {
    console con{};
    std::string out;

    TestConsole(const char *name, short flags, bool with_device = false)
    {
        strcpy(con.name, name);
        con.flags = flags;
        con.index = 0;
        con.data = this;
        con.write = [](console *c, const char *s, unsigned n) {
            static_cast<TestConsole *>(c->data)->out.append(s, n);
        };
        if (with_device)
            con.device = [](console *, int *) { return reinterpret_cast<tty_driver *>(1); };
    }
};

// Every test prints through its own console "tst0", matched by a
// preferred-table entry so that earlier registrations do not matter.
class Printk : public ::testing::Test {
protected:
    TestConsole tc{"tst", 0};
    void SetUp() override
    {
        test_set_task(1, 0);
        test_set_clock(0);
        add_preferred_console("tst", 0, nullptr);
        register_console(&tc.con);
        ASSERT_TRUE(tc.con.flags & CONF_ENABLED);
        tc.out.clear();
    }
    void TearDown() override { unregister_console(&tc.con); }

    // The newest finalised record (or one before it) as stored.
    std::string last_record(printk_info *info_out = nullptr, u64 back = 1)
    {
        printk_info info;
        char buf[1024];
        prb_record r;
        prb_rec_init_rd(&r, &info, buf, sizeof(buf));
        const u64 seq = prb_next_seq(printk_rb()) - back;
        EXPECT_TRUE(prb_read_valid(printk_rb(), seq, &r));
        if (info_out)
            *info_out = info;
        return std::string(buf, std::min<size_t>(info.text_len, sizeof(buf)));
    }
};

TEST_F(Printk, PlainFormWithTimeStamp)
{
    test_set_clock(1'000'002'999);
    EXPECT_EQ(printk(KERN_ERR "hello %d\n", 42), 8);
    EXPECT_EQ(tc.out, "[    1.000002] hello 42\n");
    printk_info info;
    EXPECT_EQ(last_record(&info), "hello 42");
    EXPECT_EQ(info.level, LOGLEVEL_ERR);
    EXPECT_EQ(info.flags, LOGF_NEWLINE);
    EXPECT_EQ(info.caller_id, 1u);
}

TEST_F(Printk, MultiLineRecordPrefixesEachLine)
{
    test_set_clock(2'500'000'000);
    printk(KERN_INFO "one\ntwo\n\nfour\n");
    EXPECT_EQ(tc.out, "[    2.500000] one\n[    2.500000] two\n[    2.500000] \n"
                      "[    2.500000] four\n");
}

TEST_F(Printk, PrefixPairsFirstLevelWins)
{
    printk("\0013\0015text\n");
    printk_info info;
    EXPECT_EQ(last_record(&info), "text");
    EXPECT_EQ(info.level, 3);
    printk("plain\n");
    last_record(&info);
    EXPECT_EQ(info.level, log_default_level);
}

TEST_F(Printk, ContinuationJoinsOnlySameCaller)
{
    printk(KERN_INFO "abc");
    pr_cont("def");
    pr_cont("ghi\n");
    printk_info info;
    EXPECT_EQ(last_record(&info), "abcdefghi");
    EXPECT_TRUE(info.flags & LOGF_NEWLINE);

    printk(KERN_INFO "mine");
    test_set_task(2, 0);
    pr_cont("theirs\n");
    EXPECT_EQ(last_record(), "theirs");
    test_set_task(1, 0);
    pr_cont("late\n"); // the open record is no longer the newest
    EXPECT_EQ(last_record(), "late");
}

TEST_F(Printk, LongMessageIsClipped)
{
    const std::string big(2000, 'z');
    printk(KERN_INFO "%s\n", big.c_str());
    // The clipped text lost its newline: the record stays open until the next.
    printk(KERN_INFO "next\n");
    // 991 formatted bytes minus the two-byte level prefix.
    EXPECT_EQ(last_record(nullptr, 2).size(), LOG_LINE_MAX - 3);
}

TEST_F(Printk, LevelAtConsoleLevelIsStoredNotPrinted)
{
    const int saved = log_console_level;
    log_console_level = 4;
    printk(KERN_WARNING "quiet\n");
    printk(KERN_ERR "loud\n");
    log_console_level = saved;
    EXPECT_EQ(tc.out.find("quiet"), std::string::npos);
    EXPECT_NE(tc.out.find("loud"), std::string::npos);
}

TEST_F(Printk, DroppedRecordsAreReported)
{
    // A console that fell 500 records behind the oldest one.
    tc.con.flags &= ~CONF_ENABLED;
    for (int i = 0; i < 5000; i++)
        printk(KERN_INFO "filler %d\n", i);
    tc.con.seq = prb_first_valid_seq(printk_rb()) - 500;
    tc.con.flags |= CONF_ENABLED;
    tc.out.clear();
    console_lock();
    console_unlock();
    EXPECT_EQ(tc.out.rfind("** 500 printk messages dropped **\n", 0), 0u) << tc.out.substr(0, 80);
}

TEST_F(Printk, ExtendedConsoleGetsStructuredForm)
{
    TestConsole ext("ext", CONF_EXTENDED);
    add_preferred_console("ext", 0, nullptr);
    register_console(&ext.con);
    ext.out.clear();
    test_set_clock(3'000'000);
    printk(KERN_NOTICE "a\\b\x01\n");
    const u64 seq = prb_next_seq(printk_rb()) - 1;
    EXPECT_EQ(ext.out, "5," + std::to_string(seq) + ",3000,-;a\\x5cb\\x01\n");
    unregister_console(&ext.con);
}

TEST(PrintkText, RecordPrintTextCutsToBuffer)
{
    printk_info info{};
    info.text_len = 9;
    char buf[24] = "ab\ncdefgh";
    prb_record r;
    info.level = 4;
    prb_rec_init_rd(&r, &info, buf, sizeof(buf));
    EXPECT_EQ(record_print_text(&r, true, false), 16u);
    EXPECT_STREQ(buf, "<4>ab\n<4>cdefgh\n");
    // In 12 bytes "<4>ab\n" fits; the cut second line is dropped.
    strcpy(buf, "ab\ncdefgh");
    prb_rec_init_rd(&r, &info, buf, 12);
    EXPECT_EQ(record_print_text(&r, true, false), 6u);
    EXPECT_STREQ(buf, "<4>ab\n");
}

// A boot console shows the whole log; the preferred real console that
// replaces it does not show it again and unregisters it.
TEST_F(Printk, BootConsoleHandOver)
{
    unregister_console(&tc.con); // no real console may exist yet
    printk(KERN_INFO "early one\n");
    printk(KERN_INFO "early two\n");
    TestConsole boot("bootc", CONF_BOOT | CONF_REPLAY);
    add_preferred_console("bootc", 0, nullptr);
    register_console(&boot.con);
    ASSERT_TRUE(boot.con.flags & CONF_ENABLED);
    const size_t one = boot.out.find("early one");
    ASSERT_NE(one, std::string::npos);
    EXPECT_LT(one, boot.out.find("early two"));
    EXPECT_NE(boot.out.find("bootconsole [bootc0] enabled"), std::string::npos);

    TestConsole real("realc", CONF_REPLAY, true);
    add_preferred_console("realc", 0, nullptr); // the last named is preferred
    register_console(&real.con);
    EXPECT_TRUE(real.con.flags & CONF_PREFERRED);
    EXPECT_EQ(console_drivers, &real.con);
    EXPECT_EQ(real.out.find("early one"), std::string::npos);
    EXPECT_FALSE(boot.con.flags & CONF_ENABLED);
    EXPECT_NE(boot.out.find("bootconsole [bootc0] disabled"), std::string::npos);

    TestConsole late("latec", CONF_BOOT);
    register_console(&late.con);
    EXPECT_NE(last_record().find("Too late to register bootconsole latec0"), std::string::npos);
    EXPECT_EQ(unregister_console(&late.con), -ENODEV);
    unregister_console(&real.con);
}

TEST(ConsoleSetup, CommandLineEntries)
{
    // The table keeps pointers into the command line: it must outlive it.
    static char a[] = "ttyS0,115200n8";
    static char b[] = "tty0";
    static char c[] = "3";
    console_setup(a);
    console_setup(b);
    console_setup(c);
    TestConsole serial("ttyS", 0, true), vt("tty", 0, true), s3("ttyS", 0, true);
    serial.con.index = -1;
    vt.con.index = -1;
    register_console(&serial.con);
    register_console(&vt.con);
    EXPECT_TRUE(serial.con.flags & CONF_ENABLED);
    EXPECT_TRUE(vt.con.flags & CONF_ENABLED);
    EXPECT_EQ(serial.con.index, 0);
    EXPECT_EQ(vt.con.index, 0);
    EXPECT_FALSE(vt.con.flags & CONF_PREFERRED);
    s3.con.index = 3;
    register_console(&s3.con);
    EXPECT_TRUE(s3.con.flags & CONF_ENABLED); // "console=3" means ttyS3
    // The last one named is /dev/console: it heads the list.
    EXPECT_TRUE(s3.con.flags & CONF_PREFERRED);
    EXPECT_EQ(console_drivers, &s3.con);
    EXPECT_FALSE(serial.con.flags & CONF_PREFERRED);
    unregister_console(&s3.con);
    unregister_console(&vt.con);
    unregister_console(&serial.con);

    // The table holds eight entries.
    int e2big = 0;
    for (int i = 0; i < 8; i++)
        e2big += add_preferred_console("many", static_cast<short>(i), nullptr) == -E2BIG;
    EXPECT_GT(e2big, 0);
}

} // namespace
