// Bitmaps: text forms, search against a plain model, whole-map operations.

#include <kovra/bitmap.h>
#include <kovra/cpumask.h>
#include <kovra/errno.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using bits = std::vector<unsigned long>;

bits make(unsigned int nbits, std::initializer_list<unsigned int> set, unsigned long fill = 0)
{
    bits b(BITS_TO_LONGS(nbits) ? BITS_TO_LONGS(nbits) : 1, fill);
    for (unsigned int k : set)
        __set_bit(k, b.data());
    return b;
}

std::set<unsigned int> members(const bits &b, unsigned int nbits)
{
    std::set<unsigned int> s;
    for (unsigned int k = 0; k < nbits; k++)
        if (test_bit(k, b.data()))
            s.insert(k);
    return s;
}

std::string list_text(const bits &b, unsigned int nbits)
{
    char buf[512];
    bitmap_scnprintf_list(buf, sizeof(buf), b.data(), static_cast<int>(nbits));
    return buf;
}

std::string mask_text(const bits &b, unsigned int nbits)
{
    char buf[512];
    bitmap_scnprintf_mask(buf, sizeof(buf), b.data(), static_cast<int>(nbits));
    return buf;
}

struct ParseCase {
    const char *text;
    unsigned int nbits;
    int err;
    std::set<unsigned int> set;
};

