// Binary printf capture and render, and scanning.

#include "fmt_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

// Unchecked on purpose: some cases are formats the host checker rejects.
static int kscan(const char *text, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = kovra_libc::vsscanf(text, fmt, ap);
    va_end(ap);
    return n;
}

namespace {

TEST(Bprintf, CaptureLayout)
{
    u32 words[8] = {};
    EXPECT_EQ(bprintf(words, 8, "%d %lld %s", 1, 2LL, "abc"), 4);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(memcmp(&words[3], "abc", 4), 0);

    // Bytes and halves pack without padding up to their own alignment.
    u32 packed[4] = {};
    EXPECT_EQ(bprintf(packed, 4, "%c%hd%hhu%d", 'x', static_cast<short>(-2), 7, 9), 3);
    const u8 *b = reinterpret_cast<const u8 *>(packed);
    EXPECT_EQ(b[0], 'x');
    EXPECT_EQ(b[2] | b[3] << 8, 0xfffe);
    EXPECT_EQ(b[4], 7);
    EXPECT_EQ(packed[2], 9u);

    u32 nul[4] = {};
    EXPECT_EQ(bprintf(nul, 4, "%s", static_cast<char *>(nullptr)), 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(nul), "(null)");
}

int vbin_printf_wrapper(u32 *w, size_t size, const char *fmt, ...);

// Renders what was captured and compares it with a direct formatting.
template <typename... Args>
void round_trip(const char *fmt, Args... args)
{
    std::vector<u32> words(256);
    const int n = bprintf(words.data(), words.size(), fmt, args...);
    ASSERT_LE(n, 256) << fmt;
    char out[512];
    const int len = bstr_printf(out, sizeof(out), fmt, words.data());
    const std::string direct = kfmt(fmt, args...);
    EXPECT_EQ(std::string(out), direct) << fmt;
    EXPECT_EQ(len, static_cast<int>(direct.size())) << fmt;

    // A short capture buffer reports the full need and stores nothing past it.
    std::vector<u32> small(n > 0 ? n - 1 : 0, 0xdeadbeef);
    small.push_back(0xabababab);
    EXPECT_EQ(vbin_printf_wrapper(small.data(), small.size() - 1, fmt, args...), n) << fmt;
    EXPECT_EQ(small.back(), 0xababababu) << fmt;
}

int vbin_printf_wrapper(u32 *w, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vbin_printf(w, size, fmt, ap);
    va_end(ap);
    return n;
}

TEST(Bprintf, RenderMatchesDirectFormatting)
{
    const u8 ip[4] = {192, 0, 2, 1};
    const unsigned long map[1] = {0xf0f};
    round_trip("%d %lld %s", 1, 2LL, "abc");
    round_trip("[%5c|%-3hhd|%hu|%#lx|%zu|%td]", 'q', -3, 65535, 255UL, static_cast<size_t>(9),
               static_cast<ptrdiff_t>(-4));
    round_trip("%*d|%-*.*s|", 6, 42, 8, 2, "xyz");
    round_trip("%pS %pI4 after", reinterpret_cast<void *>(0x1234), ip);
    round_trip("%*pbl and %*pb", 12, map, 12, map);
    round_trip("%px %pe %s", reinterpret_cast<void *>(0x10), reinterpret_cast<void *>(-2L),
               static_cast<char *>(nullptr));
    round_trip("%%|%lu%qd", 5UL, 6);
}

TEST(Bprintf, RenderIntoFullBufferKeepsSlots)
{
    const u8 ip[4] = {10, 0, 0, 1};
    u32 words[32];
    const char *fmt = "%pI4 %s %d";
    ASSERT_LE(bprintf(words, 32, fmt, ip, "name", 77), 32);
    char out[4];
    EXPECT_EQ(bstr_printf(out, sizeof(out), fmt, words), 16);
    EXPECT_STREQ(out, "10.");
    char big[32];
    EXPECT_EQ(bstr_printf(big, 0, fmt, words), 16);
    EXPECT_EQ(bstr_printf(big, sizeof(big), fmt, words), 16);
    EXPECT_STREQ(big, "10.0.0.1 name 77");
}

struct ScanCase {
    const char *text;
    const char *fmt;
    int ret;
    long long a, b;
};

TEST(Sscanf, Integers)
{
    for (const ScanCase &c : std::initializer_list<ScanCase>{
             {"12 34", "%lld %lld", 2, 12, 34},
             {"  -7,0x1f", "%lld,%lli", 2, -7, 31},
             {"017 -010", "%lli %lli", 2, 15, -8},
             {"12345", "%2lld%3lld", 2, 12, 345},
             {"-5", "%1lld", 0, 0, 0},
             {"-5", "%2lld", 1, -5, 0},
             {"ff FF", "%llx %llX", 2, 255, 255},
             {"777", "%llo", 1, 511, 0},
             {"x", "%lld", 0, 0, 0},
             {"", "%lld", 0, 0, 0},
             {"5 a", "%lld %lld", 1, 5, 0},
             {"a=1", "a=%lld", 1, 1, 0},
             {"b=1", "a=%lld", 0, 0, 0},
             {"-0x10", "%lli", 1, -16, 0},
             {"18446744073709551617", "%llu", 1, 1, 0}}) {
        long long a = 0, b = 0;
        EXPECT_EQ(kscan(c.text, c.fmt, &a, &b), c.ret) << c.text << " / " << c.fmt;
        if (c.ret >= 1) EXPECT_EQ(a, c.a) << c.text;
        if (c.ret >= 2) EXPECT_EQ(b, c.b) << c.text;
    }
}

TEST(Sscanf, Qualifiers)
{
    signed char hh;
    unsigned short h;
    int i;
    unsigned int u;
    long l;
    size_t z;
    EXPECT_EQ(kscan("300 70000 99999999999 4294967295 -9 12", "%hhd %hu %d %u %ld %zu", &hh, &h, &i, &u, &l, &z), 6);
    EXPECT_EQ(hh, static_cast<signed char>(300));
    EXPECT_EQ(h, static_cast<unsigned short>(70000));
    EXPECT_EQ(i, static_cast<int>(99999999999LL));
    EXPECT_EQ(u, UINT_MAX);
    EXPECT_EQ(l, -9);
    EXPECT_EQ(z, 12u);
}

TEST(Sscanf, StringsSetsAndCharacters)
{
    char a[8], b[8], c[8];
    EXPECT_EQ(kscan("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", a, b, c), 3);
    EXPECT_STREQ(a, "00");
    EXPECT_STREQ(b, "0a");
    EXPECT_STREQ(c, "95");

    int d = 0;
    char s[16];
    EXPECT_EQ(kscan("12abc", "%d%s", &d, s), 2);
    EXPECT_EQ(d, 12);
    EXPECT_STREQ(s, "abc");
    unsigned int x = 0;
    EXPECT_EQ(kscan("12abc", "%x", &x), 1);
    EXPECT_EQ(x, 0x12abcu);

    char c1 = 0, c2 = 0;
    int n = -1;
    EXPECT_EQ(kscan("a b", "%c%n%c", &c1, &n, &c2), 2);
    EXPECT_EQ(c1, 'a');
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c2, ' ');

