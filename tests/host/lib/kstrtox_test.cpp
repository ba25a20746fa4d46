// Number parsing: the strict and lenient parsers against hand-picked edge
// cases, and against the host C library where the two must agree.

#include <gtest/gtest.h>

#include <kovra/errno.h>
#include <kovra/kstrtox.h>
#include <kovra/string.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>

namespace {

struct ParseCase {
    const char *text;
    unsigned int base;
    int err;
    unsigned long long value;
};

TEST(Kstrtoull, Cases)
{
    for (const ParseCase &c : std::initializer_list<ParseCase>{
             {"0", 10, 0, 0},
             {"+7", 10, 0, 7},
             {"42\n", 10, 0, 42},
             {"42\n\n", 10, -EINVAL, 0},
             {" 42", 10, -EINVAL, 0},
             {"42 ", 10, -EINVAL, 0},
             {"", 10, -EINVAL, 0},
             {"\n", 10, -EINVAL, 0},
             {"+", 10, -EINVAL, 0},
             {"++1", 10, -EINVAL, 0},
             {"-1", 10, -EINVAL, 0},
             {"0x1f", 0, 0, 31},
             {"0X1F", 0, 0, 31},
             {"0x1f", 16, 0, 31},
             {"1f", 16, 0, 31},
             {"0x", 16, -EINVAL, 0},   // the prefix is skipped whatever follows
             {"0x0x1", 0, -EINVAL, 0}, // and only once
             {"0x", 0, -EINVAL, 0},    // octal 0, then an x
             {"0xg", 0, -EINVAL, 0},
             {"010", 0, 0, 8},
             {"08", 0, -EINVAL, 0},
             {"0", 0, 0, 0},
             {"0x1f", 10, -EINVAL, 0},
             {"777", 8, 0, 0777},
             {"101", 2, 0, 5},
             {"18446744073709551615", 10, 0, ~0ULL},
             {"18446744073709551616", 10, -ERANGE, 0},
             {"99999999999999999999x", 10, -ERANGE, 0}, // range is reported first
             {"0xffffffffffffffff", 0, 0, ~0ULL},
             {"0x10000000000000000", 0, -ERANGE, 0},
             {"1777777777777777777777", 8, 0, ~0ULL},
             {"2000000000000000000000", 8, -ERANGE, 0},
             {"00000000000000000000000000000042", 10, 0, 42}, // leading zeros never overflow
             // Larger bases still take digits up to f only; 4·36^12 overflows
             // from a value below 2^60, where base 16 never could.
             {"4000000000000", 36, -ERANGE, 0},
             {"3000000000000", 36, 0, 3 * 4738381338321616896ULL},
         }) {
        unsigned long long v = 0xdeadbeef;
        EXPECT_EQ(kstrtoull(c.text, c.base, &v), c.err) << '"' << c.text << "\" base " << c.base;
        if (c.err == 0 && c.value)
            EXPECT_EQ(v, c.value) << c.text;
        if (c.err)
            EXPECT_EQ(v, 0xdeadbeefULL) << "destination changed on error: " << c.text;
    }
}

struct SignedCase {
    const char *text;
    unsigned int base;
    int err;
    long long value;
};

TEST(Kstrtoll, Cases)
{
    for (const SignedCase &c : std::initializer_list<SignedCase>{
             {"-9223372036854775808", 10, 0, INT64_MIN},
             {"-9223372036854775809", 10, -ERANGE, 0},
             {"9223372036854775807", 10, 0, INT64_MAX},
             {"9223372036854775808", 10, -ERANGE, 0},
             {"-18446744073709551615", 10, -ERANGE, 0},
             {"-18446744073709551616", 10, -ERANGE, 0},
             {"-0", 10, 0, 0},
             {"-5\n", 10, 0, -5},
             {"+5", 10, 0, 5},
             {"-+5", 10, -EINVAL, 0},
             {"+-5", 10, -EINVAL, 0},
             {"--5", 10, -EINVAL, 0},
             {"-", 10, -EINVAL, 0},
             {"-0x10", 0, 0, -16},
             {"-010", 0, 0, -8},
         }) {
        long long v = 12345;
        EXPECT_EQ(kstrtoll(c.text, c.base, &v), c.err) << c.text;
        EXPECT_EQ(v, c.err ? 12345 : c.value) << c.text;
    }
}

// The narrow types parse at 64 bits, then check the range of the type.
TEST(Kstrto, NarrowTypes)
{
    unsigned int ui;
    EXPECT_EQ(kstrtouint("42\n", 10, &ui), 0);
    EXPECT_EQ(ui, 42u);
    EXPECT_EQ(kstrtouint("4294967295", 10, &ui), 0);
    EXPECT_EQ(ui, 4294967295u);
    EXPECT_EQ(kstrtouint("4294967296", 10, &ui), -ERANGE);
    EXPECT_EQ(kstrtouint("+7", 10, &ui), 0);
    EXPECT_EQ(ui, 7u);
    EXPECT_EQ(kstrtouint("-1", 10, &ui), -EINVAL);

    int i;
    EXPECT_EQ(kstrtoint("0x1f", 0, &i), 0);
    EXPECT_EQ(i, 31);
    EXPECT_EQ(kstrtoint("010", 0, &i), 0);
    EXPECT_EQ(i, 8);
    EXPECT_EQ(kstrtoint("0x", 0, &i), -EINVAL);
    EXPECT_EQ(kstrtoint("08", 0, &i), -EINVAL);
    EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(kstrtoint("-2147483649", 10, &i), -ERANGE);
    EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);