TEST(BitmapParse, HexMask)
{
    std::set<unsigned int> ff_1 = {0};
    for (unsigned int k = 32; k < 40; k++)
        ff_1.insert(k);
    for (const ParseCase &c : std::initializer_list<ParseCase>{
             {"1,0", 64, 0, {32}},
             {"ff,00000001", 64, 0, ff_1},
             {"ff 00000001", 64, 0, ff_1},
             {" 3 ", 64, 0, {0, 1}},
             {"3\nff", 64, 0, {0, 1}},
             {"", 64, 0, {}},
             {"A", 8, 0, {1, 3}},
             {"123456789", 64, -EOVERFLOW, {}},
             {"12g", 64, -EINVAL, {}},
             {"100000000,0", 32, -EOVERFLOW, {}},
             {"1,0", 32, -EOVERFLOW, {}},
             {"100", 8, -EOVERFLOW, {}},
             {"ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
             {"1", 0, -EOVERFLOW, {}},
         }) {
        bits b = make(c.nbits, {}, ~0UL);
        EXPECT_EQ(bitmap_parse(c.text, static_cast<unsigned int>(strlen(c.text)), b.data(),
                               static_cast<int>(c.nbits)),
                  c.err)
            << c.text;
        if (c.err == 0)
            EXPECT_EQ(members(b, c.nbits), c.set) << c.text;
    }
}

TEST(BitmapParse, HexMaskHonoursLength)
{
    bits b = make(64, {});
    ASSERT_EQ(bitmap_parse("1,0", 1, b.data(), 64), 0);
    EXPECT_EQ(members(b, 64), (std::set<unsigned int>{0}));
}

TEST(BitmapParse, RangeList)
{
    std::set<unsigned int> all32;
    for (unsigned int k = 0; k < 32; k++)
        all32.insert(k);
    for (const ParseCase &c : std::initializer_list<ParseCase>{
             {"0-9:2/5,20,N", 32, 0, {0, 1, 5, 6, 20, 31}},
             {"1-3, 5", 32, 0, {1, 2, 3, 5}},
             {"1-3,\n5", 32, 0, {1, 2, 3, 5}},
             {"1-3\n5", 32, 0, {1, 2, 3}},
             {"ALL", 32, 0, all32},
             {"all:1/2", 8, 0, {0, 2, 4, 6}},
             {"0-31:0/4", 32, 0, {}},
             {"", 32, 0, {}},
             {" ,, ", 32, 0, {}},
             {"N-N", 32, 0, {31}},
             {"30-31:3/4", 32, 0, {30, 31}},
             {"3-1", 32, -EINVAL, {}},
             {"32", 32, -ERANGE, {}},
             {"0-32", 32, -ERANGE, {}},
             {"0-31:4/0", 32, -EINVAL, {}},
             {"0-31:5/4", 32, -EINVAL, {}},
             {"0-31:4", 32, -EINVAL, {}},
             {"1x", 32, -EINVAL, {}},
             {"-1", 32, -EINVAL, {}},
             {"1-", 32, -EINVAL, {}},
             {"4294967296", 32, -EOVERFLOW, {}},
             {"99999999999999999999", 32, -EOVERFLOW, {}},
             {"0", 0, -ERANGE, {}},
         }) {
        bits b = make(c.nbits, {}, ~0UL);
        EXPECT_EQ(bitmap_parselist(c.text, b.data(), static_cast<int>(c.nbits)), c.err) << c.text;
        if (c.err == 0)
            EXPECT_EQ(members(b, c.nbits), c.set) << c.text;
    }
}

TEST(BitmapPrint, Forms)
{
    const bits b = make(72, {0, 1, 2, 5, 32, 33, 71});
    EXPECT_EQ(list_text(b, 72), "0-2,5,32-33,71");
    EXPECT_EQ(mask_text(b, 72), "80,00000003,00000027");
    EXPECT_EQ(mask_text(make(8, {}), 8), "00");
    EXPECT_EQ(mask_text(make(33, {32}), 33), "1,00000000");
    EXPECT_EQ(list_text(make(64, {}), 64), "");
    EXPECT_EQ(mask_text(make(64, {}, ~0UL), 0), "");
    // Tail bits past nbits are not part of the map.
    EXPECT_EQ(list_text(make(4, {}, ~0UL), 4), "0-3");
}

TEST(BitmapPrint, RoundTripRandom)
{
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 300; iter++) {
        const unsigned int nbits = 1 + rng() % 300;
        bits b = make(nbits, {});
        for (auto &w : b)
            w = rng() & rng();
        bits l = make(nbits, {}, ~0UL), m = make(nbits, {}, ~0UL);
        const std::string lt = list_text(b, nbits), mt = mask_text(b, nbits);
        ASSERT_EQ(bitmap_parselist(lt.c_str(), l.data(), static_cast<int>(nbits)), 0) << lt;
        ASSERT_EQ(bitmap_parse(mt.c_str(), static_cast<unsigned int>(mt.size()), m.data(),
                               static_cast<int>(nbits)),
                  0)
            << mt;
        EXPECT_TRUE(bitmap_equal(l.data(), b.data(), nbits)) << lt;
        EXPECT_TRUE(bitmap_equal(m.data(), b.data(), nbits)) << mt;
    }
}

TEST(BitmapPrint, PageBufferAndOffsetCopy)
{
    alignas(4096) static char page[4096];
    const bits b = make(40, {1, 39});
    EXPECT_EQ(bitmap_print_to_pagebuf(true, page, b.data(), 40), 5);
    EXPECT_STREQ(page, "1,39\n");
    // Only the rest of the page is available.
    EXPECT_EQ(bitmap_print_to_pagebuf(false, page + 4090, b.data(), 40), 5);
    EXPECT_STREQ(page + 4090, "80,00");

    char out[16] = {};
    EXPECT_EQ(bitmap_print_list_to_buf(out, b.data(), 40, 2, 10), 4); // "39\n" and the NUL
    EXPECT_STREQ(out, "39\n");
    EXPECT_EQ(bitmap_print_bitmask_to_buf(out, b.data(), 40, 100, 10), 0);
    EXPECT_EQ(bitmap_print_bitmask_to_buf(out, b.data(), 40, 0, 3), 3);
    EXPECT_EQ(std::string(out, 3), "80,");
}

// Reference search over a bit vector.
struct Model {
    std::vector<bool> v;
    unsigned long next(unsigned long from, bool want) const
    {
        for (unsigned long k = from; k < v.size(); k++)
            if (v[k] == want)
                return k;
        return v.size();
    }
};

