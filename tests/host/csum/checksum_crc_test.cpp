// Internet checksum, CRCs and SipHash against bitwise references, published
// check values and test vectors.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <kovra/checksum.h>
#include <kovra/crc-ccitt.h>
#include <kovra/crc32.h>
#include <kovra/crc8.h>
#include <kovra/siphash.h>

namespace {

const u8 *digits = reinterpret_cast<const u8 *>("123456789");

// Bit-at-a-time references.
u32 ref_crc_reflected(u32 crc, const u8 *p, size_t n, u32 poly)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    }
    return crc;
}

u32 ref_crc32_be(u32 crc, const u8 *p, size_t n)
{
    while (n--) {
        crc ^= u32(*p++) << 24;
        for (int k = 0; k < 8; k++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
    }
    return crc;
}

// Ones'-complement sum of 16-bit little-endian words, folded.
u16 ref_csum(const u8 *p, size_t n)
{
    u64 sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += p[i] | p[i + 1] << 8;
    if (n & 1)
        sum += p[n - 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

u16 fold(wsum s)
{
    return u16(~csum_fold(s));
}

std::vector<u8> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = u8(rng());
    return v;
}

TEST(Crc32, CheckValues)
{
    EXPECT_EQ(crc32_le(~0u, digits, 9) ^ ~0u, 0xCBF43926u);
    EXPECT_EQ(__crc32c_le(~0u, digits, 9) ^ ~0u, 0xE3069283u);
    EXPECT_EQ(crc32_be(~0u, digits, 9) ^ ~0u, 0xFC891918u);
    EXPECT_EQ(crc32_le_base(~0u, digits, 9) ^ ~0u, 0xCBF43926u);
    EXPECT_EQ(__crc32c_le_base(~0u, digits, 9) ^ ~0u, 0xE3069283u);
    EXPECT_EQ(crc32_be_base(~0u, digits, 9) ^ ~0u, 0xFC891918u);
}

TEST(Crc32, ZeroLengthReturnsSeed)
{
    for (u32 seed : {0u, 1u, 0xdeadbeefu, ~0u}) {
        EXPECT_EQ(crc32_le(seed, digits, 0), seed);
        EXPECT_EQ(__crc32c_le(seed, digits, 0), seed);
        EXPECT_EQ(crc32_be(seed, digits, 0), seed);
    }
}

// Every length and start alignment, against the bitwise references.
TEST(Crc32, MatchesBitwiseAtEveryLengthAndAlignment)
{
    const auto buf = random_bytes(300, 1);
    for (size_t align = 0; align < 8; align++) {
        for (size_t len = 0; len <= 200; len++) {
            const u8 *p = buf.data() + align;
            const u32 seed = u32(len * 0x9e3779b9u);
            ASSERT_EQ(crc32_le(seed, p, len), ref_crc_reflected(seed, p, len, 0xedb88320u))
                << align << " " << len;
            ASSERT_EQ(__crc32c_le(seed, p, len), ref_crc_reflected(seed, p, len, 0x82f63b78u))
                << align << " " << len;
            ASSERT_EQ(crc32_be(seed, p, len), ref_crc32_be(seed, p, len)) << align << " " << len;
        }
    }
}

TEST(Crc32, ShiftCombinesPieces)
{
    const auto buf = random_bytes(4096 + 13, 2);
    for (size_t split : {0ul, 1ul, 3ul, 4ul, 5ul, 64ul, 1000ul, 4096ul + 13}) {
        const size_t blen = buf.size() - split;
        const u32 whole = crc32_le(0x1234u, buf.data(), buf.size());
        const u32 a = crc32_le(0x1234u, buf.data(), split);
        const u32 b = crc32_le(0, buf.data() + split, blen);
        EXPECT_EQ(crc32_le_shift(a, blen) ^ b, whole) << split;

        const u32 wholec = __crc32c_le(~0u, buf.data(), buf.size());
        const u32 ac = __crc32c_le(~0u, buf.data(), split);
        const u32 bc = __crc32c_le(0, buf.data() + split, blen);
        EXPECT_EQ(__crc32c_le_shift(ac, blen) ^ bc, wholec) << split;
    }
    EXPECT_EQ(crc32_le_shift(0xabcdef01u, 0), 0xabcdef01u);
}

TEST(Crc32, ShiftEqualsFeedingZeroes)
{
    std::vector<u8> zeroes(1000, 0);
    for (size_t len : {1ul, 2ul, 3ul, 4ul, 7ul, 8ul, 9ul, 31ul, 256ul, 999ul})
        EXPECT_EQ(crc32_le_shift(0xfeedfaceu, len), crc32_le(0xfeedfaceu, zeroes.data(), len)) << len;
}

TEST(CrcCcitt, CheckValuesAndReference)
{
    EXPECT_EQ(crc_ccitt(0xffff, digits, 9), 0x6F91);
    EXPECT_EQ(crc_ccitt_false(0xffff, digits, 9), 0x29B1);
    EXPECT_EQ(crc_ccitt(0x1234, digits, 0), 0x1234);

    const auto buf = random_bytes(257, 3);
    u16 r = 0xffff;
    for (u8 c : buf) {
        r ^= c;
        for (int k = 0; k < 8; k++)
            r = (r >> 1) ^ ((r & 1) ? 0x8408 : 0);
    }
    EXPECT_EQ(crc_ccitt(0xffff, buf.data(), buf.size()), r);
}

TEST(Crc8, PopulatedTables)
{
    u8 table[CRC8_TABLE_SIZE];
    crc8_populate_msb(table, 0x07);
    EXPECT_EQ(crc8(table, digits, 9, 0), 0xF4);
    // CRC-8/MAXIM: reflected 0x31 is 0x8C; check value 0xA1.
    crc8_populate_lsb(table, 0x8c);
    EXPECT_EQ(crc8(table, digits, 9, 0), 0xA1);
}

TEST(Csum, MatchesReferenceAtEveryLengthAndAlignment)
{
    const auto buf = random_bytes(1100, 4);
    for (size_t align = 0; align < 16; align++)
        for (size_t len = 0; len <= 1050; len += (len < 80 ? 1 : 37)) {
            const u8 *p = buf.data() + align;
            // An odd start: the checksum's lanes are those of the buffer.
            ASSERT_EQ(fold(csum_partial(p, int(len), 0)), ref_csum(p, len)) << align << " " << len;
            ASSERT_EQ(ip_compute_csum(p, int(len)), u16(~ref_csum(p, len))) << align << " " << len;
        }
}

TEST(Csum, EdgeCases)
{
    const u8 ff[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(do_csum(ff, 0), 0u);
    EXPECT_EQ(do_csum(ff, -5), 0u);
    EXPECT_EQ(csum_partial(ff, 0, 0x1234), 0x1234u);
    EXPECT_EQ(fold(csum_partial(ff, 20, 0)), 0xffff);
    // The end-around carry of the seed addition.
    EXPECT_EQ(csum_partial(ff, 2, 0xffff0001u), 0x00000001u);
}

TEST(Csum, PiecesCombineWithShift)
{
    const auto buf = random_bytes(601, 5);
    for (int split : {0, 1, 2, 7, 300, 301}) {
        wsum a = csum_partial(buf.data(), split, 0);
        wsum b = csum_partial(buf.data() + split, int(buf.size()) - split, 0);
        EXPECT_EQ(csum_fold(csum_block_add(a, b, split)), csum_fold(csum_partial(buf.data(), int(buf.size()), 0)))
            << split;
    }
}

TEST(Csum, PseudoHeader)
{
    // All carries: the 64-bit sum folds to 32 bits twice.
    EXPECT_EQ(csum_tcpudp_nofold(0xffffffffu, 0xffffffffu, 0, 0, 0xffffffffu), 0xffffffffu);
    const wsum s = csum_tcpudp_nofold(0x0100000au, 0x0200000au, 20, 6, 0);
    // 10.0.0.1 -> 10.0.0.2, TCP, 20 bytes: folded pseudo-header sum 0x141d.
    EXPECT_EQ(fold(s), u16(0x1d14));
    EXPECT_EQ(csum_tcpudp_magic(0x0100000au, 0x0200000au, 20, 6, 0), u16(~0x1d14));
}

TEST(Csum, IpHeader)
{
    // A textbook IPv4 header with checksum 0xb861 (network order).
    const u8 hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(ip_fast_csum(hdr, 5), 0);
    u8 h2[20];
    std::memcpy(h2, hdr, 20);
    h2[10] = h2[11] = 0;
    const u16 c = ip_fast_csum(h2, 5);
    EXPECT_EQ(c, u16(0x61b8));
    EXPECT_EQ(ip_compute_csum(h2, 20), c);
}

// ---- SipHash ----------------------------------------------------------------

siphash_key test_key()
{
    // Key bytes 00..0f, as in the published vectors.
    return {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
}

TEST(Siphash, PublishedVectors24)
{
    // First entries of the SipHash-2-4 64-bit vector table (message 00 01 .. n-1).
    const u64 expected[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                            0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
                            0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
                            0x9e0082df0ba9e4b0ULL};
    const siphash_key key = test_key();
    u8 msg[16];
    for (int i = 0; i < 16; i++)
        msg[i] = u8(i);
    for (size_t n = 0; n < std::size(expected); n++)
        EXPECT_EQ(__siphash_unaligned(msg, n, &key), expected[n]) << n;
    EXPECT_EQ(siphash_1u64(0x0706050403020100ULL, &key), 0x93f5f5799a932462ULL);
}

// A straightforward SipHash-c-d for cross-checking the fixed-size forms.
u64 ref_sip(const u8 *m, size_t n, const u64 k[2], int c, int d)
{
    auto rol = [](u64 x, int s) { return (x << s) | (x >> (64 - s)); };
    u64 v0 = 0x736f6d6570736575ULL ^ k[0], v1 = 0x646f72616e646f6dULL ^ k[1];
    u64 v2 = 0x6c7967656e657261ULL ^ k[0], v3 = 0x7465646279746573ULL ^ k[1];
    auto round = [&] {
        v0 += v1; v1 = rol(v1, 13); v1 ^= v0; v0 = rol(v0, 32);
        v2 += v3; v3 = rol(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rol(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rol(v1, 17); v1 ^= v2; v2 = rol(v2, 32);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        u64 w;
        std::memcpy(&w, m + i, 8);
        v3 ^= w;
        for (int r = 0; r < c; r++)
            round();
        v0 ^= w;
    }
    u64 b = u64(n) << 56;
    for (size_t j = 0; i + j < n; j++)
        b |= u64(m[i + j]) << (8 * j);
    v3 ^= b;
    for (int r = 0; r < c; r++)
        round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < d; r++)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

TEST(Siphash, FixedFormsEqualBufferForm)
{
    const siphash_key key = {{0x0123456789abcdefULL, 0xfedcba9876543210ULL}};
    const hsiphash_key hkey = {{key.key[0], key.key[1]}};
    const u64 w[4] = {0x1111111122222222ULL, 0x3333333344444444ULL, 0x5555555566666666ULL,
                      0x7777777788888888ULL};
    const u32 *h = reinterpret_cast<const u32 *>(w);

    EXPECT_EQ(siphash_1u64(w[0], &key), __siphash_unaligned(w, 8, &key));
    EXPECT_EQ(siphash_2u64(w[0], w[1], &key), __siphash_unaligned(w, 16, &key));
    EXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &key), __siphash_unaligned(w, 24, &key));
    EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &key), __siphash_unaligned(w, 32, &key));
    EXPECT_EQ(siphash_1u32(h[0], &key), __siphash_unaligned(w, 4, &key));
    EXPECT_EQ(siphash_3u32(h[0], h[1], h[2], &key), __siphash_unaligned(w, 12, &key));

    EXPECT_EQ(hsiphash_1u32(h[0], &hkey), __hsiphash_unaligned(w, 4, &hkey));
    EXPECT_EQ(hsiphash_2u32(h[0], h[1], &hkey), __hsiphash_unaligned(w, 8, &hkey));
    EXPECT_EQ(hsiphash_3u32(h[0], h[1], h[2], &hkey), __hsiphash_unaligned(w, 12, &hkey));
    EXPECT_EQ(hsiphash_4u32(h[0], h[1], h[2], h[3], &hkey), __hsiphash_unaligned(w, 16, &hkey));
    EXPECT_EQ(hsiphash_2u32(h[0], h[1], &hkey),
              u32(ref_sip(reinterpret_cast<const u8 *>(w), 8, key.key, 1, 3)));
}

TEST(Siphash, TailPackingAndAlignment)
{
    const siphash_key key = test_key();
    const auto buf = random_bytes(80, 6);
    // Empty, 7 tail bytes, none, one, and every start alignment.
    for (size_t off = 0; off < 8; off++)
        for (size_t n : {0ul, 1ul, 7ul, 8ul, 9ul, 15ul, 16ul, 17ul, 63ul}) {
            // The exact size on the heap, so a read past the end is caught.
            std::vector<u8> exact(buf.begin() + long(off), buf.begin() + long(off + n));
            EXPECT_EQ(__siphash_unaligned(exact.data(), n, &key), ref_sip(exact.data(), n, key.key, 2, 4));
            const hsiphash_key hk = {{key.key[0], key.key[1]}};
            EXPECT_EQ(__hsiphash_unaligned(exact.data(), n, &hk),
                      u32(ref_sip(exact.data(), n, key.key, 1, 3)));
        }
}

} // namespace
