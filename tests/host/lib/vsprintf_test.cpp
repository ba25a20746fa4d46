// The formatting engine: buffer discipline, flags, widths, qualifiers, strings.

#include "fmt_util.h"
#include "kernel_env.h"

#include <kovra/errno.h>
#include <kovra/slab.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

// Unchecked on purpose: some cases truncate or misuse sizes deliberately.
static int ksn(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = kovra_libc::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

static int kscn(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = kovra_libc::vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

namespace {

TEST(Vsprintf, TruncationStoresWhatFitsAndReportsFullLength)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(ksn(buf, 4, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(buf[4], 'X');
    EXPECT_EQ(kscn(buf, 4, "%s", "hello"), 3);
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(ksn(buf, 0, "%s", "hello"), 5);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(kscn(buf, 0, "%s", "hello"), 0);
    EXPECT_EQ(kscn(buf, 8, "%s", "hello"), 5);
    EXPECT_EQ(ksn(nullptr, 0, "%d-%s", 123, "abc"), 7);
}

TEST(Vsprintf, TruncationInsideEveryEmitter)
{
    // Every prefix length of each result must be a prefix of the full text.
    struct Case { const char *fmt; long long v; const char *s; };
    for (const Case &c : std::initializer_list<Case>{
             {"%08lld|%s", -12345, "abc"}, {"%-9s|%lld", 42, "abc"}, {"%9s|%#llx", 255, "abc"},
             {"%5c%lld", 7, nullptr}}) {
        char full[64];
        int n;
        if (c.s)
            n = ksn(full, sizeof(full), c.fmt, c.v, c.s);
        else
            n = ksn(full, sizeof(full), c.fmt, 'z', c.v);
        for (int size = 1; size <= n + 1; size++) {
            char part[64];
            memset(part, 'X', sizeof(part));
            const int m = c.s ? ksn(part, size, c.fmt, c.v, c.s) : ksn(part, size, c.fmt, 'z', c.v);
            EXPECT_EQ(m, n) << c.fmt;
            EXPECT_EQ(std::string(part), std::string(full, size - 1)) << c.fmt << " size " << size;
            EXPECT_EQ(part[size], 'X') << c.fmt << " wrote past size " << size;
        }
    }
}

struct IntCase {
    const char *fmt;
    long long value;
    const char *want;
};

TEST(Vsprintf, IntegerFlagsWidthsAndPrecisions)
{
    for (const IntCase &c : std::initializer_list<IntCase>{
             {"%5d", 42, "   42"}, {"%-5d|", 42, "42   |"}, {"%05d", -42, "-0042"},
             {"%+d", 5, "+5"}, {"% d", 5, " 5"}, {"%.0d", 0, "0"}, {"%.3d", 7, "007"},
             {"%2d", 100, "100"}, {"%#x", 255, "0xff"}, {"%#X", 255, "0XFF"}, {"%#o", 8, "010"},
             {"%#o", 0, "0"}, {"%#x", 0, "0x0"}, {"%#06x", 255, "0x00ff"}, {"%hhd", 255, "-1"},
             {"%hu", 65537, "1"}, {"%hhu", 257, "1"}, {"%hd", 32768, "-32768"},
             {"%-+6d|", 3, "+3    |"}, {"%-06d|", 3, "3     |"}, {"%+ d", 3, "+3"},
             {"%x", -1, "ffffffff"}, {"%o", 8, "10"}, {"%X", 0xabc, "ABC"}, {"%i", -7, "-7"},
             {"%u", -1, "4294967295"}, {"%8.3d", -5, "    -005"}, {"%-8.3x|", 10, "00a     |"}}) {
        EXPECT_EQ(kfmt(c.fmt, static_cast<int>(c.value)), c.want) << c.fmt;
    }
}

TEST(Vsprintf, LongQualifiers)
{
    EXPECT_EQ(kfmt("%llu", ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(kfmt("%lld", LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(kfmt("%Lx", 0x123456789abcdefULL), "123456789abcdef");
    EXPECT_EQ(kfmt("%ld %lu", -1L, ULONG_MAX), "-1 18446744073709551615");
    EXPECT_EQ(kfmt("%zu %zd", static_cast<size_t>(-1), static_cast<ssize_t>(-2)),
              "18446744073709551615 -2");
    EXPECT_EQ(kfmt("%td", static_cast<ptrdiff_t>(-3)), "-3");
    // Every group boundary of the decimal converter.
    for (unsigned long long v : {9ULL, 10ULL, 99ULL, 100ULL, 99999999ULL, 100000000ULL,
                                 9999999999999999ULL, 10000000000000000ULL, 100000001000000001ULL}) {
        EXPECT_EQ(kfmt("%llu", v), std::to_string(v));
    }
}

TEST(Vsprintf, StarWidthAndPrecision)
{
    EXPECT_EQ(kfmt("%*d|", -4, 7), "7   |");
    EXPECT_EQ(kfmt("%*d|", 4, 7), "   7|");
    EXPECT_EQ(kfmt("[%.*s]", -1, "abc"), "[]");
    EXPECT_EQ(kfmt("[%.*s]", 2, "abc"), "[ab]");
    EXPECT_EQ(kfmt("[%*.*d]", 6, 3, 5), "[   005]");
    // Out of range widths and precisions are clamped, with one warning each.
    kovra_take_log();
    EXPECT_EQ(kfmt_len("%*d", 1 << 24, 1), (1 << 23) - 1);
    EXPECT_EQ(kfmt_len("%*d", 1 << 24, 1), (1 << 23) - 1);
    EXPECT_EQ(kfmt_len("%.*d", 1 << 20, 1), 32767);
    EXPECT_EQ(kfmt("[%.*d]", -100000, 1), "[1]");
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("field width 16777216 too large"), std::string::npos) << log;
    EXPECT_NE(log.find("precision 1048576 too large"), std::string::npos) << log;
    EXPECT_EQ(log.find("field width", log.find("field width") + 1), std::string::npos) << log;
}

TEST(Vsprintf, Characters)
{
    EXPECT_EQ(kfmt("[%03c]", 'a'), "[  a]");
    EXPECT_EQ(kfmt("[%-3c]", 'a'), "[a  ]");
    EXPECT_EQ(kfmt("[%c]", 0x141), "[A]");
    char buf[4];
    EXPECT_EQ(ksn(buf, sizeof(buf), "%c%c%c", 0, 'b', 'c'), 3);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'b');
}

TEST(Vsprintf, Strings)
{
    EXPECT_EQ(kfmt("%s", static_cast<char *>(nullptr)), "(null)");
    EXPECT_EQ(kfmt("%s", reinterpret_cast<char *>(100)), "(efault)");
    EXPECT_EQ(kfmt("%s", reinterpret_cast<char *>(-EINVAL)), "(efault)");
    EXPECT_EQ(kfmt("%.3s", static_cast<char *>(nullptr)), "(nu");
    EXPECT_EQ(kfmt("[%8s]", static_cast<char *>(nullptr)), "[  (null)]");
    EXPECT_EQ(kfmt("[%6s]", "ab"), "[    ab]");
    EXPECT_EQ(kfmt("[%-6s]", "ab"), "[ab    ]");
    EXPECT_EQ(kfmt("[%.1s]", "ab"), "[a]");
    // Right-justified text cut by the buffer: only what fits, spaces first.
    char buf[5];
    EXPECT_EQ(ksn(buf, sizeof(buf), "%6s", "abc"), 6);
    EXPECT_STREQ(buf, "   a");
}

TEST(Vsprintf, UnsupportedConversionStopsWithoutFetching)
{
    kovra_take_log();
    EXPECT_EQ(kfmt("abc%qd%s", "never fetched"), "abc");
    EXPECT_EQ(kfmt("x%n%d", 5), "x");
    EXPECT_EQ(kfmt("x%f", 1.0), "x");
    EXPECT_EQ(kfmt("tail%"), "tail");
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("Please remove unsupported %q in format string"), std::string::npos) << log;
    EXPECT_EQ(log.find("%n"), std::string::npos) << "warned twice: " << log;
    EXPECT_EQ(kfmt("%%|%5%|"), "%|%|");
    EXPECT_EQ(kfmt("%jd|%Zd", 1, 2), "");
}

TEST(Vsprintf, PrecisionDotWithoutDigits)
{
    // "." alone leaves the precision absent rather than zero.
    EXPECT_EQ(kfmt("%.d", 0), "0");
    EXPECT_EQ(kfmt("[%.s]", "ab"), "[ab]");
}

TEST(Vsprintf, HugeSizeIsRefused)
{
    char buf[4] = "abc";
    kovra_take_log();
    EXPECT_EQ(ksn(buf, static_cast<size_t>(INT_MAX) + 1, "%d", 5), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(kovra_libc::sprintf(buf, "%d", 12), 2);
    EXPECT_STREQ(buf, "12");
}

TEST(Vsprintf, PointerSuffixIsSwallowed)
{
    // Every alphanumeric character after %p belongs to the extension.
    EXPECT_EQ(kfmt("%pSx|", reinterpret_cast<void *>(0x1234)), "0x1234|");
    EXPECT_EQ(kfmt("%pxyz9.", reinterpret_cast<void *>(0x10)), "0000000000000010.");
}

TEST(NumToStr, Cases)
{
    char buf[16];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(num_to_str(buf, 3, 12345, 0), 0);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(num_to_str(buf, 8, 42, 5), 5);
    EXPECT_EQ(std::string(buf, 6), "   42X");
    EXPECT_EQ(num_to_str(buf, 4, 1, 5), 0);
    EXPECT_EQ(num_to_str(buf, 4, 1, UINT_MAX), 0);
    EXPECT_EQ(num_to_str(buf, 16, 0, 0), 1);
    EXPECT_EQ(buf[0], '0');
    EXPECT_EQ(num_to_str(buf, 10, 1234567890, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "1234567890");
}

TEST(Kasprintf, AllocatesExactly)
{
    char *s = kasprintf(GFP_KERNEL, "%s-%d", "node", 17);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "node-17");
    EXPECT_EQ(ksize(s), 8u);
    kfree(s);

    kovra_fail_allocation_after(0);
    EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
    kovra_allocations_succeed();
}

const char *call_kvasprintf_const(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *s = kvasprintf_const(GFP_KERNEL, fmt, ap);
    va_end(ap);
    return s;
}

TEST(Kasprintf, ConstForms)
{
    for (const char *s : {call_kvasprintf_const("plain"), call_kvasprintf_const("%s", "only"),
                          call_kvasprintf_const("%s%d", "n", 3)}) {
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(!strcmp(s, "plain") || !strcmp(s, "only") || !strcmp(s, "n3")) << s;
        kfree_const(s);
    }
}

} // namespace
