// Integer arithmetic, sorting, BCD, linear ranges, bit-field packing, the
// pseudo-random generator and windowed min/max.

#include <kovra/errno.h>
#include <kovra/linear_range.h>
#include <kovra/math.h>
#include <kovra/packing.h>
#include <kovra/prandom.h>
#include <kovra/sort.h>
#include <kovra/win_minmax.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(Math, Table)
{
    struct C {
        u64 got, want;
        const char *what;
    };
    for (const C &c : std::initializer_list<C>{
             {mul_u64_u64_div_u64(1ULL << 40, 1ULL << 40, 1ULL << 20), 1ULL << 60, "mul_div 2^40*2^40/2^20"},
             {mul_u64_u64_div_u64(3, 5, 2), 7, "mul_div small"},
             {mul_u64_u64_div_u64(~0ULL, ~0ULL, ~0ULL), ~0ULL, "mul_div max"},
             {mul_u64_u64_div_u64(1000000007ULL * 3, 1ULL << 62, 1ULL << 62), 3000000021ULL, "mul_div exact"},
             {gcd(0, 12), 12, "gcd(0,12)"},
             {gcd(12, 0), 12, "gcd(12,0)"},
             {gcd(12, 18), 6, "gcd(12,18)"},
             {gcd(17, 5), 1, "gcd(17,5)"},
             {gcd(48, 64), 16, "gcd(48,64)"},
             {gcd(1UL << 63, 1UL << 62), 1UL << 62, "gcd powers"},
             {lcm(4, 6), 12, "lcm(4,6)"},
             {lcm(0, 6), 0, "lcm(0,6)"},
             {lcm_not_zero(0, 5), 5, "lcm_not_zero(0,5)"},
             {lcm_not_zero(7, 0), 7, "lcm_not_zero(7,0)"},
             {int_pow(3, 4), 81, "3^4"},
             {int_pow(2, 64), 0, "2^64 wraps"},
             {int_pow(0, 0), 1, "0^0"},
             {int_sqrt(0), 0, "sqrt 0"},
             {int_sqrt(1), 1, "sqrt 1"},
             {int_sqrt(15), 3, "sqrt 15"},
             {int_sqrt(16), 4, "sqrt 16"},
             {int_sqrt(~0UL), 0xffffffffUL, "sqrt max"},
             {_bcd2bin(0x59), 59, "bcd2bin"},
             {_bin2bcd(42), 0x42, "bin2bcd"},
             {mult_frac(~0UL / 3, 3UL, 4UL), (~0UL / 3) / 4 * 3 + ((~0UL / 3) % 4) * 3 / 4, "mult_frac"},
         })
        EXPECT_EQ(c.got, c.want) << c.what;
    u64 rem;
    EXPECT_EQ(iter_div_u64_rem(1000000007ULL, 1000000, &rem), 1000u);
    EXPECT_EQ(rem, 7u);
}

TEST(Math, SqrtAndGcdAgainstReference)
{
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; i++) {
        const unsigned long x = rng() >> (rng() % 64);
        const unsigned long r = int_sqrt(x);
        ASSERT_LE(static_cast<unsigned __int128>(r) * r, x);
        ASSERT_GT(static_cast<unsigned __int128>(r + 1) * (r + 1), x);
        const unsigned long a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
        ASSERT_EQ(gcd(a, b), std::__gcd(a, b)) << a << " " << b;
        // Exact whenever the remainder's product with a still fits after
        // the whole multiples of c are taken out.
        const u64 c = (rng() >> (rng() % 64)) | 1;
        const unsigned __int128 exact = static_cast<unsigned __int128>(a) * b / c;
        const unsigned __int128 rest = static_cast<unsigned __int128>(a) * (b % c);
        if (exact >> 64 == 0 && rest >> 63 == 0)
            ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), static_cast<u64>(exact)) << a << "*" << b << "/" << c;
    }
}

