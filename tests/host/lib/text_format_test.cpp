// Sizes as text, escaping, hex dumps and sequence buffers.

#include <gtest/gtest.h>

#include <kernel_env.h>
#include <kovra/hexdump.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/slab.h>
#include <kovra/string_helpers.h>
#include <kovra/vsprintf.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct SizeCase {
    u64 size, blk;
    string_size_units units;
    const char *text;
};

TEST(StringGetSize, Cases)
{
    for (const SizeCase &c : std::initializer_list<SizeCase>{
             {0, 512, SIZE_UNITS_10, "0 B"},
             {1000, 0, SIZE_UNITS_2, "0 B"},
             {1, 1, SIZE_UNITS_10, "1.00 B"},
             {999, 1, SIZE_UNITS_10, "999 B"},
             {1000, 512, SIZE_UNITS_10, "512 kB"},
             {123456789, 1, SIZE_UNITS_10, "123 MB"},
             {1536, 1, SIZE_UNITS_2, "1.50 KiB"},
             {999999, 1, SIZE_UNITS_10, "1000 kB"}, // carries, but not into MB
             {1990, 1, SIZE_UNITS_10, "1.99 kB"},
             {1995, 1, SIZE_UNITS_10, "2.00 kB"},
             {1025, 1, SIZE_UNITS_2, "1.00 KiB"},
             {4096, 8, SIZE_UNITS_2, "32.0 KiB"},
             {1ULL << 40, 1, SIZE_UNITS_2, "1.00 TiB"},
             // Both factors above 32 bits: reduced before multiplying.
             {1ULL << 40, 1ULL << 40, SIZE_UNITS_2, "1.00 YiB"},
             {1ULL << 50, 1ULL << 40, SIZE_UNITS_2, "1.00 UNK"},
             {~0ULL, ~0ULL, SIZE_UNITS_10, "340 UNK"},
         }) {
        char buf[32];
        std::memset(buf, '#', sizeof(buf));
        string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << c.size << " x " << c.blk;
    }
}

TEST(StringGetSize, TruncatesToTheBuffer)
{
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    string_get_size(1536, 1, SIZE_UNITS_2, buf, 5);
    EXPECT_STREQ(buf, "1.50");
    EXPECT_EQ(buf[5], '#');
}

struct EscapeCase {
    std::string src;
    unsigned int flags;
    const char *only;
    std::string out;
};

TEST(StringEscapeMem, Rules)
{
    for (const EscapeCase &c : std::initializer_list<EscapeCase>{
             {std::string(1, '\0'), ESC_ANY, nullptr, "\\0"},
             {std::string(1, '\0'), ESC_OCTAL, nullptr, "\\000"},
             {"\t", ESC_HEX, nullptr, "\\x09"},
             {"\t\n\v\f\r", ESC_SPACE, nullptr, "\\t\\n\\v\\f\\r"},
             {"\\\"\a\x1b", ESC_SPECIAL, nullptr, "\\\\\\\"\\a\\e"},
             {"a\x01\xe9", ESC_ANY_NP, nullptr, "a\\001\xe9"},
             {"a\x01\xe9", ESC_NAP | ESC_OCTAL, nullptr, "a\\001\\351"},
             {"a\x01\xff", ESC_NA | ESC_HEX, nullptr, "a\x01\\xff"},
             {"\x01\x02", ESC_SPACE, nullptr, "\x01\x02"}, // no class applies
             // An explicit set restricts escaping to its members ...
             {"ab\n", ESC_OCTAL, "a", "\\141b\n"},
             // ... or, with ESC_APPEND, adds them to the classes, even to
             // printable ones the class flags would leave alone.
             {"ab\x01", ESC_NAP | ESC_OCTAL | ESC_APPEND, "a", "\\141b\\001"},
             {"ab", ESC_OCTAL, "", "\\141\\142"}, // an empty set is no set
         }) {
        char dst[64];
        const int len =
            string_escape_mem(c.src.data(), c.src.size(), dst, sizeof(dst), c.flags, c.only);
        EXPECT_EQ(std::string(dst, len), c.out) << c.src;
    }
}

