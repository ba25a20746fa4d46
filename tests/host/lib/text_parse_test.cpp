// Option, command-line and pattern parsing.

#include <gtest/gtest.h>

#include <kernel_env.h>
#include <kovra/cmdline.h>
#include <kovra/errno.h>
#include <kovra/glob.h>
#include <kovra/parser.h>
#include <kovra/slab.h>

#include <fnmatch.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

enum { OPT_SIZE_NUM, OPT_SIZE_STR, OPT_MODE, OPT_NAME, OPT_PCT, OPT_TWO, OPT_FOUR, OPT_ERR };

const match_table tokens[] = {
    {OPT_SIZE_NUM, "size=%u"},
    {OPT_SIZE_STR, "size=%s"},
    {OPT_MODE, "mode=%o"},
    {OPT_NAME, "name=%3s"},
    {OPT_PCT, "%d%%"},
    {OPT_TWO, "at=%x,%d"},
    {OPT_FOUR, "four=%d,%d,%d,%d"},
    {OPT_ERR, nullptr},
};

struct TokenCase {
    const char *text;
    int token;
    std::vector<std::string> args;
};

std::string arg_text(const match_arg &a)
{
    return std::string(a.from, a.to);
}

TEST(MatchToken, Table)
{
    for (const TokenCase &c : std::initializer_list<TokenCase>{
             {"size=10", OPT_SIZE_NUM, {"10"}},
             {"size=10k", OPT_SIZE_STR, {"10k"}}, // %u must consume the whole string
             {"size=", OPT_ERR, {}},              // no digits; an empty remainder
             {"mode=0755", OPT_MODE, {"0755"}},
             {"mode=9", OPT_ERR, {}},
             {"name=abcdef", OPT_ERR, {}}, // %3s takes three, the rest is left over
             {"name=ab", OPT_NAME, {"ab"}},
             {"-5%", OPT_PCT, {"-5"}},
             {"5", OPT_ERR, {}},
             {"at=1f,-0x10", OPT_TWO, {"1f", "-0x10"}},
             {"four=1,2,3,4", OPT_ERR, {}}, // a fourth placeholder never matches
             {"other", OPT_ERR, {}},
         }) {
        char text[32];
        std::strcpy(text, c.text);
        match_arg args[MAX_OPT_ARGS];
        EXPECT_EQ(match_token(text, tokens, args), c.token) << c.text;
        for (size_t i = 0; i < c.args.size(); i++)
            EXPECT_EQ(arg_text(args[i]), c.args[i]) << c.text;
    }
}

TEST(MatchToken, LiteralAfterUnboundedStringNeverMatches)
{
    const match_table t[] = {{1, "a=%s,b"}, {2, "%s"}, {0, nullptr}};
    char text[] = "a=x,b";
    match_arg args[MAX_OPT_ARGS];
    EXPECT_EQ(match_token(text, t, args), 2);
    char empty[] = "";
    EXPECT_EQ(match_token(empty, t, args), 0);
}

struct NumberCase {
    const char *text;
    int (*fn)(match_arg *, int *);
    int ret;
    int value;
};

TEST(MatchNumber, Cases)
{
    for (const NumberCase &c : std::initializer_list<NumberCase>{
             {"99999999999", match_int, -ERANGE, 0},
             {"abc", match_int, -EINVAL, 0},
             {"-7", match_int, 0, -7},
             {"0x10", match_int, 0, 16},
             {"010", match_int, 0, 8},
             {"2147483647", match_int, 0, 2147483647},
             {"-2147483648", match_int, 0, INT_MIN},
             {"2147483648", match_int, -ERANGE, 0},
             {"777", match_octal, 0, 0777},
             {"8", match_octal, -EINVAL, 0},
             {"ff", match_hex, 0, 255},
             {"12z", match_int, 0, 12}, // lenient: stops at the first non-digit
         }) {
        char text[32];
        std::strcpy(text, c.text);
        match_arg arg{text, text + std::strlen(text)};
        int v = 12345;
        EXPECT_EQ(c.fn(&arg, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.ret ? 12345 : c.value) << c.text;
    }
}

TEST(MatchNumber, SubstringOnlyAndStrictParsers)
{
    char text[] = "123456";
    match_arg arg{text, text + 3};
    int i = 0;
    EXPECT_EQ(match_int(&arg, &i), 0);
    EXPECT_EQ(i, 123);
    unsigned int u = 0;
    EXPECT_EQ(match_uint(&arg, &u), 0);
    EXPECT_EQ(u, 123u);
    char hex[] = "0x10";
    match_arg hexarg{hex, hex + 4};
    EXPECT_EQ(match_uint(&hexarg, &u), -EINVAL); // decimal only
    u64 v = 0;
    EXPECT_EQ(match_u64(&hexarg, &v), 0);
    EXPECT_EQ(v, 16u);
    char big[] = "18446744073709551616";
    match_arg bigarg{big, big + std::strlen(big)};
    EXPECT_EQ(match_u64(&bigarg, &v), -ERANGE);
    for (int (*fn)(match_arg *, int *) : {match_int, match_octal, match_hex}) {
        kovra_fail_allocation_after(0);
        EXPECT_EQ(fn(&arg, &i), -ENOMEM);
    }
    kovra_fail_allocation_after(0);
    EXPECT_EQ(match_uint(&arg, &u), -ENOMEM);
    kovra_fail_allocation_after(0);
    EXPECT_EQ(match_u64(&arg, &v), -ENOMEM);
    kovra_allocations_succeed();
}

TEST(MatchStrings, CopyAndDuplicate)
{
    char text[] = "hello world";
    match_arg arg{text, text + 5};
    char dst[8];
    std::memset(dst, '#', sizeof(dst));
    EXPECT_EQ(match_strlcpy(dst, &arg, 4), 5u);
    EXPECT_STREQ(dst, "hel");
    EXPECT_EQ(match_strlcpy(dst, &arg, 0), 5u);
    EXPECT_EQ(match_strlcpy(dst, &arg, sizeof(dst)), 5u);
    EXPECT_STREQ(dst, "hello");
    char *dup = match_strdup(&arg);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "hello");
    kfree(dup);
    kovra_fail_allocation_after(0);
    EXPECT_EQ(match_strdup(&arg), nullptr);
    kovra_allocations_succeed();
}

