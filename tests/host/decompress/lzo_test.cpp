// LZO1X: both stream versions round trip, the compressed forms the format
// fixes, the decoder's result codes, and exchange with the host's lzop.
#include "decompress_util.h"

#include <kovra/decompress/lzo.h>
#include <kovra/decompress/unlzo.h>

#include <gtest/gtest.h>

#include <random>

namespace {

using compress_fn = int (*)(const unsigned char *, size_t, unsigned char *, size_t *, void *);

bytes compress(compress_fn fn, const bytes &in)
{
    std::vector<unsigned short> wrkmem(LZO1X_1_MEM_COMPRESS / sizeof(unsigned short));
    bytes out(lzo1x_worst_compress(in.size()));
    size_t len = out.size();
    EXPECT_EQ(fn(in.data(), in.size(), out.data(), &len, wrkmem.data()), LZO_E_OK);
    out.resize(len);
    return out;
}

int decompress(const bytes &in, bytes &out, size_t room)
{
    out.assign(room, 0);
    size_t len = room;
    int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len);
    out.resize(len);
    return r;
}

bytes far_match_input()
{
    // A 262-byte repeat at distance 16384 + 0x403f: its length field reads
    // like the start of a zero run unless the coder shortens the match.
    std::mt19937 rng(3);
    bytes data(70000);
    for (auto &b : data)
        b = static_cast<unsigned char>(rng());
    const size_t dist = 16384 + 0x403f, at = 100;
    for (size_t i = 0; i < 262; i++)
        data[at + dist + i] = data[at + i];
    return data;
}

TEST(Lzo, RoundTrip)
{
    const compress_fn coders[] = {lzo1x_1_compress, lzorle1x_1_compress, lzo1x_1_compress_safe,
                                  lzorle1x_1_compress_safe};
    std::vector<bytes> inputs = {{}, bytes(1, 'x'), bytes(20, 'y'), bytes(21, 0),
                                 bytes(10000, 0), make_data(300000, 1), far_match_input()};
    for (compress_fn c : coders) {
        for (const bytes &in : inputs) {
            bytes packed = compress(c, in);
            bytes out;
            ASSERT_EQ(decompress(packed, out, in.size()), LZO_E_OK) << in.size();
            EXPECT_TRUE(out == in) << in.size();
        }
    }
}

TEST(Lzo, FixedForms)
{
    EXPECT_EQ(compress(lzo1x_1_compress, {}), (bytes{17, 0, 0}));
    EXPECT_EQ(compress(lzorle1x_1_compress, {}), (bytes{17, 1, 17, 0, 0}));
    bytes small = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(compress(lzo1x_1_compress, small), (bytes{22, 'a', 'b', 'c', 'd', 'e', 17, 0, 0}));

    // Zero runs: at most 2,051 bytes per instruction (24..31, 252, 255, n).
    bytes packed = compress(lzorle1x_1_compress, bytes(10000, 0));
    int runs = 0;
    for (size_t i = 0; i + 2 < packed.size(); i++)
        runs += packed[i] >= 24 && packed[i] <= 31 && packed[i + 1] == 252 && packed[i + 2] == 255;
    EXPECT_GE(runs, 4);
    EXPECT_LT(packed.size(), 60u);
}

TEST(Lzo, CheckedCompressorStopsAtCapacity)
{
    bytes in = make_data(50000, 2);
    bytes full = compress(lzo1x_1_compress, in);
    std::vector<unsigned short> wrkmem(LZO1X_1_MEM_COMPRESS / sizeof(unsigned short));
    for (size_t cap : {size_t(0), size_t(10), full.size() / 2, full.size() - 1}) {
        std::vector<unsigned char> *out = new std::vector<unsigned char>(cap ? cap : 1);
        size_t len = cap;
        EXPECT_EQ(lzo1x_1_compress_safe(in.data(), in.size(), out->data(), &len, wrkmem.data()),
                  LZO_E_OUTPUT_OVERRUN);
        delete out;
    }
    bytes out(full.size());
    size_t len = out.size();
    EXPECT_EQ(lzo1x_1_compress_safe(in.data(), in.size(), out.data(), &len, wrkmem.data()),
              LZO_E_OK);
    EXPECT_EQ(len, full.size());
}