TEST(FindBit, AgainstModel)
{
    std::mt19937_64 rng(42);
    for (int iter = 0; iter < 400; iter++) {
        const unsigned long nbits = rng() % 400;
        const int density = static_cast<int>(rng() % 4);
        bits a(BITS_TO_LONGS(nbits) + 1), b(BITS_TO_LONGS(nbits) + 1);
        for (size_t i = 0; i < a.size(); i++) {
            unsigned long x = rng(), y = rng();
            for (int d = 0; d < density; d++)
                x &= rng();
            a[i] = density == 3 ? ~x : x;
            b[i] = y;
        }
        Model ma, mand, mandnot;
        for (unsigned long k = 0; k < nbits; k++) {
            ma.v.push_back(test_bit(k, a.data()));
            mand.v.push_back(test_bit(k, a.data()) && test_bit(k, b.data()));
            mandnot.v.push_back(test_bit(k, a.data()) && !test_bit(k, b.data()));
        }
        ASSERT_EQ(find_first_bit(a.data(), nbits), ma.next(0, true));
        ASSERT_EQ(find_first_zero_bit(a.data(), nbits), ma.next(0, false));
        ASSERT_EQ(find_first_and_bit(a.data(), b.data(), nbits), mand.next(0, true));
        for (unsigned long off = 0; off <= nbits + 2; off += 1 + rng() % 5) {
            const unsigned long expect = off >= nbits ? nbits : ma.next(off, true);
            ASSERT_EQ(find_next_bit(a.data(), nbits, off), expect) << nbits << " " << off;
            ASSERT_EQ(find_next_zero_bit(a.data(), nbits, off), off >= nbits ? nbits : ma.next(off, false));
            ASSERT_EQ(find_next_and_bit(a.data(), b.data(), nbits, off),
                      off >= nbits ? nbits : mand.next(off, true));
            ASSERT_EQ(find_next_andnot_bit(a.data(), b.data(), nbits, off),
                      off >= nbits ? nbits : mandnot.next(off, true));
        }
        unsigned long last = nbits;
        for (unsigned long k = 0; k < nbits; k++)
            if (ma.v[k])
                last = k;
        ASSERT_EQ(find_last_bit(a.data(), nbits), last);

        std::vector<unsigned long> pos, pos_and, pos_andnot;
        for (unsigned long k = 0; k < nbits; k++) {
            if (ma.v[k])
                pos.push_back(k);
            if (mand.v[k])
                pos_and.push_back(k);
            if (mandnot.v[k])
                pos_andnot.push_back(k);
        }
        for (unsigned long n = 0; n < pos.size() + 3; n++) {
            ASSERT_EQ(find_nth_bit(a.data(), nbits, n), n < pos.size() ? pos[n] : nbits);
            ASSERT_EQ(find_nth_and_bit(a.data(), b.data(), nbits, n),
                      n < pos_and.size() ? pos_and[n] : nbits);
            ASSERT_EQ(find_nth_andnot_bit(a.data(), b.data(), nbits, n),
                      n < pos_andnot.size() ? pos_andnot[n] : nbits);
        }
        ASSERT_EQ(bitmap_weight(a.data(), static_cast<unsigned int>(nbits)), pos.size());
        ASSERT_EQ(bitmap_weight_and(a.data(), b.data(), static_cast<unsigned int>(nbits)), pos_and.size());
    }
}

TEST(FindBit, Clump8)
{
    const bits b = make(128, {3, 9, 10, 100});
    unsigned long clump = 0;
    std::vector<std::pair<unsigned long, unsigned long>> seen;
    unsigned long start;
    for_each_set_clump8(start, clump, b.data(), 128)
        seen.push_back({start, clump});
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{0, 0x08}, {8, 0x06}, {96, 0x10}}));
}