TEST(StringEscapeMem, MeasuresWhatDoesNotFit)
{
    const char src[] = "a\tb\x01";
    const std::string full = "a\\tb\\001";
    EXPECT_EQ(string_escape_mem(src, 4, nullptr, 0, ESC_ANY_NP, nullptr), 8);
    for (size_t osz = 0; osz <= full.size(); osz++) {
        char dst[16];
        std::memset(dst, '#', sizeof(dst));
        EXPECT_EQ(string_escape_mem(src, 4, dst, osz, ESC_ANY_NP, nullptr), 8);
        EXPECT_EQ(std::string(dst, osz), full.substr(0, osz));
        EXPECT_EQ(dst[osz], '#') << osz;
    }
}

struct UnescapeCase {
    const char *src;
    unsigned int flags;
    std::string out;
};

TEST(StringUnescape, Rules)
{
    for (const UnescapeCase &c : std::initializer_list<UnescapeCase>{
             {"\\101", UNESC_OCTAL, "A"},
             {"\\x4", UNESC_HEX, "\x04"},
             {"\\x41z", UNESC_HEX, "Az"},
             {"\\xg", UNESC_HEX, "\\xg"}, // "\x" without a digit is not an escape
             {"\\q", UNESC_ANY, "\\q"},
             {"\\n\\t\\v\\f\\r", UNESC_SPACE, "\n\t\v\f\r"},
             {"\\n", UNESC_OCTAL | UNESC_HEX | UNESC_SPECIAL, "\\n"},
             {"\\\"\\\\\\a\\e", UNESC_SPECIAL, "\"\\\a\x1b"},
             {"\\400", UNESC_OCTAL, " 0"},  // digits stop once the value reaches 32
             {"\\0377", UNESC_OCTAL, "\0377"}, // three digits at most
             {"\\18", UNESC_OCTAL, "\0018"},
             {"a\\", UNESC_ANY, "a\\"},
         }) {
        char src[32], dst[32];
        std::strcpy(src, c.src);
        const int len = string_unescape(src, dst, sizeof(dst), c.flags);
        EXPECT_EQ(std::string(dst, len), c.out) << c.src;
        EXPECT_EQ(dst[len], '\0');
    }
}

TEST(StringUnescape, StaysWithinSize)
{
    char src[] = "ab\\ncdef";
    char dst[16];
    std::memset(dst, '#', sizeof(dst));
    EXPECT_EQ(string_unescape(src, dst, 5, UNESC_ANY), 4);
    EXPECT_STREQ(dst, "ab\nc");
    // Room for one character only: the backslash is taken as itself.
    EXPECT_EQ(string_unescape(src, dst, 4, UNESC_ANY), 3);
    EXPECT_STREQ(dst, "ab\\");
    std::memset(dst, '#', sizeof(dst));
    EXPECT_EQ(string_unescape(src, dst, 0, UNESC_ANY), 0);
    EXPECT_EQ(dst[0], '#');
}

TEST(KstrdupQuotable, EscapesControlsQuotesAndBackslash)
{
    char *q = kstrdup_quotable("a\nb\"c\\ d\xe9", GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "a\\x0ab\\x22c\\x5c d\xe9");
    kfree(q);
    EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
    kovra_fail_allocation_after(0);
    EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
    kovra_allocations_succeed();
}

TEST(Strarray, BuildsAndFrees)
{
    char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 11);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "gpio-0");
    EXPECT_STREQ(names[10], "gpio-10");
    EXPECT_EQ(names[11], nullptr);
    kfree_strarray(names, 11);
    kfree_strarray(nullptr, 3);
    // A failure half way frees what was built (the sanitizer sees leaks).
    kovra_fail_allocation_after(3);
    EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", 5), nullptr);
    kovra_allocations_succeed();
}

TEST(MemcatP, JoinsPointerArrays)
{
    int x[4];
    void *a[] = {&x[0], &x[1], nullptr};
    void *b[] = {&x[2], nullptr};
    void *none[] = {nullptr};
    void **ab = __memcat_p(a, b);
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(std::vector<void *>(ab, ab + 4), (std::vector<void *>{&x[0], &x[1], &x[2], nullptr}));
    kfree(ab);
    void **nn = __memcat_p(none, none);
    ASSERT_NE(nn, nullptr);
    EXPECT_EQ(nn[0], nullptr);
    kfree(nn);
    kovra_fail_allocation_after(0);
    EXPECT_EQ(__memcat_p(a, b), nullptr);
    kovra_allocations_succeed();
}