    u16 u16v;
    EXPECT_EQ(kstrtou16("65535", 10, &u16v), 0);
    EXPECT_EQ(u16v, 65535);
    EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
    s16 s16v;
    EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
    EXPECT_EQ(s16v, -32768);
    EXPECT_EQ(kstrtos16("32768", 10, &s16v), -ERANGE);

    u8 u8v = 9;
    EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
    EXPECT_EQ(u8v, 9);
    EXPECT_EQ(kstrtou8("0xff", 0, &u8v), 0);
    EXPECT_EQ(u8v, 255);
    s8 s8v;
    EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
    EXPECT_EQ(s8v, -128);
    EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
    EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);

    long l;
    EXPECT_EQ(kstrtol("-9223372036854775808", 10, &l), 0);
    EXPECT_EQ(l, INT64_MIN);
    unsigned long ul;
    EXPECT_EQ(kstrtoul("18446744073709551615", 10, &ul), 0);
    EXPECT_EQ(ul, ~0UL);
}

TEST(Kstrtobool, Cases)
{
    struct BoolCase {
        const char *text;
        int err;
        bool value;
    };
    for (const BoolCase &c : std::initializer_list<BoolCase>{
             {"1", 0, true},        {"y", 0, true},       {"Y", 0, true},   {"t", 0, true},
             {"T", 0, true},        {"yes please", 0, true},                {"0", 0, false},
             {"n", 0, false},       {"N", 0, false},      {"f", 0, false},  {"F", 0, false},
             {"no", 0, false},      {"on", 0, true},      {"ON", 0, true},  {"oN\n", 0, true},
             {"off", 0, false},     {"OF", 0, false},     {"oops", -EINVAL, false},
             {"o", -EINVAL, false}, {"", -EINVAL, false}, {"2", -EINVAL, false},
             {" 1", -EINVAL, false},
         }) {
        bool v = !c.value;
        EXPECT_EQ(kstrtobool(c.text, &v), c.err) << '"' << c.text << '"';
        EXPECT_EQ(v, c.err ? !c.value : c.value) << '"' << c.text << '"';
    }
    bool v = true;
    EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

TEST(SimpleStrto, Cases)
{
    struct LenientCase {
        const char *text;
        unsigned int base;
        unsigned long long value;
        size_t consumed;
    };
    for (const LenientCase &c : std::initializer_list<LenientCase>{
             {"12abc", 10, 12, 2},
             {"12abc", 16, 0x12abc, 5},
             {"0x12abc", 0, 0x12abc, 7},
             {"0x", 0, 0, 1},     // octal zero, the x left over
             {"0x", 16, 0, 2},    // prefix consumed, no digits
             {"0xz", 16, 0, 2},
             {"0777", 0, 0777, 4},
             {"089", 0, 0, 1},
             {"abc", 10, 0, 0},
             {"", 10, 0, 0},
             {" 5", 10, 0, 0},    // no white space skipping
             {"+5", 10, 0, 0},    // and no plus sign
             {"18446744073709551617", 10, 1, 20}, // wraps silently
         }) {
        char *end = nullptr;
        EXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
        EXPECT_EQ(simple_strtoul(c.text, nullptr, c.base), c.value) << c.text;
    }

    char *end;
    EXPECT_EQ(simple_strtol("-12x", &end, 10), -12);
    EXPECT_EQ(*end, 'x');
    EXPECT_EQ(simple_strtoll("-0x10", &end, 0), -16);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(simple_strtol("-9223372036854775808", nullptr, 10), INT64_MIN);
    EXPECT_EQ(simple_strtoll("-18446744073709551615", nullptr, 10), 1);
    EXPECT_EQ(simple_strtol("--1", &end, 10), 0);
}

TEST(SimpleStrto, FieldLimit)
{
    struct FieldCase {
        const char *text;
        unsigned int base;
        size_t max;
        unsigned long long value;
        size_t consumed;
    };
    for (const FieldCase &c : std::initializer_list<FieldCase>{
             {"12345", 10, 3, 123, 3},
             {"12345", 10, 0, 0, 0},
             {"0x1f", 0, 2, 0, 2},  // field holds only the prefix: consumed unconverted
             {"0x1f", 0, 3, 1, 3},
             {"0x1f", 16, 1, 0, 1}, // shorter than the prefix
             {"0x1f", 16, 4, 0x1f, 4},
             {"017", 0, 2, 1, 2},   // octal: the 0 is a digit, not a prefix
         }) {
        char *end = nullptr;
        EXPECT_EQ(simple_strntoull(c.text, &end, c.base, c.max), c.value)
            << c.text << " max " << c.max;
        EXPECT_EQ(end, c.text + c.consumed) << c.text << " max " << c.max;
    }
}

TEST(ParseInteger, OverflowFlagAndLowBits)
{
    unsigned long long v;
    EXPECT_EQ(_parse_integer("18446744073709551616", 10, &v), 20u | PARSE_OVERFLOW);
    EXPECT_EQ(v, 0u); // 2^64 mod 2^64
    EXPECT_EQ(_parse_integer("123456789012345678901234567890", 10, &v), 30u | PARSE_OVERFLOW);
    EXPECT_EQ(v, 0xc373e0ee4e3f0ad2ULL); // low 64 bits of the exact value
    EXPECT_EQ(_parse_integer("fFx", 16, &v), 2u);
    EXPECT_EQ(v, 255u);

    unsigned int base = 0;
    const char *s = "0X1";
    EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s + 2);
    EXPECT_EQ(base, 16u);
    base = 0;
    s = "0Xg";
    EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s);
    EXPECT_EQ(base, 8u);
    base = 16;
    EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s + 2);
}