TEST(Math, Reciprocal)
{
    const struct reciprocal_value one = reciprocal_value(1);
    EXPECT_EQ(one.m, 1u);
    EXPECT_EQ(one.sh1, 0);
    EXPECT_EQ(one.sh2, 0);
    const struct reciprocal_value seven = reciprocal_value(7);
    EXPECT_EQ(seven.sh1, 1);
    EXPECT_EQ(seven.sh2, 2);
    EXPECT_EQ(reciprocal_divide(100, seven), 14u);
    std::mt19937 rng(1);
    for (int i = 0; i < 2000; i++) {
        const u32 d = 1 + (rng() >> (rng() % 32));
        const struct reciprocal_value R = reciprocal_value(d);
        for (int k = 0; k < 20; k++) {
            const u32 a = rng();
            ASSERT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
        }
    }
    const struct reciprocal_value_adv adv = reciprocal_value_adv(7, 32);
    EXPECT_EQ(adv.exp, 3);
    EXPECT_TRUE(adv.is_wide_m);
}

TEST(Math, RationalApproximation)
{
    struct C {
        unsigned long n, d, maxn, maxd, wn, wd;
    };
    for (const C &c : std::initializer_list<C>{
             {31415, 10000, 255, 255, 245, 78},
             {314159265, 100000000, 1000, 1000, 355, 113},
             {1, 3, 10, 10, 1, 3},
             {6, 4, 10, 10, 3, 2},
             {0, 5, 10, 10, 0, 1},
         }) {
        unsigned long bn = 0, bd = 0;
        rational_best_approximation(c.n, c.d, c.maxn, c.maxd, &bn, &bd);
        EXPECT_EQ(bn, c.wn) << c.n << "/" << c.d;
        EXPECT_EQ(bd, c.wd) << c.n << "/" << c.d;
    }
}

struct rec {
    int key;
    char pad[8];
};