    memset(s, 'X', sizeof(s));
    EXPECT_EQ(kscan("abcdef", "%3c", s), 1);
    EXPECT_EQ(std::string(s, 4), "abcX");
    EXPECT_EQ(kscan("ab", "%5c", s), 1);
    EXPECT_EQ(std::string(s, 3), "abc");

    EXPECT_EQ(kscan("  word rest", "%3s", s), 1);
    EXPECT_STREQ(s, "wor");
    // "-" is a member like any other, not a range.
    EXPECT_EQ(kscan("a-cb", "%7[a-c]", s), 1);
    EXPECT_STREQ(s, "a-c");
    // Sets need a width, a closing bracket and at least one member.
    EXPECT_EQ(kscan("abc", "%[abc]", s), 0);
    EXPECT_EQ(kscan("abc", "%3[abc", s), 0);
    EXPECT_EQ(kscan("abc", "%3[]", s), 0);
    EXPECT_EQ(kscan("xyz", "%3[abc]", s), 0);
    EXPECT_EQ(kscan("abc", "%0s", s), 0);
}

TEST(Sscanf, SkipsAndPercent)
{
    int a = 0, b = 0;
    EXPECT_EQ(kscan("1 2 3", "%*d %d %d", &a, &b), 2);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(kscan("50%", "%d%%", &a), 1);
    EXPECT_EQ(kscan("50x", "%d%%%d", &a, &b), 1);
    char s[8];
    EXPECT_EQ(kscan("ab cd", "%*[a-z] %2s", s), 0);
    EXPECT_EQ(kscan("", "%*d"), 0);
    EXPECT_EQ(kscan("7", "%d%f", &a), 1);
}

} // namespace