TEST(Hex, Conversions)
{
    for (int c = 0; c < 256; c++) {
        int expect = -1;
        if (c >= '0' && c <= '9')
            expect = c - '0';
        else if (c >= 'a' && c <= 'f')
            expect = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expect = c - 'A' + 10;
        EXPECT_EQ(hex_to_bin(static_cast<unsigned char>(c)), expect) << c;
    }

    u8 out[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(hex2bin(out, "01aBfF", 3), 0);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xab);
    EXPECT_EQ(out[2], 0xff);
    EXPECT_EQ(out[3], 0xee);

    u8 partial[3] = {0, 0, 0};
    EXPECT_EQ(hex2bin(partial, "12g4", 2), -EINVAL);
    EXPECT_EQ(partial[0], 0x12); // earlier bytes stay written
    EXPECT_EQ(partial[1], 0);
    // An odd-length string ends at its NUL, which stops the conversion.
    EXPECT_EQ(hex2bin(partial, "1", 1), -EINVAL);

    char text[9] = "xxxxxxxx";
    const u8 bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    EXPECT_EQ(bin2hex(text, bytes, 3), text + 6);
    EXPECT_EQ(std::string(text), "009fa0xx");
}

// Where kstrtoull's rules coincide with C's strtoull (no leading white space,
// no minus sign, digits no larger than f), the host library is the model: full
// consumption but for one final newline, and a range error first of all.
int model_kstrtoull(const std::string &s, unsigned int base, unsigned long long *res)
{
    if (!s.empty() && (s[0] == '-' || std::isspace(static_cast<unsigned char>(s[0]))))
        return -EINVAL;
    errno = 0;
    char *end;
    const unsigned long long v = std::strtoull(s.c_str(), &end, static_cast<int>(base));
    const char *begin = s.c_str();
    if (end == begin)
        return -EINVAL;
    if (errno == ERANGE)
        return -ERANGE;
    if (*end == '\n')
        end++;
    if (*end)
        return -EINVAL;
    *res = v;
    return 0;
}

