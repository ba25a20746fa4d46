// The entry code's choice of displacement, run on hand-built device trees.

#include <asm/kaslr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A flattened tree written token by token; sizes in the header follow the
// blocks unless a test breaks them on purpose.
struct fdt_builder {
    std::vector<uint8_t> structs, strings;

    static void put32(std::vector<uint8_t> &v, uint32_t x)
    {
        for (int s = 24; s >= 0; s -= 8)
            v.push_back(static_cast<uint8_t>(x >> s));
    }
    void pad() { while (structs.size() % 4) structs.push_back(0); }
    fdt_builder &begin(const std::string &name)
    {
        put32(structs, 1);
        structs.insert(structs.end(), name.begin(), name.end());
        structs.push_back(0);
        pad();
        return *this;
    }
    fdt_builder &end()
    {
        put32(structs, 2);
        return *this;
    }
    fdt_builder &prop(const std::string &name, const std::vector<uint8_t> &value)
    {
        put32(structs, 3);
        put32(structs, static_cast<uint32_t>(value.size()));
        put32(structs, static_cast<uint32_t>(strings.size()));
        strings.insert(strings.end(), name.begin(), name.end());
        strings.push_back(0);
        structs.insert(structs.end(), value.begin(), value.end());
        pad();
        return *this;
    }
    fdt_builder &prop_str(const std::string &name, const std::string &s)
    {
        std::vector<uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        return prop(name, v);
    }
    std::vector<uint8_t> blob()
    {
        std::vector<uint8_t> b;
        put32(structs, 9);
        const uint32_t off_struct = 56;
        const uint32_t off_strings = off_struct + static_cast<uint32_t>(structs.size());
        const uint32_t total = off_strings + static_cast<uint32_t>(strings.size());
        for (uint32_t x : {0xd00dfeedU, total, off_struct, off_strings, 40U, 17U, 16U, 0U,
                           static_cast<uint32_t>(strings.size()),
                           static_cast<uint32_t>(structs.size())})
            put32(b, x);
        b.resize(off_struct, 0); // memory reservation map: one empty entry
        b.insert(b.end(), structs.begin(), structs.end());
        b.insert(b.end(), strings.begin(), strings.end());
        return b;
    }
};

