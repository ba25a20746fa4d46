// Randomised comparison with the host's snprintf wherever the kernel's
// formatter is meant to behave like C's: flags, widths, precisions, length
// modifiers, values. Combinations where the two differ on purpose are not
// generated (see pick_spec).

#include <kovra/vsprintf.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

struct Gen {
    std::mt19937_64 rng{0x6b6f767261ULL};

    unsigned below(unsigned n) { return static_cast<unsigned>(rng() % n); }

    unsigned long long value()
    {
        switch (below(6)) {
        case 0: return below(20);
        case 1: return -static_cast<unsigned long long>(below(20));
        case 2: return rng() >> below(64);
        case 3: return 1ULL << below(64);
        case 4: return (1ULL << below(64)) - 1;
        default: return rng();
        }
    }
};

struct Spec {
    std::string fmt;
    bool star_width = false, star_prec = false;
    int width = 0, prec = 0;
};

// Builds one conversion. Avoided on purpose, because the kernel's choice
// differs from C's: a "." without digits, "#" on a zero, "#" with "o" and a
// precision, "0" together with a precision, and precision 0 of the value 0.
Spec pick_spec(Gen &g, char conv, const char *qual, unsigned long long v)
{
    Spec s;
    const bool has_prec = g.below(3) == 0;
    std::string flags;
    for (char f : std::string("-+ #0"))
        if (g.below(4) == 0)
            flags += f;
    if (has_prec && flags.find('0') != std::string::npos)
        flags.erase(flags.find('0'), 1);
    if (flags.find('#') != std::string::npos &&
        (v == 0 || (conv == 'o' && has_prec) || conv == 'd' || conv == 'i' || conv == 'u'))
        flags.erase(flags.find('#'), 1);
    s.fmt = "%" + flags;
    if (g.below(2)) {
        if (g.below(4) == 0) {
            s.star_width = true;
            s.width = static_cast<int>(g.below(41)) - 20;
            s.fmt += "*";
        } else {
            s.fmt += std::to_string(1 + g.below(30));
        }
    }
    if (has_prec) {
        int p = static_cast<int>(g.below(25));
        if (v == 0 && p == 0)
            p = 1;
        if (g.below(3) == 0) {
            s.star_prec = true;
            s.prec = p;
            s.fmt += ".*";
        } else {
            s.fmt += "." + std::to_string(p);
        }
    }
    s.fmt += qual;
    s.fmt += conv;
    return s;
}

template <typename T>
void compare_one(const Spec &s, T v, const char *prefix)
{
    const std::string fmt = std::string(prefix) + s.fmt + "|";
    char want[256], got[256];
    int n1, n2;
    if (s.star_width && s.star_prec) {
        n1 = std::snprintf(want, sizeof(want), fmt.c_str(), s.width, s.prec, v);
        n2 = kovra_libc::snprintf(got, sizeof(got), fmt.c_str(), s.width, s.prec, v);
    } else if (s.star_width) {
        n1 = std::snprintf(want, sizeof(want), fmt.c_str(), s.width, v);
        n2 = kovra_libc::snprintf(got, sizeof(got), fmt.c_str(), s.width, v);
    } else if (s.star_prec) {
        n1 = std::snprintf(want, sizeof(want), fmt.c_str(), s.prec, v);
        n2 = kovra_libc::snprintf(got, sizeof(got), fmt.c_str(), s.prec, v);
    } else {
        n1 = std::snprintf(want, sizeof(want), fmt.c_str(), v);
        n2 = kovra_libc::snprintf(got, sizeof(got), fmt.c_str(), v);
    }
    ASSERT_EQ(n2, n1) << fmt << " width " << s.width << " prec " << s.prec;
    ASSERT_STREQ(got, want) << fmt << " width " << s.width << " prec " << s.prec;
}

#pragma clang diagnostic ignored "-Wformat-nonliteral"

TEST(VsprintfCompare, IntegersMatchHostPrintf)
{
    Gen g;
    const char *quals[] = {"hh", "h", "", "l", "ll", "z", "t"};
    const char convs[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    for (int iter = 0; iter < 40000; iter++) {
        const char *q = quals[g.below(7)];
        const char c = convs[g.below(6)];
        const unsigned long long v = g.value();
        const std::string qs = q;
        const bool is_signed = c == 'd' || c == 'i';
        // The value as the argument will be seen, for the zero checks.
        unsigned long long seen = v;
        if (qs == "hh") seen = static_cast<unsigned char>(v);
        else if (qs == "h") seen = static_cast<unsigned short>(v);
        else if (qs.empty()) seen = static_cast<unsigned int>(v);
        const Spec s = pick_spec(g, c, q, seen);
        const char *prefix = iter & 1 ? "v=" : "";
        if (qs == "l" || qs == "z" || qs == "t")
            is_signed ? compare_one(s, static_cast<long>(v), prefix) : compare_one(s, static_cast<unsigned long>(v), prefix);
        else if (qs == "ll")
            is_signed ? compare_one(s, static_cast<long long>(v), prefix) : compare_one(s, v, prefix);
        else
            is_signed ? compare_one(s, static_cast<int>(v), prefix) : compare_one(s, static_cast<unsigned int>(v), prefix);
        if (HasFatalFailure())
            return;
    }
}

TEST(VsprintfCompare, StringsAndCharsMatchHostPrintf)
{
    Gen g;
    const char *words[] = {"", "a", "kernel", "a longer string with spaces"};
    for (int iter = 0; iter < 5000; iter++) {
        Spec s;
        std::string flags = g.below(2) ? "-" : "";
        s.fmt = "%" + flags;
        if (g.below(2)) {
            s.star_width = g.below(2);
            s.width = static_cast<int>(g.below(41)) - 20;
            s.fmt += s.star_width ? std::string("*") : std::to_string(g.below(30));
        }
        const bool is_char = g.below(4) == 0;
        if (!is_char && g.below(2)) {
            s.star_prec = g.below(2);
            s.prec = static_cast<int>(g.below(30));
            s.fmt += s.star_prec ? std::string(".*") : "." + std::to_string(s.prec);
        }
        s.fmt += is_char ? "c" : "s";
        if (is_char)
            compare_one(s, static_cast<int>(' ' + g.below(90)), "");
        else
            compare_one(s, words[g.below(4)], "");
        if (HasFatalFailure())
            return;
    }
}

} // namespace