TEST(Bitmap, WholeMapOperationsMaskTheTail)
{
    const unsigned int n = 70;
    const bits a = make(n, {0, 63, 64, 69}, 0), b = make(n, {63, 69});
    bits d(2, ~0UL);
    // The tail bits (70..127) of the inputs are garbage on purpose.
    bits ag = a, bg = b;
    ag[1] |= ~0UL << 6;
    bg[1] |= ~0UL << 6;
    EXPECT_TRUE(bitmap_and(d.data(), ag.data(), bg.data(), n));
    EXPECT_EQ(members(d, 128), (std::set<unsigned int>{63, 69}));
    EXPECT_TRUE(bitmap_andnot(d.data(), ag.data(), bg.data(), n));
    EXPECT_EQ(members(d, 128), (std::set<unsigned int>{0, 64}));
    EXPECT_FALSE(bitmap_andnot(d.data(), bg.data(), ag.data(), n));
    EXPECT_TRUE(bitmap_subset(bg.data(), ag.data(), n));
    EXPECT_FALSE(bitmap_subset(ag.data(), bg.data(), n));
    EXPECT_TRUE(bitmap_intersects(ag.data(), bg.data(), n));
    EXPECT_TRUE(bitmap_equal(ag.data(), a.data(), n));
    EXPECT_TRUE(bitmap_or_equal(bg.data(), make(n, {0, 64}).data(), a.data(), n));
}

TEST(Bitmap, SetClearTouchOnlyTheirBits)
{
    std::mt19937 rng(3);
    for (int iter = 0; iter < 500; iter++) {
        const unsigned int start = rng() % 200, len = rng() % 130;
        bits b(6, 0), c(6, ~0UL);
        bitmap_set(b.data(), start, len);
        bitmap_clear(c.data(), start, len);
        for (unsigned int k = 0; k < 384; k++) {
            const bool in = k >= start && k < start + len;
            ASSERT_EQ(test_bit(k, b.data()), in);
            ASSERT_EQ(test_bit(k, c.data()), !in);
        }
    }
}

TEST(Bitmap, ShiftsAndCut)
{
    std::mt19937_64 rng(5);
    for (int iter = 0; iter < 300; iter++) {
        const unsigned int n = 1 + rng() % 250, shift = rng() % 260;
        bits src(BITS_TO_LONGS(n));
        for (auto &w : src)
            w = rng();
        bits r(src.size()), l(src.size());
        bitmap_shift_right(r.data(), src.data(), shift, n);
        bitmap_shift_left(l.data(), src.data(), shift, n);
        for (unsigned int k = 0; k < n; k++) {
            const bool want_r = k + shift < n && test_bit(k + shift, src.data());
            const bool want_l = k >= shift && test_bit(k - shift, src.data());
            ASSERT_EQ(test_bit(k, r.data()), want_r) << n << " >> " << shift << " bit " << k;
            ASSERT_EQ(test_bit(k, l.data()), want_l) << n << " << " << shift << " bit " << k;
        }
        const unsigned int first = rng() % n, cut = rng() % (n - first + 1);
        bits c(src.size());
        bitmap_cut(c.data(), src.data(), first, cut, n);
        for (unsigned int k = 0; k + cut < n; k++) {
            const bool want = k < first ? test_bit(k, src.data()) : test_bit(k + cut, src.data());
            ASSERT_EQ(test_bit(k, c.data()), want) << first << "+" << cut << " bit " << k;
        }
    }
}

TEST(Bitmap, Arr32)
{
    const u32 in[3] = {0x89abcdef, 0x01234567, 0xffffffff};
    bits b(2, ~0UL);
    bitmap_from_arr32(b.data(), in, 80);
    EXPECT_EQ(b[0], 0x0123456789abcdefUL);
    EXPECT_EQ(b[1], 0xffffUL);
    u32 out[3] = {0, 0, 0};
    b[1] = ~0UL;
    bitmap_to_arr32(out, b.data(), 80);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[1]);
    EXPECT_EQ(out[2], 0xffffU);
}

