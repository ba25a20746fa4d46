// String routines: bounded copies, the kernel-only helpers and the edge cases
// of the copy and fill paths.

#include <gtest/gtest.h>

#include <kovra/errno.h>
#include <kovra/string.h>

#include <cstring>
#include <sys/wait.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct BoundedCase {
    const char *src;
    size_t count;
    ssize_t ret;
    const char *stored;
};

TEST(Strscpy, Cases)
{
    for (const BoundedCase &c : std::initializer_list<BoundedCase>{
             {"abc", 4, 3, "abc"},
             {"abcd", 4, -E2BIG, "abc"},
             {"", 1, 0, ""},
             {"a", 1, -E2BIG, ""},
             {"0123456789abcdef", 17, 16, "0123456789abcdef"},
             {"0123456789abcdef", 16, -E2BIG, "0123456789abcde"},
             {"0123456", 8, 7, "0123456"},
             {"01234567", 8, -E2BIG, "0123456"},
             {"01234567", 9, 8, "01234567"},
         }) {
        // Aligned and unaligned buffers take different paths.
        for (size_t off : {0, 1, 3}) {
            alignas(8) char src[40], dst[40];
            std::memset(dst, '#', sizeof(dst));
            std::strcpy(src + off, c.src);
            EXPECT_EQ(strscpy(dst + off, src + off, c.count), c.ret) << c.src << " " << c.count;
            EXPECT_STREQ(dst + off, c.stored);
            for (size_t i = off + c.count; i < sizeof(dst); i++)
                ASSERT_EQ(dst[i], '#') << "wrote past count: " << c.src;
        }
    }
    char dst[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(strscpy(dst, "abc", 0), -E2BIG);
    EXPECT_EQ(dst[0], '#');
    EXPECT_EQ(strscpy(dst, "abc", size_t{1} << 31), -E2BIG); // an absurd count is refused
    EXPECT_EQ(dst[0], '#');
}

TEST(Strscpy, PadFillsTheRest)
{
    char dst[12];
    std::memset(dst, '#', sizeof(dst));
    EXPECT_EQ(strscpy_pad(dst, "abc", 10), 3);
    EXPECT_EQ(std::string(dst, 10), std::string("abc\0\0\0\0\0\0\0", 10));
    EXPECT_EQ(dst[10], '#');
    EXPECT_EQ(strscpy_pad(dst, "abcdefghijk", 10), -E2BIG);
    EXPECT_EQ(std::string(dst, 10), std::string("abcdefghi\0", 10));
    for (size_t count = 4; count <= 6; count++) {
        std::memset(dst, '#', sizeof(dst));
        EXPECT_EQ(strscpy_pad(dst + 1, "abc", count), 3);
        EXPECT_EQ(std::string(dst + 1, count + 1), "abc" + std::string(count - 3, '\0') + "#");
    }
}

TEST(Strlcpy, Cases)
{
    for (const BoundedCase &c : std::initializer_list<BoundedCase>{
             {"hello", 4, 5, "hel"},
             {"hello", 6, 5, "hello"},
             {"hello", 1, 5, ""},
             {"", 4, 0, ""},
         }) {
        char dst[16];
        std::memset(dst, '#', sizeof(dst));
        EXPECT_EQ(static_cast<ssize_t>(strlcpy(dst, c.src, c.count)), c.ret);
        EXPECT_STREQ(dst, c.stored);
        EXPECT_EQ(dst[c.count], '#');
    }
    char untouched = '#';
    EXPECT_EQ(strlcpy(&untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched, '#');
}

TEST(Strlcat, AppendsWhatFits)
{
    char dst[8] = "ab";
    EXPECT_EQ(strlcat(dst, "cd", sizeof(dst)), 4u);
    EXPECT_STREQ(dst, "abcd");
    EXPECT_EQ(strlcat(dst, "efghij", sizeof(dst)), 10u);
    EXPECT_STREQ(dst, "abcdefg");
    EXPECT_EQ(strlcat(dst, "x", sizeof(dst)), 8u);
    EXPECT_STREQ(dst, "abcdefg");
}

// A fatal bug report, not a sanitizer's complaint about reading past dst.
bool killed_by_signal(int status)
{
    return WIFSIGNALED(status);
}

TEST(StrlcatDeathTest, DestinationLongerThanCount)
{
    char dst[8] = "abcd";
    EXPECT_EXIT(strlcat(dst, "x", 4), killed_by_signal, "");
    char full[4] = {'a', 'b', 'c', 'd'}; // no terminator within count
    EXPECT_EXIT(strlcat(full, "x", sizeof(full)), killed_by_signal, "");
}

TEST(Strnchr, Cases)
{
    const char *s = "ab";
    EXPECT_EQ(strnchr(s, 5, 'b'), s + 1);
    EXPECT_EQ(strnchr(s, 1, 'b'), nullptr);
    EXPECT_EQ(strnchr(s, 5, '\0'), s + 2);
    EXPECT_EQ(strnchr(s, 2, '\0'), nullptr);
    EXPECT_EQ(strnchr(s, 5, 'z'), nullptr);

    EXPECT_EQ(strnchrnul(s, 5, 'b'), s + 1);
    EXPECT_EQ(strnchrnul(s, 5, 'z'), s + 2);
    EXPECT_EQ(strnchrnul(s, 1, 'z'), s + 1);
    EXPECT_EQ(strnchrnul(s, 0, 'a'), s);
}

TEST(Strnstr, Cases)
{
    const char *s = "hello world";
    EXPECT_EQ(strnstr(s, "world", 11), s + 6);
    EXPECT_EQ(strnstr(s, "world", 10), nullptr); // must lie wholly within len
    EXPECT_EQ(strnstr(s, "", 0), s);
    EXPECT_EQ(strnstr(s, "lo", 5), s + 3);
    // A length beyond the string does not search past its end.
    const char buf[8] = {'a', 'b', '\0', 'c', 'd', '\0', 0, 0};
    EXPECT_EQ(strnstr(buf, "cd", sizeof(buf)), nullptr);
}

TEST(Strim, Cases)
{
    struct TrimCase {
        const char *in;
        size_t skip;
        const char *out;
    };
    for (const TrimCase &c : std::initializer_list<TrimCase>{
             {"  ab c \n\t", 2, "ab c"},
             {"abc", 0, "abc"},
             {"   ", 0, ""},
             {"", 0, ""},
             {"\v\fx\r", 2, "x"},
             {"\xa0x\xa0", 1, "x"}, // no-break space is white space too
         }) {
        std::string buf(c.in);
        char *r = strim(buf.data());
        EXPECT_EQ(r, buf.data() + c.skip) << '"' << c.in << '"';
        EXPECT_STREQ(r, c.out);
    }
    char spaces[] = "    ";
    EXPECT_EQ(*strstrip(spaces), '\0');

    const char *s = " \t\nx ";
    EXPECT_EQ(skip_spaces(s), s + 3);
}

TEST(Strreplace, ReturnsTheEnd)
{
    char s[] = "a/b//c";
    EXPECT_EQ(strreplace(s, '/', '!'), s + 6);
    EXPECT_STREQ(s, "a!b!!c");
}

TEST(SysfsStreq, Cases)
{
    struct StreqCase {
        const char *a, *b;
        bool eq;
    };
    for (const StreqCase &c : std::initializer_list<StreqCase>{
             {"on", "on", true},
             {"on\n", "on", true},
             {"on", "on\n", true},
             {"on\n", "on\n", true},
             {"on\n\n", "on", false},
             {"on", "on\n\n", false},
             {"on", "o", false},
             {"o", "on", false},
             {"\n", "", true},
             {"", "", true},
             {"on\nx", "on", false},
         }) {
        EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << '"' << c.a << "\" \"" << c.b << '"';
    }
}

TEST(MatchString, Cases)
{
    const char *const modes[] = {"off", "on", nullptr, "auto"};
    EXPECT_EQ(match_string(modes, 4, "on"), 1);
    EXPECT_EQ(match_string(modes, 1, "on"), -EINVAL);
    EXPECT_EQ(match_string(modes, 4, "auto"), -EINVAL); // the NULL entry ends the array
    EXPECT_EQ(match_string(modes, 4, "on\n"), -EINVAL);
    EXPECT_EQ(__sysfs_match_string(modes, 4, "on\n"), 1);
    EXPECT_EQ(__sysfs_match_string(modes, 4, "of"), -EINVAL);
}

TEST(Strsep, SplitsInPlace)
{
    char buf[] = "a,b;;c";
    char *cursor = buf;
    std::vector<std::string> tokens;
    while (char *t = strsep(&cursor, ",;"))
        tokens.emplace_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(cursor, nullptr);
}

// The comparisons return the difference of the first differing bytes, taken
// as unsigned, whichever path (word or byte) finds them.
TEST(Compare, ReturnsTheByteDifference)
{
    alignas(8) char a[24] = "0123456789abcd\xff";
    alignas(8) char b[24] = "0123456789abcd\x01";
    EXPECT_EQ(kovra_libc::strcmp(a, b), 0xfe);
    EXPECT_EQ(kovra_libc::strcmp(b, a), -0xfe);
    EXPECT_EQ(kovra_libc::strncmp(a, b, 15), 0xfe);
    EXPECT_EQ(kovra_libc::strncmp(a, b, 14), 0);
    EXPECT_EQ(kovra_libc::memcmp(a, b, 16), 0xfe);
    EXPECT_EQ(kovra_libc::strcmp("ab", "abc"), -'c');
    EXPECT_EQ(kovra_libc::strncmp("a", "b", 0), 0);
}

TEST(Strcasecmp, Latin1FoldsLikeAscii)
{
    EXPECT_EQ(kovra_libc::strcasecmp("\xc0\xc9\xde", "\xe0\xe9\xfe"), 0);
    EXPECT_NE(kovra_libc::strcasecmp("\xd7", "\xf7"), 0); // multiplication and division signs
    EXPECT_NE(kovra_libc::strcasecmp("\xdf", "\xff"), 0);
    EXPECT_EQ(kovra_libc::strcasecmp("ABC", "abd"), 'c' - 'd');
    EXPECT_EQ(kovra_libc::strcasecmp("ab", "ABC"), -'c');
    EXPECT_EQ(kovra_libc::strcasecmp("\xc0", "a"), 0xe0 - 'a'); // difference of lower-cased bytes
    EXPECT_EQ(kovra_libc::strncasecmp("abX", "ABy", 2), 0);
    EXPECT_EQ(kovra_libc::strncasecmp("abX", "ABy", 3), 'x' - 'y');
    EXPECT_EQ(kovra_libc::strncasecmp("a", "b", 0), 0);
}

TEST(MemchrInv, FindsTheFirstOddByte)
{
    alignas(8) unsigned char buf[96];
    for (size_t len : {0, 1, 15, 16, 17, 40, 95}) {
        for (size_t off = 0; off < 8 && off + len <= sizeof(buf); off++) {
            std::memset(buf, 0xaa, sizeof(buf));
            EXPECT_EQ(memchr_inv(buf + off, 0xaa, len), nullptr);
            for (size_t at = 0; at < len; at++) {
                buf[off + at] = 0xab;
                EXPECT_EQ(memchr_inv(buf + off, 0xaa, len), buf + off + at)
                    << "len " << len << " off " << off << " at " << at;
                buf[off + at] = 0xaa;
            }
        }
    }
    EXPECT_EQ(memchr_inv(buf, 0x1aa, 8), nullptr); // the value is taken as a byte
}

TEST(Memscan, ReturnsEndWhenAbsent)
{
    unsigned char buf[] = {1, 2, 3, 2};
    EXPECT_EQ(memscan(buf, 2, sizeof(buf)), buf + 1);
    EXPECT_EQ(memscan(buf, 9, sizeof(buf)), buf + 4);
    EXPECT_EQ(memscan(buf, 0x102, sizeof(buf)), buf + 1);
}

TEST(MemcpyAndPad, Cases)
{
    char dst[8];
    memcpy_and_pad(dst, sizeof(dst), "abc", 3, '.');
    EXPECT_EQ(std::string(dst, 8), "abc.....");
    memcpy_and_pad(dst, 2, "xyz", 3, '.');
    EXPECT_EQ(std::string(dst, 8), "xyc.....");
}

TEST(MemsetWide, StoresValues)
{
    u16 h[5] = {};
    u32 w[5] = {};
    u64 q[5] = {};
    EXPECT_EQ(memset16(h + 1, 0xbeef, 3), h + 1);
    EXPECT_EQ(memset32(w + 1, 0xdeadbeef, 3), w + 1);
    EXPECT_EQ(memset64(q + 1, 0x0123456789abcdefULL, 3), q + 1);
    for (int i = 0; i < 5; i++) {
        const bool in = i >= 1 && i <= 3;
        EXPECT_EQ(h[i], in ? 0xbeef : 0);
        EXPECT_EQ(w[i], in ? 0xdeadbeefu : 0u);
        EXPECT_EQ(q[i], in ? 0x0123456789abcdefULL : 0u);
    }
}

// The backward path (n > 128) and the all-loads-first path (n <= 128) with a
// destination one byte above the source.
TEST(Memmove, OneByteUp)
{
    for (size_t n : {100, 200}) {
        std::vector<unsigned char> buf(n + 1), want(n + 1);
        for (size_t i = 0; i <= n; i++)
            buf[i] = static_cast<unsigned char>(i * 7 + 1);
        want = buf;
        std::memmove(want.data() + 1, want.data(), n);
        EXPECT_EQ(kovra_libc::memmove(buf.data() + 1, buf.data(), n), buf.data() + 1);
        EXPECT_EQ(buf, want) << n;
    }
}

TEST(Memset, ZeroesExactly200BytesAtAnOddBoundary)
{
    alignas(64) unsigned char buf[320];
    std::memset(buf, 0x5a, sizeof(buf));
    kovra_libc::memset(buf + 72, 0, 200);
    for (size_t i = 0; i < sizeof(buf); i++)
        ASSERT_EQ(buf[i], i >= 72 && i < 272 ? 0 : 0x5a) << i;
}

} // namespace