int cmp_int(const void *a, const void *b)
{
    const int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

int calls;
int counting_cmp(const void *a, const void *b)
{
    calls++;
    return cmp_int(a, b);
}
void counting_swap(void *a, void *b, int size)
{
    calls++;
    std::swap_ranges(static_cast<char *>(a), static_cast<char *>(a) + size, static_cast<char *>(b));
}

TEST(Sort, MatchesStdSortForSizes)
{
    std::mt19937 rng(2);
    for (size_t n : {0, 1, 2, 3, 10, 100, 1001}) {
        std::vector<int> v(n);
        for (auto &x : v)
            x = static_cast<int>(rng() % 100) - 50;
        auto want = v;
        std::sort(want.begin(), want.end());
        sort(v.data(), n, sizeof(int), cmp_int, nullptr);
        EXPECT_EQ(v, want);

        // 12-byte records (swapped 4 bytes at a time), 6-byte ones (bytewise).
        std::vector<rec> r(n);
        for (size_t i = 0; i < n; i++)
            r[i] = {static_cast<int>(rng() % 1000), {}}, std::fill(r[i].pad, r[i].pad + 8, char(r[i].key));
        sort_r(r.data(), n, sizeof(rec),
               [](const void *a, const void *b, const void *) { return cmp_int(a, b); }, nullptr, nullptr);
        for (size_t i = 0; i < n; i++) {
            if (i)
                ASSERT_LE(r[i - 1].key, r[i].key);
            ASSERT_EQ(r[i].pad[7], char(r[i].key));
        }
        std::vector<unsigned char> six(n * 6);
        for (size_t i = 0; i < n; i++)
            six[i * 6] = static_cast<unsigned char>(rng()), six[i * 6 + 5] = six[i * 6];
        sort(six.data(), n, 6, [](const void *a, const void *b) {
            return int(*static_cast<const unsigned char *>(a)) - int(*static_cast<const unsigned char *>(b));
        }, nullptr);
        for (size_t i = 0; i < n; i++) {
            if (i)
                ASSERT_LE(six[(i - 1) * 6], six[i * 6]);
            ASSERT_EQ(six[i * 6 + 5], six[i * 6]);
        }
    }
}

TEST(Sort, TrivialInputsCallNothing)
{
    int v[2] = {2, 1};
    calls = 0;
    sort(v, 0, sizeof(int), counting_cmp, counting_swap);
    sort(v, 1, sizeof(int), counting_cmp, counting_swap);
    sort(v, 2, 0, counting_cmp, counting_swap);
    EXPECT_EQ(calls, 0);
    sort(v, 2, sizeof(int), counting_cmp, counting_swap);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(v[0], 1);
}

TEST(LinearRange, SpecExample)
{
    const linear_range r = LINEAR_RANGE(1000, 2, 10, 50);
    unsigned int v = 0, sel = 0;
    bool found = true;
    EXPECT_EQ(linear_range_get_value(&r, 4, &v), 0);
    EXPECT_EQ(v, 1100u);
    EXPECT_EQ(linear_range_get_value(&r, 11, &v), -EINVAL);
    EXPECT_EQ(linear_range_get_max_value(&r), 1400u);
    EXPECT_EQ(linear_range_get_selector_low(&r, 1120, &sel, &found), 0);
    EXPECT_EQ(sel, 4u);
    EXPECT_TRUE(found);
    EXPECT_EQ(linear_range_get_selector_high(&r, 1120, &sel, &found), 0);
    EXPECT_EQ(sel, 5u);
    EXPECT_TRUE(found);
    EXPECT_EQ(linear_range_get_selector_low(&r, 1500, &sel, &found), 0);
    EXPECT_EQ(sel, 10u);
    EXPECT_FALSE(found);
    EXPECT_EQ(linear_range_get_selector_low(&r, 900, &sel, &found), -EINVAL);
    EXPECT_EQ(linear_range_get_selector_high(&r, 900, &sel, &found), 0);
    EXPECT_EQ(sel, 2u);
    EXPECT_FALSE(found);
    EXPECT_EQ(linear_range_get_selector_high(&r, 1500, &sel, &found), -EINVAL);
    linear_range_get_selector_within(&r, 2000, &sel);
    EXPECT_EQ(sel, 10u);
    linear_range_get_selector_within(&r, 1149, &sel);
    EXPECT_EQ(sel, 4u);

    const linear_range two[] = {LINEAR_RANGE(0, 0, 3, 10), LINEAR_RANGE(100, 5, 4, 0)};
    EXPECT_EQ(linear_range_values_in_range_array(two, 2), 0u);
    EXPECT_EQ(linear_range_values_in_range_array(two, 1), 4u);
    EXPECT_EQ(linear_range_values_in_range_array(two, 0), 0u);
    const linear_range pair[] = {LINEAR_RANGE(0, 0, 3, 10), LINEAR_RANGE(100, 4, 7, 20)};
    EXPECT_EQ(linear_range_get_value_array(pair, 2, 5, &v), 0);
    EXPECT_EQ(v, 120u);
    EXPECT_EQ(linear_range_get_selector_low_array(pair, 2, 125, &sel, &found), 0);
    EXPECT_EQ(sel, 5u);
    EXPECT_TRUE(found);
    EXPECT_EQ(linear_range_get_selector_low_array(pair, 0, 125, &sel, &found), -EINVAL);
}

TEST(Packing, LayoutsAndErrors)
{
    u8 buf2[2] = {0, 0};
    u64 v = 0xAB;
    EXPECT_EQ(packing(buf2, &v, 15, 8, 2, PACK_OP_PACK, 0), 0);
    EXPECT_EQ(buf2[0], 0xAB);
    EXPECT_EQ(buf2[1], 0);

    u8 buf4[4] = {};
    EXPECT_EQ(packing(buf4, &v, 15, 8, 4, PACK_OP_PACK, PACK_QUIRK_LE_WORDS), 0);
    EXPECT_EQ(buf4[1], 0xAB);

    u8 buf8[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    u64 out = 1;
    EXPECT_EQ(packing(buf8, &out, 63, 0, 8, PACK_OP_UNPACK, 0), 0);
    EXPECT_EQ(out, 0x0123456789abcdefULL);
    EXPECT_EQ(packing(buf8, &out, 63, 0, 8, PACK_OP_UNPACK, PACK_QUIRK_LSW32_FIRST), 0);
    EXPECT_EQ(out, 0x89abcdef01234567ULL);

    u8 msb[1] = {0};
    v = 0x01;
    EXPECT_EQ(packing(msb, &v, 7, 0, 1, PACK_OP_PACK, PACK_QUIRK_MSB_RIGHT), 0);
    EXPECT_EQ(msb[0], 0x80);

    v = 256;
    EXPECT_EQ(packing(buf2, &v, 7, 0, 2, PACK_OP_PACK, 0), -ERANGE);
    EXPECT_EQ(packing(buf8, &v, 64, 0, 8, PACK_OP_PACK, 0), -ERANGE);
    EXPECT_EQ(packing(buf8, &v, 3, 4, 8, PACK_OP_PACK, 0), -EINVAL);
    // A field past the end of the buffer is refused, not written.
    v = 1;
    EXPECT_EQ(packing(buf2, &v, 23, 16, 2, PACK_OP_PACK, 0), -EINVAL);

    // Round trip of random fields in every quirk combination.
    std::mt19937_64 rng(4);
    for (int i = 0; i < 2000; i++) {
        const u8 quirks = static_cast<u8>(rng() % 8);
        u8 buf[16] = {};
        const int start = static_cast<int>(rng() % 128), end = static_cast<int>(rng() % (start + 1));
        if (start - end + 1 > 64)
            continue;
        const int width = start - end + 1;
        u64 val = width == 64 ? rng() : rng() & ((1ULL << width) - 1);
        ASSERT_EQ(packing(buf, &val, start, end, 16, PACK_OP_PACK, quirks), 0);
        u64 back = 0;
        ASSERT_EQ(packing(buf, &back, start, end, 16, PACK_OP_UNPACK, quirks), 0);
        ASSERT_EQ(back, val) << start << ".." << end << " q" << int(quirks);
    }
}

TEST(Prandom, Deterministic)
{
    // The generator's components advanced by hand, step by step.
    auto step = [](prandom_state s) {
        auto t = [](u32 x, int a, int b, u32 m, int d) { return ((x & m) << d) ^ (((x << a) ^ x) >> b); };
        s.s1 = t(s.s1, 6, 13, 0xFFFFFFFEU, 18);
        s.s2 = t(s.s2, 2, 27, 0xFFFFFFF8U, 2);
        s.s3 = t(s.s3, 13, 21, 0xFFFFFFF0U, 7);
        s.s4 = t(s.s4, 3, 12, 0xFFFFFF80U, 13);
        return s;
    };
    prandom_state a = {2, 8, 16, 128}, b = a, model = a;
    for (int i = 0; i < 100; i++) {
        model = step(model);
        const u32 x = prandom_u32_state(&a);
        EXPECT_EQ(x, model.s1 ^ model.s2 ^ model.s3 ^ model.s4);
        EXPECT_EQ(prandom_u32_state(&b), x);
    }
    // The first output from the minimal state.
    prandom_state m = {2, 8, 16, 128};
    EXPECT_EQ(prandom_u32_state(&m), (2u << 18) ^ (8u << 2) ^ (16u << 7) ^ (128u << 13));

    prandom_state c = {2, 8, 16, 128}, d = c;
    u8 bytes[7];
    prandom_bytes_state(&c, bytes, 7);
    const u32 o1 = prandom_u32_state(&d), o2 = prandom_u32_state(&d);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(bytes[i], static_cast<u8>(o1 >> (8 * i)));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bytes[4 + i], static_cast<u8>(o2 >> (8 * i)));
    EXPECT_EQ(prandom_u32_state(&c), prandom_u32_state(&d));
}

TEST(WinMinmax, Window)
{
    minmax m = {};
    EXPECT_EQ(minmax_running_max(&m, 10, 0, 10), 10u);
    EXPECT_EQ(m.s[2].v, 10u);
    EXPECT_EQ(minmax_running_max(&m, 10, 3, 5), 10u);
    EXPECT_EQ(minmax_running_max(&m, 10, 6, 7), 10u);
    EXPECT_EQ(minmax_running_max(&m, 10, 11, 1), 7u);
    EXPECT_EQ(minmax_running_max(&m, 10, 40, 2), 2u);
    EXPECT_EQ(m.s[0].t, 40u);

    minmax n = {};
    minmax_reset(&n, 0, 100);
    EXPECT_EQ(minmax_running_min(&n, 10, 2, 50), 50u);
    EXPECT_EQ(minmax_running_min(&n, 10, 5, 80), 50u);
    EXPECT_EQ(minmax_running_min(&n, 10, 13, 90), 80u);
}

} // namespace