TEST(Bitmap, ZeroAreaAndRegions)
{
    bits b = make(64, {0, 1, 5, 9});
    EXPECT_EQ(bitmap_find_next_zero_area(b.data(), 64, 0, 3, 0), 2UL);
    EXPECT_EQ(bitmap_find_next_zero_area(b.data(), 64, 0, 4, 0), 10UL);
    EXPECT_EQ(bitmap_find_next_zero_area(b.data(), 64, 0, 3, 3), 12UL);
    EXPECT_EQ(bitmap_find_next_zero_area_off(b.data(), 64, 0, 2, 3, 1), 3UL);
    EXPECT_GT(bitmap_find_next_zero_area(b.data(), 64, 0, 60, 0), 64UL);

    bits r(4, 0);
    EXPECT_EQ(bitmap_find_free_region(r.data(), 256, 2), 0);
    EXPECT_EQ(bitmap_find_free_region(r.data(), 256, 2), 4);
    EXPECT_EQ(bitmap_allocate_region(r.data(), 4, 2), -EBUSY);
    EXPECT_EQ(bitmap_allocate_region(r.data(), 64, 7), 0);
    EXPECT_EQ(r[1], ~0UL);
    EXPECT_EQ(r[2], ~0UL);
    EXPECT_EQ(bitmap_find_free_region(r.data(), 256, 7), -ENOMEM);
    bitmap_release_region(r.data(), 64, 7);
    EXPECT_EQ(r[1], 0UL);
    // The block at 128 does not fit in 200 bits; it does in 256.
    EXPECT_EQ(bitmap_find_free_region(r.data(), 200, 7), -ENOMEM);
    EXPECT_EQ(bitmap_find_free_region(r.data(), 256, 7), 128);
}

TEST(Bitmap, OrdAndRemap)
{
    const unsigned int n = 16;
    const bits map = make(n, {2, 4, 9});
    EXPECT_EQ(bitmap_pos_to_ord(map.data(), 9, n), 2);
    EXPECT_EQ(bitmap_pos_to_ord(map.data(), 3, n), -1);
    EXPECT_EQ(bitmap_pos_to_ord(map.data(), 20, n), -1);

    // old {2,4,9} -> new {10,11}: 2->10, 4->11, 9->10 (wrapping by weight).
    const bits old = map, nw = make(n, {10, 11});
    EXPECT_EQ(bitmap_bitremap(4, old.data(), nw.data(), n), 11);
    EXPECT_EQ(bitmap_bitremap(9, old.data(), nw.data(), n), 10);
    EXPECT_EQ(bitmap_bitremap(5, old.data(), nw.data(), n), 5);
    EXPECT_EQ(bitmap_bitremap(4, old.data(), make(n, {}).data(), n), 4);
    bits dst(1, ~0UL);
    bitmap_remap(dst.data(), make(n, {2, 5, 9}).data(), old.data(), nw.data(), n);
    EXPECT_EQ(members(dst, n), (std::set<unsigned int>{5, 10}));

    bitmap_onto(dst.data(), make(n, {0, 2}).data(), make(n, {3, 6, 7, 12}).data(), n);
    EXPECT_EQ(members(dst, n), (std::set<unsigned int>{3, 7}));
    bitmap_fold(dst.data(), make(n, {1, 5, 14}).data(), 4, n);
    EXPECT_EQ(members(dst, n), (std::set<unsigned int>{1, 2}));

    bits same = make(n, {1});
    bitmap_remap(same.data(), same.data(), old.data(), nw.data(), n);
    EXPECT_EQ(members(same, n), (std::set<unsigned int>{1}));
}

