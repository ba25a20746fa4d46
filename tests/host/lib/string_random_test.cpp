// The C-named routines against the host C library on random inputs: every
// length around the size classes of the copy paths, every alignment, and
// strings that end right before an inaccessible page.

#include <gtest/gtest.h>

#include <kovra/errno.h>
#include <kovra/string.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int sign(int v)
{
    return (v > 0) - (v < 0);
}

class Rng {
public:
    explicit Rng(unsigned seed) : gen(seed) {}
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen); }
    unsigned char byte() { return static_cast<unsigned char>(gen()); }
    // Non-zero bytes from a small alphabet, so that comparisons and searches
    // find matches; high bytes check that comparison is unsigned.
    char text_byte() { return "ab\x80\xff"[below(4)]; }
    void fill(unsigned char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            p[i] = byte();
    }

private:
    std::mt19937_64 gen;
};

// Lengths that cross every size class of the copy and fill paths.
size_t random_length(Rng &rng)
{
    static const size_t edges[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 32, 33, 64, 65, 96, 128, 129};
    if (rng.below(2))
        return edges[rng.below(sizeof(edges) / sizeof(edges[0]))] + rng.below(3);
    return rng.below(700);
}

TEST(StringRandom, MemcpyAndMemmove)
{
    Rng rng(10);
    std::vector<unsigned char> buf(1024), want(1024);
    for (int iter = 0; iter < 40000; iter++) {
        const size_t n = random_length(rng);
        const size_t src = rng.below(buf.size() - n + 1);
        const bool overlap = iter % 2;
        size_t dst;
        if (overlap) {
            // Anywhere from n below to n above the source, clipped to the buffer.
            const size_t lo = src > n ? src - n : 0;
            const size_t hi = std::min(src + n, buf.size() - n);
            dst = lo + rng.below(hi - lo + 1);
        } else {
            dst = rng.below(buf.size() - n + 1);
            if (dst < src + n && src < dst + n)
                continue;
        }
        rng.fill(buf.data(), buf.size());
        want = buf;
        std::memmove(want.data() + dst, want.data() + src, n);
        void *r = overlap ? kovra_libc::memmove(buf.data() + dst, buf.data() + src, n)
                          : kovra_libc::memcpy(buf.data() + dst, buf.data() + src, n);
        ASSERT_EQ(r, buf.data() + dst);
        ASSERT_EQ(buf, want) << "n " << n << " src " << src << " dst " << dst;
    }
}

TEST(StringRandom, Memset)
{
    Rng rng(11);
    std::vector<unsigned char> buf(800), want(800);
    for (int iter = 0; iter < 20000; iter++) {
        const size_t n = random_length(rng);
        const size_t at = rng.below(buf.size() - n + 1);
        const int c = static_cast<int>(rng.byte()) | (iter % 3 ? 0 : 0x300); // only the low byte counts
        rng.fill(buf.data(), buf.size());
        want = buf;
        std::memset(want.data() + at, c, n);
        ASSERT_EQ(kovra_libc::memset(buf.data() + at, c, n), buf.data() + at);
        ASSERT_EQ(buf, want) << "n " << n << " at " << at;
    }
}

TEST(StringRandom, MemcmpAndMemchr)
{
    Rng rng(12);
    std::vector<unsigned char> a(300), b(300);
    for (int iter = 0; iter < 40000; iter++) {
        const size_t n = rng.below(260);
        const size_t oa = rng.below(16), ob = rng.below(16);
        for (size_t i = 0; i < n; i++)
            a[oa + i] = b[ob + i] = static_cast<unsigned char>(rng.text_byte());
        // Up to three differences, so that the first one has to be picked
        // out of a word with several.
        for (size_t k = rng.below(4); n && k; k--)
            b[ob + rng.below(n)] = rng.byte();
        ASSERT_EQ(sign(kovra_libc::memcmp(a.data() + oa, b.data() + ob, n)),
                  sign(std::memcmp(a.data() + oa, b.data() + ob, n)))
            << "n " << n;
        ASSERT_EQ(sign(kovra_libc::bcmp(a.data() + oa, b.data() + ob, n)),
                  sign(std::memcmp(a.data() + oa, b.data() + ob, n)));

        const int c = static_cast<unsigned char>(rng.text_byte()) | (iter % 2 ? 0x100 : 0);
        ASSERT_EQ(kovra_libc::memchr(b.data() + ob, c, n), std::memchr(b.data() + ob, c, n))
            << "n " << n;
    }
}