struct WildCase {
    const char *pattern, *str;
    bool match;
};

TEST(MatchWildcard, Cases)
{
    for (const WildCase &c : std::initializer_list<WildCase>{
             {"*", "", true},
             {"*", "anything", true},
             {"a*c", "abbbc", true},
             {"a*c", "abbbcd", false},
             {"a?c", "abc", true},
             {"a?c", "ac", false},
             {"*b*d", "abxbcd", true},
             {"a*b*", "acb", true},
             {"abc", "ab", false},
             {"ab", "abc", false},
             {"", "", true},
         })
        EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match) << c.pattern << " " << c.str;
}

struct OptionCase {
    const char *text;
    int ret;
    int value;
    const char *rest;
};

TEST(GetOption, Cases)
{
    for (const OptionCase &c : std::initializer_list<OptionCase>{
             {"", 0, -1, ""},
             {"-", 0, -1, "-"},
             {"x", 0, -1, "x"},
             {"12", 1, 12, ""},
             {"-12,5", 2, -12, "5"},
             {"0x10-20", 3, 16, "-20"},
             {"010 x", 1, 8, " x"},
             {"-2147483648", 1, INT_MIN, ""},
         }) {
        char text[32];
        std::strcpy(text, c.text);
        char *cur = text;
        int v = -1;
        EXPECT_EQ(get_option(&cur, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        if (c.ret)
            EXPECT_STREQ(cur, c.rest) << c.text;
    }
    char *null = nullptr;
    EXPECT_EQ(get_option(&null, nullptr), 0);
}

struct OptionsCase {
    const char *text;
    int nints;
    std::vector<int> values; // count first
    const char *rest;
};

TEST(GetOptions, ListsAndRanges)
{
    for (const OptionsCase &c : std::initializer_list<OptionsCase>{
             {"1,3-6,9", 10, {6, 1, 3, 4, 5, 6, 9}, ""},
             {"5-3", 10, {0, 5}, "3"}, // reversed range: stored, not counted
             {"1,2,3", 3, {2, 1, 2}, "3"},
             {"7 rest", 4, {1, 7}, " rest"},
             {"2-5", 3, {2, 2, 3}, "5"}, // room for two values only
             {"3-3,4", 4, {2, 3, 4}, ""}, // an empty range still yields its bound
             {"x", 4, {0}, "x"},
         }) {
        std::vector<int> ints(c.nints, -99); // the sanitizer catches a write past it
        const char *end = get_options(c.text, c.nints, ints.data());
        EXPECT_EQ(std::vector<int>(ints.begin(), ints.begin() + c.values.size()), c.values)
            << c.text;
        EXPECT_STREQ(end, c.rest) << c.text;
    }
}

TEST(GetOptions, CountsWithoutStoring)
{
    int count = -1;
    get_options("1,3-6,9,0x10", 0, &count);
    EXPECT_EQ(count, 7);
}

struct MemparseCase {
    const char *text;
    unsigned long long value;
    const char *rest;
};

TEST(Memparse, Suffixes)
{
    for (const MemparseCase &c : std::initializer_list<MemparseCase>{
             {"4k", 4096, ""},
             {"1g", 1073741824, ""},
             {"12x", 12, "x"},
             {"3M@", 3 << 20, "@"},
             {"2T", 2ULL << 40, ""},
             {"1p", 1ULL << 50, ""},
             {"1E", 1ULL << 60, ""},
             {"0x10K", 16 << 10, ""},
             {"010", 8, ""},
             {"k", 0, ""}, // no digits: zero, and the suffix is still taken
         }) {
        char *end = nullptr;
        EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
        EXPECT_STREQ(end, c.rest) << c.text;
    }
    EXPECT_EQ(memparse("5G", nullptr), 5ULL << 30);
}

struct ArgCase {
    const char *param;
    const char *val; // nullptr: no "="
};

std::vector<std::pair<std::string, std::string>> split_args(const char *line)
{
    std::vector<char> buf(line, line + std::strlen(line) + 1);
    std::vector<std::pair<std::string, std::string>> out;
    char *args = buf.data();
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        out.emplace_back(param, val ? std::string("=") + val : "(null)");
    }
    return out;
}

TEST(NextArg, QuotesAndEquals)
{
    using V = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(split_args("foo=\"bar baz\" qux"), (V{{"foo", "=bar baz"}, {"qux", "(null)"}}));
    EXPECT_EQ(split_args("=foo bar"), (V{{"=foo", "(null)"}, {"bar", "(null)"}}));
    EXPECT_EQ(split_args("a=b=c  \t d="), (V{{"a", "=b=c"}, {"d", "="}}));
    EXPECT_EQ(split_args("\"quoted word\" x"), (V{{"quoted word", "(null)"}, {"x", "(null)"}}));
    EXPECT_EQ(split_args("\"k=v w\""), (V{{"k", "=v w"}}));
    EXPECT_EQ(split_args("in\"side quote\"s"), (V{{"in\"side quote\"s", "(null)"}}));
}

TEST(ParseOptionStr, Words)
{
    EXPECT_FALSE(parse_option_str("on,off", "of"));
    EXPECT_TRUE(parse_option_str("on,off", "off"));
    EXPECT_TRUE(parse_option_str("on,off", "on"));
    EXPECT_FALSE(parse_option_str("", "on"));
    EXPECT_FALSE(parse_option_str("onward", "on"));
    EXPECT_TRUE(parse_option_str(",,x", "x"));
}

TEST(ArgvSplit, Words)
{
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, "  a  b ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b");
    EXPECT_EQ(argv[2], nullptr);
    argv_free(argv);

    argv = argv_split(GFP_KERNEL, "", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);

    argv = argv_split(GFP_KERNEL, "/bin/sh\t-c \"echo hi\"\n", nullptr);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> words;
    for (char **p = argv; *p; p++)
        words.emplace_back(*p);
    EXPECT_EQ(words, (std::vector<std::string>{"/bin/sh", "-c", "\"echo", "hi\""}));
    argv_free(argv);
    argv_free(nullptr);

    for (long n : {0L, 1L}) {
        kovra_fail_allocation_after(n);
        EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr);
    }
    kovra_allocations_succeed();
}

