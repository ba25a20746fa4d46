// Identifiers and encodings: UUIDs, base64, hex, UCS-2, error names, MAC
// addresses and binary search.

#include <gtest/gtest.h>

#include <kovra/base64.h>
#include <kovra/bsearch.h>
#include <kovra/errname.h>
#include <kovra/errno.h>
#include <kovra/etherdevice.h>
#include <kovra/kstrtox.h>
#include <kovra/random.h>
#include <kovra/ucs2_string.h>
#include <kovra/uuid.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// The host has no entropy source of the kernel's; the tests want repeatable
// bytes anyway.
static std::mt19937 test_random(7);

void get_random_bytes(void *buf, size_t len)
{
    for (size_t i = 0; i < len; i++)
        static_cast<u8 *>(buf)[i] = static_cast<u8>(test_random());
}

namespace {

std::vector<u8> bytes_of(const u8 *b, size_t n)
{
    return std::vector<u8>(b, b + n);
}

TEST(Uuid, ParseOrders)
{
    const char *text = "00112233-4455-6677-8899-aabbccddeeff";
    uuid_t u;
    guid_t g;
    ASSERT_EQ(uuid_parse(text, &u), 0);
    ASSERT_EQ(guid_parse(text, &g), 0);
    EXPECT_EQ(bytes_of(u.b, 16), (std::vector<u8>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_EQ(bytes_of(g.b, 16), (std::vector<u8>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_EQ(bytes_of(uuid_null.b, 16), std::vector<u8>(16, 0));
    EXPECT_EQ(bytes_of(guid_null.b, 16), std::vector<u8>(16, 0));
}

TEST(Uuid, Validity)
{
    struct Case {
        const char *text;
        bool valid;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
             {"00112233-4455-6677-8899-aabbccddeeff and more", true},
             {"001122334-455-6677-8899-aabbccddeeff", false}, // "-" at 9
             {"00112233-4455-6677-8899-aabbccddeef", false},  // too short
             {"00112233-4455-6677-8899-aabbccddeefg", false},
             {"00112233+4455-6677-8899-aabbccddeeff", false},
             {"", false},
         }) {
        EXPECT_EQ(uuid_is_valid(c.text), c.valid) << c.text;
        uuid_t u;
        std::memset(&u, 0x5a, sizeof(u));
        EXPECT_EQ(uuid_parse(c.text, &u), c.valid ? 0 : -EINVAL) << c.text;
        if (!c.valid)
            EXPECT_EQ(bytes_of(u.b, 16), std::vector<u8>(16, 0x5a)) << c.text;
    }
}

// Random identifiers printed the obvious way parse back to the same bytes.
TEST(Uuid, RandomTextRoundTrip)
{
    std::mt19937 rng(11);
    for (int iter = 0; iter < 1000; iter++) {
        u8 b[16];
        for (u8 &x : b)
            x = static_cast<u8>(rng());
        char text[40];
        std::snprintf(text, sizeof(text),
                      iter & 1 ? "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
                               : "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                      b[12], b[13], b[14], b[15]);
        uuid_t u;
        guid_t g;
        ASSERT_EQ(uuid_parse(text, &u), 0) << text;
        ASSERT_EQ(guid_parse(text, &g), 0) << text;
        EXPECT_EQ(std::memcmp(u.b, b, 16), 0) << text;
        static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(g.b[order[k]], b[k]) << text;
    }
}

TEST(Uuid, GenerateSetsVersionAndVariant)
{
    for (int iter = 0; iter < 64; iter++) {
        uuid_t u;
        guid_t g;
        uuid_gen(&u);
        guid_gen(&g);
        EXPECT_EQ(u.b[6] >> 4, 4);
        EXPECT_EQ(u.b[8] >> 6, 2);
        EXPECT_EQ(g.b[7] >> 4, 4);
        EXPECT_EQ(g.b[8] >> 6, 2);
    }
}

TEST(Base64, Cases)
{
    char out[16];
    EXPECT_EQ(base64_encode(reinterpret_cast<const u8 *>("abc"), 3, out), 4);
    EXPECT_EQ(std::string(out, 4), "YWJj");
    EXPECT_EQ(base64_encode(reinterpret_cast<const u8 *>("a"), 1, out), 4);
    EXPECT_EQ(std::string(out, 4), "YQ==");
    EXPECT_EQ(base64_encode(reinterpret_cast<const u8 *>("ab"), 2, out), 4);
    EXPECT_EQ(std::string(out, 4), "YWI=");
    EXPECT_EQ(base64_encode(nullptr, 0, out), 0);

    struct Case {
        std::string text;
        int ret;
        const char *bytes;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"YQ", 1, "a"},
             {"YR", -1, nullptr}, // leftover bits set
             {"YR==", 1, "a"},    // padding shifts them out
             {"YWJj", 3, "abc"},
             {"YW Jj", -1, nullptr},
             {std::string("YW\0Jj", 5), -1, nullptr},
             {"+/+/", 3, "\xfb\xff\xbf"},
             {"", 0, ""},
         }) {
        u8 dst[16];
        const int ret = base64_decode(c.text.data(), static_cast<int>(c.text.size()), dst);
        EXPECT_EQ(ret, c.ret) << c.text;
        if (ret > 0)
            EXPECT_EQ(std::string(reinterpret_cast<char *>(dst), ret), c.bytes) << c.text;
    }
}

// A plain reference encoder, one 3-byte group at a time.
std::string reference_base64(const std::vector<u8> &in)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        u32 group = 0;
        for (size_t k = 0; k < 3; k++)
            group = group << 8 | (k < n ? in[i + k] : 0);
        for (size_t k = 0; k < 4; k++)
            out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::string coreutils_base64(const std::vector<u8> &in)
{
    char path[] = "/tmp/kovra-base64-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    if (!in.empty() && write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size()))
        return "write failed";
    close(fd);
    std::string cmd = std::string("base64 -w0 ") + path;
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

TEST(Base64, RandomAgreesWithCoreutilsAndReference)
{
    std::mt19937 rng(5);
    const bool have_tool = std::system("base64 --version >/dev/null 2>&1") == 0;
    for (int iter = 0; iter < 400; iter++) {
        std::vector<u8> in(rng() % 100);
        for (u8 &b : in)
            b = static_cast<u8>(rng());
        std::string enc(in.size() / 3 * 4 + 8, '#');
        const int len = base64_encode(in.data(), static_cast<int>(in.size()), enc.data());
        ASSERT_EQ(len % 4, 0);
        EXPECT_EQ(enc[len], '#'); // no terminator written
        enc.resize(len);
        ASSERT_EQ(enc, reference_base64(in));
        if (have_tool && iter < 40)
            ASSERT_EQ(enc, coreutils_base64(in));

        std::vector<u8> dec(in.size() + 3);
        ASSERT_EQ(base64_decode(enc.data(), len, dec.data()), static_cast<int>(in.size()));
        dec.resize(in.size());
        EXPECT_EQ(dec, in);
        // Without the padding the text is still accepted.
        const size_t unpadded = enc.find('=') == std::string::npos ? enc.size() : enc.find('=');
        std::vector<u8> dec2(in.size() + 3);
        ASSERT_EQ(base64_decode(enc.data(), static_cast<int>(unpadded), dec2.data()),
                  static_cast<int>(in.size()));
    }
}

TEST(Hex, Helpers)
{
    for (int c = 0; c < 256; c++) {
        const int expect = c >= '0' && c <= '9'   ? c - '0'
                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
        EXPECT_EQ(hex_to_bin(static_cast<unsigned char>(c)), expect) << c;
    }
    u8 bin[3] = {};
    EXPECT_EQ(hex2bin(bin, "0aFf7e", 3), 0);
    EXPECT_EQ(bin[0], 0x0a);
    EXPECT_EQ(bin[1], 0xff);
    EXPECT_EQ(bin[2], 0x7e);
    EXPECT_EQ(hex2bin(bin, "1x", 1), -EINVAL);
    char text[8] = {};
    const u8 src[] = {0xde, 0xad, 0x01};
    EXPECT_EQ(bin2hex(text, src, 3), text + 6);
    EXPECT_STREQ(text, "dead01");
}

TEST(Ucs2, LengthsAndCompare)
{
    const ucs2_char_t s[] = {'a', 0x20ac, 'b', 0};
    EXPECT_EQ(ucs2_strlen(s), 3u);
    EXPECT_EQ(ucs2_strnlen(s, 2), 2u);
    EXPECT_EQ(ucs2_strsize(s, 100), 6u);
    EXPECT_EQ(ucs2_strsize(s, 5), 4u);
    const ucs2_char_t t[] = {'a', 0x20ad, 0};
    EXPECT_EQ(ucs2_strncmp(s, t, 3), -1);
    EXPECT_EQ(ucs2_strncmp(t, s, 3), 1);
    EXPECT_EQ(ucs2_strncmp(s, t, 1), 0);
    const ucs2_char_t u[] = {'a', 0, 'x'};
    const ucs2_char_t v[] = {'a', 0, 'y'};
    EXPECT_EQ(ucs2_strncmp(u, v, 3), 0); // stops after the common NUL
    EXPECT_EQ(ucs2_strncmp(s, s, 0), 0);
}

TEST(Ucs2, Utf8)
{
    const ucs2_char_t s[] = {'A', 0xe9, 0x20ac, 0xd83d, 0};
    EXPECT_EQ(ucs2_utf8size(s), 1u + 2 + 3 + 3);
    u8 out[16];
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(ucs2_as_utf8(out, s, sizeof(out)), 9u);
    EXPECT_EQ(bytes_of(out, 10), (std::vector<u8>{'A', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xed, 0xa0,
                                                  0xbd, 0}));
    const ucs2_char_t euro[] = {0x20ac, 0};
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(ucs2_as_utf8(out, euro, 2), 0u); // does not fit: only the NUL
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], '#');
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(ucs2_as_utf8(out, s, 3), 3u); // exactly full: no room for the NUL
    EXPECT_EQ(out[3], '#');
}

TEST(Errname, Tables)
{
    EXPECT_STREQ(errname(-EINVAL), "-EINVAL");
    EXPECT_STREQ(errname(EINVAL), "EINVAL");
    EXPECT_STREQ(errname(1), "EPERM");
    EXPECT_STREQ(errname(-133), "-EHWPOISON");
    EXPECT_STREQ(errname(-512), "-ERESTARTSYS");
    EXPECT_STREQ(errname(530), "ERECALLCONFLICT");
    EXPECT_STREQ(errname(-517), "-EPROBE_DEFER");
    for (int missing : {0, 41, 58, 134, 511, 520, 531, 600, INT_MIN})
        EXPECT_EQ(errname(missing), nullptr) << missing;
    // Every other number in the two ranges has a name, and it is the error's.
    int named = 0;
    for (int e = 1; e <= 530; e++)
        named += errname(e) != nullptr;
    EXPECT_EQ(named, 133 - 2 + 19 - 1);
}

TEST(MacPton, Cases)
{
    u8 mac[6];
    std::memset(mac, 0x5a, sizeof(mac));
    EXPECT_FALSE(mac_pton("00-11-22-33-44-55", mac));
    EXPECT_FALSE(mac_pton("00:11:22:33:44:5", mac));
    EXPECT_FALSE(mac_pton("00:11:22:33:44:5g", mac));
    EXPECT_EQ(bytes_of(mac, 6), std::vector<u8>(6, 0x5a));
    EXPECT_TRUE(mac_pton("00:1a:2B:33:44:ff and more", mac));
    EXPECT_EQ(bytes_of(mac, 6), (std::vector<u8>{0x00, 0x1a, 0x2b, 0x33, 0x44, 0xff}));
}

int cmp_int(const void *a, const void *b)
{
    const int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

TEST(Bsearch, FindsEveryElementAndNoGap)
{
    for (size_t n = 0; n < 40; n++) {
        std::vector<int> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<int>(2 * i);
        for (int key = -1; key <= static_cast<int>(2 * n); key++) {
            void *r = kovra_libc::bsearch(&key, v.data(), n, sizeof(int), cmp_int);
            if (key >= 0 && key % 2 == 0 && key < static_cast<int>(2 * n)) {
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(*static_cast<int *>(r), key);
            } else {
                EXPECT_EQ(r, nullptr);
            }
        }
    }
}

} // namespace