struct DumpCase {
    std::vector<u8> bytes;
    int rowsize, groupsize;
    bool ascii;
    std::string line;
};

std::vector<u8> iota_bytes(size_t n, u8 first = 0)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<u8>(first + i);
    return v;
}

TEST(HexDumpToBuffer, Rows)
{
    for (const DumpCase &c : std::initializer_list<DumpCase>{
             {{0, 1, 2, 3}, 16, 4, false, "03020100"},
             {{0, 1, 2, 3}, 16, 2, false, "0100 0302"},
             {iota_bytes(8), 16, 8, false, "0706050403020100"},
             {iota_bytes(16), 16, 1, false, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
             {{0xab, 0xcd, 0xef}, 16, 3, false, "ab cd ef"},    // not a power of two
             {iota_bytes(6), 16, 4, false, "00 01 02 03 04 05"}, // does not divide the length
             {iota_bytes(20), 20, 8, false,                     // rows are 16 or 32 bytes
              "0706050403020100 0f0e0d0c0b0a0908"},
             {iota_bytes(20), 32, 4, false, "03020100 07060504 0b0a0908 0f0e0d0c 13121110"},
             {{'A', 'B', 1, 0x80}, 16, 1, true,
              "41 42 01 80" + std::string(49 - 11, ' ') + "AB.."},
             {{'A', 'B', 'C', 'D'}, 16, 4, true, "44434241" + std::string(37 - 8, ' ') + "ABCD"},
             {{}, 16, 1, true, ""},
         }) {
        char line[200];
        const int ret = hex_dump_to_buffer(c.bytes.data(), c.bytes.size(), c.rowsize,
                                           c.groupsize, line, sizeof(line), c.ascii);
        EXPECT_EQ(std::string(line), c.line);
        EXPECT_EQ(ret, static_cast<int>(c.line.size()));
    }
}

// A short line buffer stays terminated and the return says what was needed.
TEST(HexDumpToBuffer, ShortBufferReportsTheNeededLength)
{
    const std::vector<u8> bytes = iota_bytes(8, 'a');
    struct Need {
        int groupsize;
        bool ascii;
        int needed;
    };
    for (const Need &n : {Need{1, false, 23}, Need{2, false, 19}, Need{8, false, 16},
                          Need{1, true, 49 + 8}, Need{4, true, 16 * 2 + 4 + 1 + 8}}) {
        char full[200];
        ASSERT_EQ(hex_dump_to_buffer(bytes.data(), 8, 16, n.groupsize, full, sizeof(full),
                                     n.ascii),
                  n.needed);
        for (size_t size = 1; size <= static_cast<size_t>(n.needed); size++) {
            char line[200];
            std::memset(line, '#', sizeof(line));
            EXPECT_EQ(hex_dump_to_buffer(bytes.data(), 8, 16, n.groupsize, line, size, n.ascii),
                      n.needed);
            EXPECT_LT(std::strlen(line), size);
            EXPECT_EQ(line[size], '#');
            EXPECT_EQ(std::string(full).substr(0, std::strlen(line)), line);
        }
        EXPECT_EQ(hex_dump_to_buffer(bytes.data(), 8, 16, n.groupsize, nullptr, 0, n.ascii),
                  n.needed);
    }
}

TEST(PrintHexDump, OneLinePerRow)
{
    const std::vector<u8> bytes = iota_bytes(20, 0x30);
    kovra_take_log();
    print_hex_dump(KERN_INFO, "dev: ", HEX_PREFIX_OFFSET, 16, 1, bytes.data(), bytes.size(),
                   true);
    EXPECT_EQ(kovra_take_log(),
              KERN_INFO "dev: 00000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  "
                        "0123456789:;<=>?\n" KERN_INFO
                        "dev: 00000010: 40 41 42 43" +
                  std::string(49 - 11, ' ') + "@ABC\n");

    // An odd row size is taken as 16, so no byte is skipped.
    print_hex_dump(KERN_ERR, "", HEX_PREFIX_NONE, 64, 4, bytes.data(), bytes.size(), false);
    EXPECT_EQ(kovra_take_log(), KERN_ERR "33323130 37363534 3b3a3938 3f3e3d3c\n" KERN_ERR
                                         "43424140\n");
}

TEST(SeqBuf, PutsNeedsRoomForTheNul)
{
    char buf[8];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    EXPECT_EQ(seq_buf_puts(&s, "abc"), 0);
    EXPECT_EQ(s.len, 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(seq_buf_puts(&s, "defgh"), -1); // five bytes free: no room for the NUL
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
    EXPECT_EQ(s.len, 9u);
    EXPECT_EQ(seq_buf_used(&s), 8u);
    EXPECT_EQ(seq_buf_putc(&s, 'x'), -1); // refused until reset
    seq_buf_clear(&s);
    EXPECT_EQ(seq_buf_puts(&s, "abcdefg"), 0);
    EXPECT_FALSE(seq_buf_has_overflowed(&s));
}

TEST(SeqBuf, PrintfMustLeaveTheNulByte)
{
    char buf[8];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    EXPECT_EQ(seq_buf_printf(&s, "%d", 12), 0);
    EXPECT_EQ(seq_buf_printf(&s, "%s", "abcde"), 0); // 7 used, 1 left for the NUL
    EXPECT_STREQ(buf, "12abcde");
    seq_buf_init(&s, buf, sizeof(buf));
    EXPECT_EQ(seq_buf_printf(&s, "%s", "12345678"), -1); // fills it exactly
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

TEST(SeqBuf, BprintfRendersCapturedArguments)
{
    u32 bin[16];
    ASSERT_GT(bprintf(bin, std::size(bin), "%d-%s", 42, "xy"), 0);
    char buf[8];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    EXPECT_EQ(seq_buf_bprintf(&s, "%d-%s", bin), 0);
    EXPECT_EQ(std::string(buf, s.len), "42-xy");
    EXPECT_EQ(seq_buf_bprintf(&s, "%d-%s", bin), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

TEST(SeqBuf, PutcAndPutmemFillExactly)
{
    char buf[4];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    EXPECT_EQ(seq_buf_putmem(&s, "abc", 3), 0);
    EXPECT_EQ(seq_buf_putc(&s, 'd'), 0);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(seq_buf_putc(&s, 'e'), -1);
    seq_buf_init(&s, buf, sizeof(buf));
    EXPECT_EQ(seq_buf_putmem(&s, "abcde", 5), -1);
    EXPECT_EQ(seq_buf_used(&s), 4u);
}

TEST(SeqBuf, PutmemHexChunksOfEight)
{
    char buf[64] = {};
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    const u8 three[] = {1, 2, 3};
    EXPECT_EQ(seq_buf_putmem_hex(&s, three, 3), 0);
    EXPECT_EQ(std::string(buf, s.len), "030201 ");
    const std::vector<u8> ten = iota_bytes(10, 1);
    seq_buf_clear(&s);
    EXPECT_EQ(seq_buf_putmem_hex(&s, ten.data(), 10), 0);
    EXPECT_EQ(std::string(buf, s.len), "0807060504030201 0a09 ");
    // The second chunk does not fit: the first stays, the buffer overflows.
    seq_buf_init(&s, buf, 20);
    EXPECT_EQ(seq_buf_putmem_hex(&s, ten.data(), 10), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
    EXPECT_EQ(std::string(buf, 17), "0807060504030201 ");
}

TEST(SeqBuf, HexDumpStopsAtTheFirstFailure)
{
    const std::vector<u8> bytes = iota_bytes(20, 0x41);
    char buf[256];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    EXPECT_EQ(seq_buf_hex_dump(&s, "> ", HEX_PREFIX_OFFSET, 16, 4, bytes.data(), 20, false), 0);
    EXPECT_EQ(std::string(buf, s.len), "> 00000000: 44434241 48474645 4c4b4a49 504f4e4d\n"
                                       "> 00000010: 54535251\n");
    seq_buf_init(&s, buf, 50);
    EXPECT_EQ(seq_buf_hex_dump(&s, "> ", HEX_PREFIX_OFFSET, 16, 4, bytes.data(), 20, false), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

TEST(SeqBuf, EmptyBufferWarnsAndOverflows)
{
    seq_buf s;
    seq_buf_init(&s, nullptr, 0);
    kovra_take_log();
    EXPECT_EQ(seq_buf_putc(&s, 'a'), -1);
    EXPECT_NE(kovra_take_log().find("seq_buf"), std::string::npos);
    EXPECT_EQ(seq_buf_printf(&s, "x"), -1);
    kovra_take_log();
}

} // namespace