std::string random_text(Rng &rng, size_t max)
{
    std::string s(rng.below(max + 1), 'a');
    for (char &ch : s)
        ch = rng.text_byte();
    return s;
}

TEST(StringRandom, StringFunctions)
{
    Rng rng(13);
    for (int iter = 0; iter < 40000; iter++) {
        // Two strings sharing a random prefix, each at its own alignment.
        const std::string prefix = random_text(rng, 40);
        const std::string sa = prefix + random_text(rng, 6), sb = prefix + random_text(rng, 6);
        alignas(16) char bufa[128], bufb[128];
        const size_t oa = rng.below(16), ob = rng.below(16);
        char *a = std::strcpy(bufa + oa, sa.c_str());
        char *b = std::strcpy(bufb + ob, sb.c_str());
        const size_t n = rng.below(60);
        const int c = iter % 7 ? rng.text_byte() : 0;
        const std::string info = "a=\"" + sa + "\" b=\"" + sb + "\" n=" + std::to_string(n);

        ASSERT_EQ(kovra_libc::strlen(a), std::strlen(a)) << info;
        ASSERT_EQ(kovra_libc::strnlen(a, n), strnlen(a, n)) << info;
        ASSERT_EQ(sign(kovra_libc::strcmp(a, b)), sign(std::strcmp(a, b))) << info;
        ASSERT_EQ(sign(kovra_libc::strncmp(a, b, n)), sign(std::strncmp(a, b, n))) << info;
        ASSERT_EQ(kovra_libc::strchr(a, c), std::strchr(a, c)) << info;
        ASSERT_EQ(kovra_libc::strrchr(a, c), std::strrchr(a, c)) << info;
        ASSERT_EQ(kovra_libc::strchrnul(a, c), strchrnul(a, c)) << info;
        const char *needle = b + rng.below(sb.size() + 1);
        std::string short_needle(needle, std::min<size_t>(std::strlen(needle), rng.below(4)));
        ASSERT_EQ(kovra_libc::strstr(a, short_needle.c_str()), std::strstr(a, short_needle.c_str()))
            << info;
        ASSERT_EQ(kovra_libc::strpbrk(a, short_needle.c_str()), std::strpbrk(a, short_needle.c_str()))
            << info;
        ASSERT_EQ(kovra_libc::strspn(a, short_needle.c_str()), std::strspn(a, short_needle.c_str()));
        ASSERT_EQ(kovra_libc::strcspn(a, short_needle.c_str()), std::strcspn(a, short_needle.c_str()));
    }
}

TEST(StringRandom, CaseInsensitiveAscii)
{
    Rng rng(14);
    for (int iter = 0; iter < 20000; iter++) {
        std::string a, b;
        const size_t len = rng.below(12);
        for (size_t i = 0; i < len; i++) {
            const char ch = "aAbB@[`{"[rng.below(8)];
            a += ch;
            b += rng.below(4) ? ch ^ (ch >= 'A' ? 0x20 : 0) : "aAbB@[`{"[rng.below(8)];
        }
        if (rng.below(3) == 0)
            b.resize(rng.below(b.size() + 1));
        const size_t n = rng.below(14);
        ASSERT_EQ(sign(kovra_libc::strcasecmp(a.c_str(), b.c_str())),
                  sign(strcasecmp(a.c_str(), b.c_str())))
            << a << " " << b;
        ASSERT_EQ(sign(kovra_libc::strncasecmp(a.c_str(), b.c_str(), n)),
                  sign(strncasecmp(a.c_str(), b.c_str(), n)))
            << a << " " << b << " " << n;
    }
}

