// Decoders against streams the host's own compressors produce.
#include "decompress_util.h"

#include <kovra/decompress/bunzip2.h>
#include <kovra/decompress/generic.h>
#include <kovra/decompress/inflate.h>
#include <kovra/decompress/unlz4.h>
#include <kovra/decompress/unlzma.h>
#include <kovra/decompress/unlzo.h>
#include <kovra/decompress/unxz.h>
#include <kovra/decompress/unzstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

struct format_case {
    const char *name;      // decompress_method's name
    const char *command;   // compressor reading stdin, writing stdout
    decompress_fn fn;
    bool checked;          // the format carries checksums over its data
};

const format_case formats[] = {
    {"gzip", "gzip -c -n", gunzip, true},
    {"bzip2", "bzip2 -c -1", bunzip2, true},
    {"xz", "xz -c", unxz, true},
    {"lzma", "lzma -c", unlzma, false},
    {"lzo", "lzop -c", unlzo, true},
    {"lz4", "lz4 -l -c", unlz4, false},
    {"zstd", "zstd -c -q", unzstd, true},
};

void PrintTo(const format_case &f, std::ostream *os)
{
    *os << f.name;
}

bytes compress_with(const temp_dir &dir, const char *command, const bytes &data)
{
    write_file(dir.file("in"), data);
    EXPECT_TRUE(run(std::string(command) + " < " + dir.file("in") + " > " + dir.file("out")))
        << command;
    return read_file(dir.file("out"));
}

// The calling form gives a decoder no size for the caller's buffer: damaged
// input may decode to more than the original, so whole-buffer runs on it get
// room to spare (runs through flush need none).
size_t damaged_room(const bytes &data)
{
    return 2 * data.size() + (1 << 20);
}

class Formats : public ::testing::TestWithParam<format_case> {};

TEST_P(Formats, RoundTripEveryMode)
{
    const format_case &f = GetParam();
    temp_dir dir;
    for (size_t size : {size_t(0), size_t(1), size_t(5000), size_t(600000)}) {
        bytes data = make_data(size, uint32_t(size) + 7);
        bytes packed = compress_with(dir, f.command, data);
        ASSERT_GE(packed.size(), 2u);

        const char *name = nullptr;
        EXPECT_EQ(decompress_method(packed.data(), long(packed.size()), &name), f.fn);
        EXPECT_STREQ(name, f.name);

        decode_result whole = decode_buffer(f.fn, packed, data.size());
        ASSERT_EQ(whole.ret, 0) << f.name << " size " << size << ": " << whole.message;
        EXPECT_TRUE(whole.out == data) << f.name << " size " << size;
        EXPECT_EQ(whole.pos, long(packed.size())) << f.name << " size " << size;

        for (size_t piece : {size_t(1) << 30, size_t(777)}) {
            decode_result streamed = decode_stream(f.fn, packed, piece);
            ASSERT_EQ(streamed.ret, 0) << f.name << " size " << size << ": " << streamed.message;
            EXPECT_TRUE(streamed.out == data) << f.name << " size " << size << " piece " << piece;
        }
    }
}

// A cut stream is refused wherever the cut falls; the legacy LZ4 frame, which
// has no end marker, cannot tell a cut at a chunk boundary (or inside the
// next size field, which is how padding after an archive looks) from the end.
TEST_P(Formats, TruncatedInputIsRefused)
{
    const format_case &f = GetParam();
    temp_dir dir;
    bytes data = make_data(300000, 99);
    bytes packed = compress_with(dir, f.command, data);
    std::mt19937 rng(5);
    std::vector<size_t> cuts = {0, 1, 2, 3, 5, 11, packed.size() / 2, packed.size() - 1};
    for (int i = 0; i < 12; i++)
        cuts.push_back(rng() % packed.size());
    for (size_t cut : cuts) {
        if (std::string(f.name) == "lz4" && cut >= 4 && cut < 8)
            continue;
        bytes shortened(packed.begin(), packed.begin() + long(cut));
        decode_result whole = decode_buffer(f.fn, shortened, damaged_room(data));
        EXPECT_LT(whole.ret, 0) << f.name << " cut at " << cut;
        decode_result streamed = decode_stream(f.fn, shortened, 1000);
        EXPECT_LT(streamed.ret, 0) << f.name << " cut at " << cut;
    }
}