struct GlobCase {
    const char *pattern, *str;
    bool match;
};

TEST(GlobMatch, Cases)
{
    for (const GlobCase &c : std::initializer_list<GlobCase>{
             {"[!a-c]x", "dx", true},
             {"[!a-c]x", "bx", false},
             {"a\\*", "a*", true},
             {"a\\*", "ab", false},
             {"[", "[", true},
             {"[a", "[a", true},   // unterminated class: "[" is literal
             {"[a-", "[a-", true}, // range end missing
             {"[]]", "]", true},
             {"[!]]", "]", false},
             {"[a-]", "-", true},
             {"[c-a]", "b", false},
             {"*/*.c", "dir/sub/x.c", true},
             {"?", "", false},
             {"[!a]", "", false}, // a class never matches the end of the string
             {"*[!a]", "b", true},
             {"*[!a]", "", false},
             {"a*b*c", "aXbYbZc", true},
             {"*", "", true},
             {"a\\", "a", true},
         })
        EXPECT_EQ(glob_match(c.pattern, c.str), c.match) << c.pattern << " " << c.str;
}

TEST(GlobMatch, LengthBound)
{
    EXPECT_TRUE(glob_match_len("ab*", "abcdef", 2));
    EXPECT_TRUE(glob_match_len("abc", "abcdef", 3));
    EXPECT_FALSE(glob_match_len("abcd", "abcdef", 3));
    EXPECT_FALSE(glob_match_len("[!x]", "abc", 0));
    EXPECT_FALSE(glob_match_len("a?", "a\0b", 3)); // a NUL still ends it
}

// Well-formed patterns agree with the C library's matcher, which has the
// same rules when no flags are given.
TEST(GlobMatch, AgreesWithFnmatch)
{
    static const char *const pieces[] = {"a", "b", "c", "/", "?", "*", "[ab]", "[!a]",
                                         "[a-c]", "[!b-c]", "[]a]", "\\*", "\\a"};
    static const char subject_chars[] = "abc/*]";
    std::mt19937 rng(2024);
    for (int iter = 0; iter < 20000; iter++) {
        std::string pat, str;
        for (int n = rng() % 6; n > 0; n--)
            pat += pieces[rng() % std::size(pieces)];
        for (int n = rng() % 7; n > 0; n--)
            str += subject_chars[rng() % (sizeof(subject_chars) - 1)];
        const bool expect = fnmatch(pat.c_str(), str.c_str(), 0) == 0;
        ASSERT_EQ(glob_match(pat.c_str(), str.c_str()), expect) << pat << " vs " << str;
        std::string longer = str + "zz";
        ASSERT_EQ(glob_match_len(pat.c_str(), longer.c_str(), str.size()), expect)
            << pat << " vs " << str;
    }
}

} // namespace