TEST(StringRandom, CopiesAndConcatenation)
{
    Rng rng(15);
    for (int iter = 0; iter < 20000; iter++) {
        const std::string s = random_text(rng, 30), t = random_text(rng, 30);
        const size_t n = rng.below(40);
        char got[128], want[128];
        std::memset(got, '#', sizeof(got));
        std::memset(want, '#', sizeof(want));
        ASSERT_EQ(kovra_libc::stpcpy(got, s.c_str()), got + s.size());
        ASSERT_EQ(std::memcmp(got, s.c_str(), s.size() + 1), 0);
        kovra_libc::strcat(got, t.c_str());
        std::strcpy(want, s.c_str());
        std::strcat(want, t.c_str());
        ASSERT_EQ(std::memcmp(got, want, sizeof(got)), 0);
        kovra_libc::strncat(got, s.c_str(), n);
        std::strncat(want, s.c_str(), n);
        ASSERT_EQ(std::memcmp(got, want, sizeof(got)), 0);
        kovra_libc::strncpy(got, t.c_str(), n);
        std::strncpy(want, t.c_str(), n);
        ASSERT_EQ(std::memcmp(got, want, sizeof(got)), 0);
    }
}

// strscpy and strlcpy against their definitions, at all alignments: only the
// bytes within count may change, the copy is always terminated, and strscpy
// may clear bytes after the terminator but never copies what follows it.
TEST(StringRandom, BoundedCopies)
{
    Rng rng(16);
    for (int iter = 0; iter < 40000; iter++) {
        const std::string s = random_text(rng, 40);
        const size_t count = rng.below(48);
        alignas(16) char src[64], dst[64];
        const size_t os = rng.below(2) ? 0 : rng.below(16), od = rng.below(2) ? 0 : rng.below(16);
        std::memset(src, 'Z', sizeof(src)); // what follows the terminator must not leak
        std::strcpy(src + os, s.c_str());
        std::memset(dst, '#', sizeof(dst));
        const ssize_t r = strscpy(dst + od, src + os, count);
        const std::string info = '"' + s + "\" count " + std::to_string(count);
        if (count == 0) {
            ASSERT_EQ(r, -E2BIG) << info;
        } else {
            const size_t copied = std::min(s.size(), count - 1);
            ASSERT_EQ(r, s.size() < count ? static_cast<ssize_t>(s.size()) : -E2BIG) << info;
            ASSERT_EQ(std::memcmp(dst + od, s.c_str(), copied), 0) << info;
            ASSERT_EQ(dst[od + copied], '\0') << info;
        }
        for (size_t i = 0; i < sizeof(dst); i++) {
            if (i < od || i >= od + count)
                ASSERT_EQ(dst[i], '#') << info << " byte " << i;
            else if (i > od + s.size())
                ASSERT_TRUE(dst[i] == '#' || dst[i] == '\0') << info << " byte " << i;
        }

        std::memset(dst, '#', sizeof(dst));
        ASSERT_EQ(strlcpy(dst + od, src + os, count), s.size());
        for (size_t i = 0; i < sizeof(dst); i++) {
            const size_t at = i - od;
            char expect = '#';
            if (i >= od && count && at < std::min(s.size(), count - 1))
                expect = s[at];
            else if (i >= od && count && at == std::min(s.size(), count - 1))
                expect = '\0';
            ASSERT_EQ(dst[i], expect) << info << " byte " << i;
        }
    }
}

// Strings whose terminator is the last byte before an inaccessible page: the
// aligned-word reads must never touch the next page.
TEST(StringRandom, NoReadPastThePageOfTheTerminator)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *const base = static_cast<char *>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    char *const end = base + page; // first inaccessible byte
    std::memset(base, 'a', page);

    char copy[64];
    for (size_t len = 0; len < 40; len++) {
        char *s = end - len - 1;
        s[len] = '\0';
        std::string same(s);
        EXPECT_EQ(kovra_libc::strlen(s), len);
        EXPECT_EQ(kovra_libc::strnlen(s, 1000), len);
        EXPECT_EQ(kovra_libc::strcmp(s, same.c_str()), 0);
        EXPECT_EQ(kovra_libc::strcmp(s, s), 0);
        EXPECT_EQ(kovra_libc::strncmp(s, s, 1000), 0);
        EXPECT_EQ(kovra_libc::strchr(s, 'z'), nullptr);
        EXPECT_EQ(kovra_libc::memchr(s, 0, 1000), s + len);
        EXPECT_EQ(strscpy(copy, s, sizeof(copy)), static_cast<ssize_t>(len));
        EXPECT_EQ(strlcpy(copy, s, sizeof(copy)), len);
        s[len] = 'a';
    }
    munmap(map, 2 * page);
}

} // namespace