// Damage in the payload fails every checksummed format; the others must at
// least stay inside their buffers (the sanitizer watches).
TEST_P(Formats, CorruptPayloadIsRefused)
{
    const format_case &f = GetParam();
    temp_dir dir;
    bytes data = make_data(300000, 1234);
    bytes packed = compress_with(dir, f.command, data);
    std::mt19937 rng(77);
    for (int i = 0; i < 24; i++) {
        bytes bad = packed;
        size_t at = packed.size() / 4 + rng() % (packed.size() / 2);
        bad[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
        decode_result whole = decode_buffer(f.fn, bad, damaged_room(data));
        decode_result streamed = decode_stream(f.fn, bad, 4096);
        if (f.checked) {
            EXPECT_LT(whole.ret, 0) << f.name << " flip at " << at;
            EXPECT_LT(streamed.ret, 0) << f.name << " flip at " << at;
            EXPECT_FALSE(streamed.message.empty() && std::string(f.name) != "bzip2")
                << f.name << " flip at " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Host, Formats, ::testing::ValuesIn(formats),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DecompressMethod, ShortAndUnknownInput)
{
    const unsigned char one[] = {0x1f};
    const unsigned char unknown[] = {0x50, 0x4b, 0x03, 0x04};
    const char *name = "unset";
    EXPECT_EQ(decompress_method(one, 1, &name), nullptr);
    EXPECT_EQ(name, nullptr);
    name = "unset";
    EXPECT_EQ(decompress_method(unknown, 4, &name), nullptr);
    EXPECT_EQ(name, nullptr);
}

struct message_case {
    const char *what;
    decompress_fn fn;
    bytes input;
    const char *message;
};

TEST(Decompress, RefusalMessages)
{
    const message_case cases[] = {
        {"gzip magic 1f 9e", gunzip, {0x1f, 0x9e, 8, 0, 0, 0, 0, 0, 0, 3, 1, 2}, "Not a gzip file"},
        {"gzip name runs off the end", gunzip, {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'},
         "header error"},
        {"lzma properties 225", unlzma, {225, 0, 0, 1, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0, 0, 0, 0, 0}, "bad header"},
        {"xz wrong magic", unxz, {0xfd, '7', 'z', 'X', 'Z', 1, 0, 0, 0, 0, 0, 0}, 
         "Input is not in the XZ format (wrong magic bytes)"},
        {"zstd wrong magic", unzstd, {0x28, 0xb5, 0x2f, 0xfe, 0, 0, 0, 0},
         "Input is not in the ZSTD format (wrong magic bytes)"},
        {"lz4 wrong magic", unlz4, {0x02, 0x21, 0x4c, 0x19, 0, 0, 0, 0}, "invalid header"},
        {"lz4 chunk past the end", unlz4, {0x02, 0x21, 0x4c, 0x18, 0x10, 0, 0, 0, 1},
         "data corrupted"},
        {"lzo wrong magic", unlzo, bytes(40, 0x89), "invalid header"},
    };
    for (const message_case &c : cases) {
        decode_result r = decode_buffer(c.fn, c.input, 64);
        EXPECT_LT(r.ret, 0) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
}

TEST(Decompress, TruncationMessages)
{
    temp_dir dir;
    bytes data = make_data(100000, 3);
    bytes xz = compress_with(dir, "xz -c", data);
    bytes zst = compress_with(dir, "zstd -c -q", data);
    xz.resize(xz.size() - 10);
    zst.resize(zst.size() - 10);
    EXPECT_EQ(decode_stream(unxz, xz, 512).message, "XZ-compressed data is corrupt");
    EXPECT_EQ(decode_stream(unzstd, zst, 512).message, "ZSTD-compressed data is truncated");
}

TEST(Gunzip, TrailerIsChecked)
{
    temp_dir dir;
    bytes data = make_data(20000, 8);
    bytes gz = compress_with(dir, "gzip -c -n", data);
    struct { size_t offset_from_end; const char *message; } cases[] = {
        {8, "crc error"}, {1, "length error"}};
    for (auto &c : cases) {
        bytes bad = gz;
        bad[bad.size() - c.offset_from_end] ^= 1;
        EXPECT_EQ(decode_buffer(gunzip, bad, data.size()).message, c.message);
        EXPECT_EQ(decode_stream(gunzip, bad, 300).message, c.message);
    }
}

TEST(Unlz4, RepeatedMagicStartsAnotherFrame)
{
    temp_dir dir;
    bytes a = make_data(70000, 1), b = make_data(30000, 2);
    bytes pa = compress_with(dir, "lz4 -l -c", a), pb = compress_with(dir, "lz4 -l -c", b);
    bytes both = pa;
    both.insert(both.end(), pb.begin(), pb.end());
    bytes expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    decode_result r = decode_buffer(unlz4, both, expect.size());
    ASSERT_EQ(r.ret, 0) << r.message;
    EXPECT_TRUE(r.out == expect);
    EXPECT_EQ(r.pos, long(both.size()));
}

// An archive in a boot image is followed by padding to a word boundary:
// fewer bytes than a size field end the stream and are not consumed.
TEST(Unlz4, ShortTailEndsTheStream)
{
    temp_dir dir;
    bytes data = make_data(5000, 3);
    bytes packed = compress_with(dir, "lz4 -l -c", data);
    for (size_t pad = 1; pad < 4; pad++) {
        bytes padded = packed;
        padded.insert(padded.end(), pad, 0);
        decode_result r = decode_buffer(unlz4, padded, data.size());
        ASSERT_EQ(r.ret, 0) << pad << ": " << r.message;
        EXPECT_TRUE(r.out == data);
        EXPECT_EQ(r.pos, long(packed.size()));
    }
}

TEST(Unlzo, BlockLengthLimit)
{
    temp_dir dir;
    bytes data = make_data(1000, 4);
    bytes lzo = compress_with(dir, "lzop -c", data);
    // The first block's uncompressed length follows the header; the header
    // ends with its name (empty from stdin) and checksum.
    decode_result good = decode_buffer(unlzo, lzo, data.size());
    ASSERT_EQ(good.ret, 0) << good.message;
    size_t tail = size_t(good.pos);
    ASSERT_EQ(tail, lzo.size());
    // Locate the block by its length field: the data's size, big-endian.
    size_t at = 0;
    for (size_t i = 9; i + 4 <= lzo.size(); i++)
        if (lzo[i] == 0 && lzo[i + 1] == 0 && lzo[i + 2] == (1000 >> 8) && lzo[i + 3] == (1000 & 255)) {
            at = i;
            break;
        }
    ASSERT_NE(at, 0u);
    bytes bad = lzo;
    const unsigned int too_long = 256 * 1024 + 1;
    bad[at] = too_long >> 24;
    bad[at + 1] = (too_long >> 16) & 255;
    bad[at + 2] = (too_long >> 8) & 255;
    bad[at + 3] = too_long & 255;
    EXPECT_EQ(decode_buffer(unlzo, bad, data.size()).message, "dest len longer than block size");
}

TEST(Bunzip2, HandMadeStreams)
{
    // "BZh9", end-of-stream magic, combined CRC 0.
    const bytes empty = {'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
    decode_result r = decode_buffer(bunzip2, empty, 1);
    EXPECT_EQ(r.ret, 0) << r.message;

    bytes digit0 = empty;
    digit0[3] = '0';
    r = decode_buffer(bunzip2, digit0, 1);
    EXPECT_EQ(r.ret, -2);
    EXPECT_TRUE(r.message.empty());
    bytes letter = empty;
    letter[2] = 'H';
    EXPECT_EQ(decode_buffer(bunzip2, letter, 1).ret, -2);

    // A block header with the randomised bit set.
    const bytes randomised = {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59,
                              0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0};
    EXPECT_EQ(decode_buffer(bunzip2, randomised, 1).ret, -7);
}

TEST(Bunzip2, StopsAfterFirstStream)
{
    temp_dir dir;
    bytes a = make_data(50000, 10), b = make_data(100, 11);
    bytes pa = compress_with(dir, "bzip2 -c", a), pb = compress_with(dir, "bzip2 -c", b);
    bytes both = pa;
    both.insert(both.end(), pb.begin(), pb.end());
    decode_result r = decode_stream(bunzip2, both, 1 << 20);
    ASSERT_EQ(r.ret, 0) << r.message;
    EXPECT_TRUE(r.out == a);
}

TEST(Unlzma, SmallDictionaryFlushesWholeWindows)
{
    temp_dir dir;
    bytes data = make_data(10 * 1024, 12);
    bytes packed = compress_with(dir, "xz --format=lzma --lzma1=dict=4KiB -c", data);
    decode_result r = decode_stream(unlzma, packed, 100);
    ASSERT_EQ(r.ret, 0) << r.message;
    EXPECT_TRUE(r.out == data);
    EXPECT_EQ(r.flushes, (std::vector<size_t>{4096, 4096, 2048}));
}

TEST(Unlzma, KnownSizeZero)
{
    // Properties 93, dictionary 4 KiB, size 0, then the coder's first 5 bytes.
    const bytes zero = {93, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    decode_result r = decode_buffer(unlzma, zero, 1);
    EXPECT_EQ(r.ret, 0) << r.message;
    EXPECT_EQ(r.pos, 18);
}

} // namespace