TEST(Kstrtoull, AgreesWithHostStrtoull)
{
    std::mt19937_64 rng(1);
    static const char alphabet[] = "0123456789abcdefABCDEFxX+\ng-";
    for (int iter = 0; iter < 200000; iter++) {
        static const unsigned int bases[] = {0, 0, 2, 8, 10, 10, 16, 16};
        const unsigned int base = bases[rng() % 8];
        std::string s;
        if (rng() % 4 == 0)
            s += '+';
        if (rng() % 3 == 0)
            s += rng() % 2 ? "0x" : "0X";
        else if (rng() % 3 == 0)
            s += '0';
        const size_t digits = rng() % 24;
        for (size_t i = 0; i < digits; i++)
            s += alphabet[rng() % (rng() % 8 ? 16 : sizeof(alphabet) - 1)];
        if (rng() % 5 == 0)
            s += '\n';

        unsigned long long got = 0, want = 0;
        const int rv = kstrtoull(s.c_str(), base, &got);
        ASSERT_EQ(rv, model_kstrtoull(s, base, &want)) << '"' << s << "\" base " << base;
        if (rv == 0)
            ASSERT_EQ(got, want) << '"' << s << "\" base " << base;
    }
}

// The C-library strtoul kept for imported code must be the C one.
TEST(Strtoul, AgreesWithHost)
{
    std::mt19937_64 rng(2);
    static const char alphabet[] = "0123456789abcdefxXzZ+- \t\n";
    for (int iter = 0; iter < 200000; iter++) {
        static const int bases[] = {0, 2, 8, 10, 16, 36};
        const int base = bases[rng() % 6];
        std::string s;
        const size_t len = rng() % 24;
        for (size_t i = 0; i < len; i++)
            s += alphabet[rng() % (i < 3 ? sizeof(alphabet) - 1 : 12)];
        char *end_got, *end_want;
        const unsigned long got = kovra_libc::strtoul(s.c_str(), &end_got, base);
        const unsigned long want = std::strtoul(s.c_str(), &end_want, base);
        ASSERT_EQ(got, want) << '"' << s << "\" base " << base;
        ASSERT_EQ(end_got - s.c_str(), end_want - s.c_str()) << '"' << s << "\" base " << base;
    }
}

} // namespace