TEST(Bitops, CountHelpers)
{
    EXPECT_EQ(kovra_libc::__clzsi2(0), 32);
    EXPECT_EQ(kovra_libc::__clzsi2(1), 31);
    EXPECT_EQ(kovra_libc::__clzdi2(0), 64);
    EXPECT_EQ(kovra_libc::__clzdi2(1L << 40), 23);
    EXPECT_EQ(kovra_libc::__ctzsi2(0), 64);
    EXPECT_EQ(kovra_libc::__ctzsi2(INT_MIN), 31);
    EXPECT_EQ(kovra_libc::__ctzdi2(0), 64);
    EXPECT_EQ(kovra_libc::__ctzdi2(1L << 40), 40);
}

class CpumaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ids = nr_cpu_ids;
        nr_cpu_ids = 8;
        cpumask_clear(&__cpu_online_mask);
        for (unsigned int c = 0; c < 8; c++)
            cpumask_set_cpu(c, &__cpu_online_mask);
        atomic_set(&__num_online_cpus, 8);
        cpumask_clear(&node_to_cpumask_map[0]);
        cpumask_clear(&node_to_cpumask_map[1]);
        for (unsigned int c = 0; c < 8; c++)
            cpumask_set_cpu(c, &node_to_cpumask_map[c < 4 ? 1 : 0]);
    }
    void TearDown() override { nr_cpu_ids = saved_ids; }
    unsigned int saved_ids = 0;
};

TEST_F(CpumaskTest, NextWrapVisitsEachOnce)
{
    cpumask m;
    cpumask_clear(&m);
    for (unsigned int c : {1u, 3u, 4u, 6u})
        cpumask_set_cpu(c, &m);
    for (int start : {0, 3, 5, 7}) {
        std::vector<int> seen;
        int cpu;
        for_each_cpu_wrap(cpu, &m, start)
            seen.push_back(cpu);
        std::vector<int> want;
        for (int k = 0; k < 8; k++) {
            const int c = (start + k) % 8;
            if (cpumask_test_cpu(c, &m))
                want.push_back(c);
        }
        EXPECT_EQ(seen, want) << start;
    }
}

TEST_F(CpumaskTest, LocalSpreadPrefersTheNode)
{
    EXPECT_EQ(cpumask_local_spread(0, -1), 0u);
    EXPECT_EQ(cpumask_local_spread(10, -1), 2u);
    EXPECT_EQ(cpumask_local_spread(0, 0), 4u);
    EXPECT_EQ(cpumask_local_spread(3, 0), 7u);
    EXPECT_EQ(cpumask_local_spread(4, 0), 0u);
    EXPECT_EQ(cpumask_local_spread(1, 1), 1u);
    EXPECT_EQ(cpumask_local_spread(5, 1), 5u);
}

TEST_F(CpumaskTest, DistributeCyclesThroughTheMask)
{
    cpumask m;
    cpumask_clear(&m);
    for (unsigned int c : {2u, 5u, 7u})
        cpumask_set_cpu(c, &m);
    std::multiset<unsigned int> picks;
    for (int i = 0; i < 6; i++)
        picks.insert(cpumask_any_distribute(&m));
    EXPECT_EQ(picks, (std::multiset<unsigned int>{2, 2, 5, 5, 7, 7}));
    cpumask none;
    cpumask_clear(&none);
    EXPECT_EQ(cpumask_any_and_distribute(&m, &none), nr_cpu_ids);
}

TEST_F(CpumaskTest, TextForms)
{
    cpumask m;
    EXPECT_EQ(cpulist_parse("1,3-4\n", &m), 0);
    EXPECT_EQ(cpumask_weight(&m), 3u);
    EXPECT_EQ(cpulist_parse("8", &m), -ERANGE);
    EXPECT_EQ(cpumask_parse("1a\n", &m), 0);
    EXPECT_TRUE(cpumask_test_cpu(1, &m) && cpumask_test_cpu(3, &m) && cpumask_test_cpu(4, &m));
    EXPECT_EQ(cpumask_parse("1ff", &m), -EOVERFLOW);
}

} // namespace