std::vector<uint8_t> be64(uint64_t x)
{
    std::vector<uint8_t> v;
    for (int s = 56; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
    return v;
}

std::vector<uint8_t> tree(const char *bootargs, const std::vector<uint8_t> *seed)
{
    fdt_builder b;
    b.begin("").prop_str("compatible", "test").begin("chosen");
    if (bootargs)
        b.prop_str("bootargs", bootargs);
    if (seed)
        b.prop("kaslr-seed", *seed);
    b.end().end();
    return b.blob();
}

// The stand-in for the random-number instruction.
int hw_calls;
bool hw_ok;
uint64_t hw_value;
bool fake_hw(u64 *seed)
{
    hw_calls++;
    *seed = hw_value;
    return hw_ok;
}

u64 choose(std::vector<uint8_t> &blob, bool hw = false, uint64_t value = 0)
{
    hw_calls = 0;
    hw_ok = hw;
    hw_value = value;
    return kaslr_early_displacement(blob.data(), fake_hw);
}

constexpr u64 BASE = 1ULL << 45;
constexpr u64 MASK = (1ULL << 46) - 1;

TEST(KaslrEarly, NokaslrCountsAsAnyWholeWord)
{
    struct {
        const char *cmdline;
        bool off;
    } cases[] = {
        {"nokaslr", true},
        {"nokaslrfoo", false}, // a word of its own, not a prefix
        {"console=ttyAMA0 nokaslr", true},
        {"xnokaslr nokaslr", true}, // a later whole word still counts
        {"a\tnokaslr", true},
        {"kaslr.disabled=1 quiet", true},
        {"kaslr.disabled=0", false},
        {"", false},
        {"kaslr nokasl", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(__pi_cmdline_contains_nokaslr(c.cmdline), c.off) << c.cmdline;
}

TEST(KaslrEarly, SeedPropertyIsUsedAndWiped)
{
    const auto seed = be64(0xfedcba9876543210ULL);
    auto blob = tree("earlycon", &seed);
    EXPECT_EQ(choose(blob, true, 1), BASE + (0xfedcba9876543210ULL & MASK));
    EXPECT_EQ(hw_calls, 0);

    chosen_props c;
    ASSERT_TRUE(fdt_find_chosen(blob.data(), c));
    ASSERT_EQ(c.seed_len, 8U);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(c.seed[i], 0) << i;
    // Once wiped, the same tree has only the hardware to offer.
    EXPECT_EQ(choose(blob, false), 0U);
    EXPECT_EQ(hw_calls, 1);
}

TEST(KaslrEarly, FallbacksWhenTheSeedIsUnusable)
{
    const auto zero = be64(0), short_seed = std::vector<uint8_t>{1, 2, 3, 4};
    struct {
        const char *name;
        const std::vector<uint8_t> *seed;
        bool hw;
        u64 want;
    } cases[] = {
        {"zero seed, hardware", &zero, true, BASE + (0x123456789abcdefULL & MASK)},
        {"zero seed, no hardware", &zero, false, 0},
        {"short seed, hardware", &short_seed, true, BASE + (0x123456789abcdefULL & MASK)},
        {"no seed, no hardware", nullptr, false, 0},
    };
    for (const auto &c : cases) {
        auto blob = tree("", c.seed);
        EXPECT_EQ(choose(blob, c.hw, 0x123456789abcdefULL), c.want) << c.name;
        EXPECT_EQ(hw_calls, 1) << c.name;
    }
    // A short property is not the seed: it is left as it was.
    auto blob = tree("", &short_seed);
    choose(blob);
    chosen_props c;
    ASSERT_TRUE(fdt_find_chosen(blob.data(), c));
    EXPECT_EQ(std::vector<uint8_t>(c.seed, c.seed + c.seed_len), short_seed);
}

TEST(KaslrEarly, DisplacementStaysInRange)
{
    for (uint64_t s : {1ULL, ~0ULL, MASK, MASK + 1}) {
        const auto seed = be64(s);
        auto blob = tree(nullptr, &seed);
        const u64 d = choose(blob);
        EXPECT_GE(d, BASE);
        EXPECT_LT(d, BASE + MASK + 1);
    }
}

TEST(KaslrEarly, NokaslrLeavesTheSeedAlone)
{
    const auto seed = be64(42);
    auto blob = tree("earlycon nokaslr", &seed);
    EXPECT_EQ(choose(blob, true, 7), 0U);
    EXPECT_EQ(hw_calls, 0);
    chosen_props c;
    ASSERT_TRUE(fdt_find_chosen(blob.data(), c));
    EXPECT_EQ(std::vector<uint8_t>(c.seed, c.seed + 8), seed);
}

TEST(KaslrEarly, ChosenLookup)
{
    const auto seed = be64(5);
    // A unit address still names /chosen; a longer name does not; only
    // properties of the node itself count, not those of its children.
    {
        fdt_builder b;
        b.begin("").begin("chosen@0").prop_str("bootargs", "nokaslr").end().end();
        auto blob = b.blob();
        EXPECT_EQ(choose(blob, true, 9), 0U);
    }
    {
        fdt_builder b;
        b.begin("").begin("chosenx").prop_str("bootargs", "nokaslr").prop("kaslr-seed", seed);
        b.end().end();
        auto blob = b.blob();
        EXPECT_EQ(choose(blob, true, 9), BASE + 9);
    }
    {
        fdt_builder b;
        b.begin("").begin("chosen").begin("sub").prop("kaslr-seed", seed).end();
        b.prop_str("bootargs", "quiet").end().end();
        auto blob = b.blob();
        EXPECT_EQ(choose(blob, true, 9), BASE + 9);
        chosen_props c;
        ASSERT_TRUE(fdt_find_chosen(blob.data(), c));
        EXPECT_STREQ(c.bootargs, "quiet");
        EXPECT_EQ(c.seed, nullptr);
    }
}

TEST(KaslrEarly, UnterminatedBootargsAreIgnored)
{
    fdt_builder b;
    b.begin("").begin("chosen").prop("bootargs", {'n', 'o', 'k', 'a', 's', 'l', 'r', 'x'});
    b.end().end();
    auto blob = b.blob();
    chosen_props c;
    ASSERT_TRUE(fdt_find_chosen(blob.data(), c));
    EXPECT_EQ(c.bootargs, nullptr);
    EXPECT_EQ(choose(blob, true, 3), BASE + 3);
}

// Offsets in tree("nokaslr", seed): the structure block starts at 56; the
// root's "compatible" property, then /chosen with "bootargs" and the seed.
constexpr size_t BOOTARGS_LEN = 56 + 40 + 4;
constexpr size_t BOOTARGS_NAMEOFF = 56 + 40 + 8;

// Broken blobs: each is cut or patched so that trusting a field would read
// past the end (the sanitizer would catch it); none may yield a /chosen.
TEST(KaslrEarly, MalformedTreesAreRejected)
{
    const auto seed = be64(77);
    const auto good = tree("nokaslr", &seed);
    auto patch32 = [](std::vector<uint8_t> b, size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        return b;
    };
    const uint32_t total = static_cast<uint32_t>(good.size());
    struct {
        const char *name;
        std::vector<uint8_t> blob;
    } cases[] = {
        {"bad magic", patch32(good, 0, 0xd00dfeee)},
        {"huge total size", patch32(good, 4, 64U << 20)},
        {"struct offset past end", patch32(good, 8, total + 4)},
        {"struct size past end", patch32(good, 36, total)},
        {"strings size past end", patch32(good, 32, total)},
        // "bootargs" claims more bytes than there are.
        {"property longer than the block", patch32(good, BOOTARGS_LEN, 0x7fffffff)},
        {"unknown token", patch32(good, 56, 7)},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> exact(c.blob.begin(), c.blob.end());
        exact.shrink_to_fit();
        chosen_props props;
        EXPECT_FALSE(fdt_find_chosen(exact.data(), props) && props.bootargs) << c.name;
        // Whatever was unreadable, nokaslr is not found: the hardware decides.
        EXPECT_EQ(choose(exact, true, 1), BASE + 1) << c.name;
    }
    chosen_props props;
    EXPECT_FALSE(fdt_find_chosen(nullptr, props));

    // A name outside the strings block hides that property only: the seed
    // after it still counts.
    auto bad_name = patch32(good, BOOTARGS_NAMEOFF, 0x10000);
    ASSERT_TRUE(fdt_find_chosen(bad_name.data(), props));
    EXPECT_EQ(props.bootargs, nullptr);
    EXPECT_EQ(choose(bad_name, true, 1), BASE + 77);
}

} // namespace