TEST(Lzo, DecoderResultCodes)
{
    bytes in = make_data(5000, 9);
    bytes packed = compress(lzo1x_1_compress, in);
    bytes out;

    bytes extra = packed;
    extra.push_back(0);
    EXPECT_EQ(decompress(extra, out, in.size()), LZO_E_INPUT_NOT_CONSUMED);
    EXPECT_EQ(out.size(), in.size());

    EXPECT_EQ(decompress(bytes{17, 0}, out, 10), LZO_E_INPUT_OVERRUN);
    EXPECT_EQ(decompress(packed, out, in.size() - 1), LZO_E_OUTPUT_OVERRUN);
    for (size_t cut = 3; cut < packed.size(); cut += 97) {
        bytes shortened(packed.begin(), packed.begin() + long(cut));
        int r = decompress(shortened, out, in.size());
        EXPECT_TRUE(r == LZO_E_INPUT_OVERRUN || r == LZO_E_LOOKBEHIND_OVERRUN || r == LZO_E_ERROR)
            << cut << " gave " << r;
    }

    // Four literals, then a match reaching one byte before the output.
    EXPECT_EQ(decompress(bytes{21, 'a', 'b', 'c', 'd', 0x60, 0x00, 17, 0, 0}, out, 64),
              LZO_E_OK);
    EXPECT_EQ(decompress(bytes{21, 'a', 'b', 'c', 'd', 0x70, 0x00, 17, 0, 0}, out, 64),
              LZO_E_LOOKBEHIND_OVERRUN);
    // An end marker with a length other than 3.
    EXPECT_EQ(decompress(bytes{21, 'a', 'b', 'c', 'd', 18, 0, 0}, out, 64), LZO_E_ERROR);
}

unsigned int adler32_of(const bytes &d)
{
    unsigned int a = 1, b = 0;
    for (unsigned char c : d) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put_be32(bytes &out, unsigned int v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<unsigned char>(v >> s));
}

// Wraps our version-0 output in an lzop container and lets the host's lzop
// unpack it; and decodes lzop's own file through the front-end.
TEST(Lzo, ExchangeWithLzop)
{
    temp_dir dir;
    bytes data = make_data(200000, 21);
    write_file(dir.file("data"), data);
    ASSERT_TRUE(run("lzop -c " + dir.file("data") + " > " + dir.file("data.lzo")));
    bytes theirs = read_file(dir.file("data.lzo"));

    decode_result r = decode_buffer(unlzo, theirs, data.size());
    ASSERT_EQ(r.ret, 0) << r.message;
    EXPECT_TRUE(r.out == data);

    // Header taken from lzop's file (its length is what the front-end consumed
    // before the first block), then our blocks.
    decode_result probe = decode_buffer(unlzo, bytes(theirs.begin(), theirs.begin() + 60), 1);
    size_t header_len = 0;
    for (size_t i = 40; i < 60 && !header_len; i++) {
        bytes head(theirs.begin(), theirs.begin() + long(i));
        put_be32(head, 0);
        if (decode_buffer(unlzo, head, 1).ret == 0)
            header_len = i;
    }
    (void)probe;
    ASSERT_NE(header_len, 0u);
    bytes mine(theirs.begin(), theirs.begin() + long(header_len));
    for (size_t off = 0; off < data.size(); off += 256 * 1024) {
        bytes block(data.begin() + long(off),
                    data.begin() + long(std::min(data.size(), off + 256 * 1024)));
        bytes packed = compress(lzo1x_1_compress, block);
        put_be32(mine, unsigned(block.size()));
        put_be32(mine, unsigned(packed.size()));
        put_be32(mine, adler32_of(block));
        mine.insert(mine.end(), packed.begin(), packed.end());
    }
    put_be32(mine, 0);
    write_file(dir.file("mine.lzo"), mine);
    ASSERT_TRUE(run("lzop -d -c " + dir.file("mine.lzo") + " > " + dir.file("mine.out")));
    EXPECT_TRUE(read_file(dir.file("mine.out")) == data);
}

} // namespace
