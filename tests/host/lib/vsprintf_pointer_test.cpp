// Pointer extensions: hashing policy and the printers of plain data.

#include "fmt_util.h"
#include "kernel_env.h"

#include "../../../lib/vsprintf_internal.h"

#include <kovra/errno.h>
#include <kovra/ioport.h>
#include <kovra/of.h>
#include <kovra/errname.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <regex>

namespace {

void *P(unsigned long v)
{
    return reinterpret_cast<void *>(v);
}

void install_key()
{
    u8 key[16];
    for (int i = 0; i < 16; i++)
        key[i] = static_cast<u8>(i);
    ptr_key_publish(key);
}

TEST(SipHash, ReferenceVector)
{
    // Key 00..0f, message bytes 00..07.
    const u64 key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    EXPECT_EQ(siphash_1u64(0x0706050403020100ULL, key), 0x93f5f5799a932462ULL);
}

// Each hashing test runs in its own process (ctest), so the key starts unset.
TEST(PointerHash, PlaceholderUntilKeyThenStableHash)
{
    int object;
    EXPECT_EQ(kfmt("%p", nullptr), "0000000000000000");
    EXPECT_EQ(kfmt("%p", P(-EINVAL)), "ffffffffffffffea");
    unsigned long h;
    EXPECT_EQ(ptr_to_hashval(&object, &h), -EBUSY);
    if (kfmt("%p", &object) == "(____ptrval____)") {
        EXPECT_EQ(kfmt("[%20p]", &object), "[    (____ptrval____)]");
        install_key();
    }
    const std::string a = kfmt("%p", &object);
    EXPECT_TRUE(std::regex_match(a, std::regex("00000000[0-9a-f]{8}"))) << a;
    EXPECT_EQ(kfmt("%p", &object), a);
    EXPECT_NE(kfmt("%p", &object + 1), a);
    ASSERT_EQ(ptr_to_hashval(&object, &h), 0);
    EXPECT_EQ(kfmt("%016lx", h), a);
    EXPECT_NE(a, kfmt("%px", &object));
    // Unknown letters print the hashed form too.
    EXPECT_EQ(kfmt("%pj", &object), a);
}

TEST(PointerHash, NoHashPointersNoticeOnce)
{
    kovra_take_log();
    no_hash_pointers_enable(nullptr);
    no_hash_pointers_enable(nullptr);
    const std::string log = kovra_take_log();
    const std::string stars = std::string(58, '*') + "\n";
    const std::string blank = "**" + std::string(54, ' ') + "**\n";
    const std::string banner = "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n";
    std::string want;
    for (const std::string &line :
         {stars, banner, blank, std::string("** This system shows unhashed kernel memory addresses   **\n"),
          std::string("** via the console, logs, and other interfaces. This    **\n"),
          std::string("** might reduce the security of your system.            **\n"), blank,
          std::string("** If you see this message and you are not debugging    **\n"),
          std::string("** the kernel, report this immediately to your system   **\n"),
          std::string("** administrator!                                       **\n"), blank, banner, stars})
        want += "\0014" + line;
    EXPECT_EQ(log, want);
    EXPECT_EQ(kfmt("%p", P(0xffff000012345678)), "ffff000012345678");
    no_hash_pointers = false;
}

TEST(PointerHash, WeakHash)
{
    kovra_take_log();
    debug_boot_weak_hash_enable(nullptr);
    EXPECT_EQ(kovra_take_log(), "\0016debug_boot_weak_hash enabled\n");
    const unsigned long p = 0xffff000012345678;
    const unsigned long want = static_cast<unsigned long>((p * 0x61c8864680b583ebULL) >> 32);
    EXPECT_EQ(kfmt("%p", P(p)), kfmt("%016lx", want));
}

TEST(PointerRaw, WidthAndRestriction)
{
    EXPECT_EQ(kfmt("%px", P(0x1000)), "0000000000001000");
    EXPECT_EQ(kfmt("[%10px]", P(0x1000)), "[      1000]");
    EXPECT_EQ(kfmt("[%-6px]", P(0x1000)), "[1000  ]");
    kptr_restrict = 2;
    EXPECT_EQ(kfmt("%pK", P(0xffff000012345678)), "0000000000000000");
    kptr_restrict = 0;
    install_key();
    EXPECT_EQ(kfmt("%pK", P(0xffff000012345678)), kfmt("%p", P(0xffff000012345678)));
}

TEST(PointerPrinters, BadPointersAreReported)
{
    for (const char *f : {"%pM", "%pI4", "%pU", "%ph", "%pa", "%pGg", "%p4cc", "%pks", "%pNF",
                          "%*pb", "%pd", "%pV"}) {
        if (f[1] == '*') {
            EXPECT_EQ(kfmt(f, 0, nullptr), "(null)") << f;
            EXPECT_EQ(kfmt(f, 0, P(12)), "(efault)") << f;
        } else {
            EXPECT_EQ(kfmt(f, nullptr), "(null)") << f;
            EXPECT_EQ(kfmt(f, P(-ENOMEM)), "(efault)") << f;
        }
    }
    EXPECT_EQ(kfmt("[%10pM]", nullptr), "[    (null)]");
}

TEST(PointerPrinters, Symbols)
{
    // No symbol table: every address prints as a bare hex number.
    EXPECT_EQ(kfmt("%pS", P(0xffff800010001234)), "0xffff800010001234");
    EXPECT_EQ(kfmt("%ps %pB %pSR %pSb", P(0x10), P(0x20), P(0x30), P(0x40)), "0x10 0x20 0x30 0x40");
    EXPECT_EQ(kfmt("[%8ps]", P(0x10)), "[    0x10]");
}

TEST(PointerPrinters, HexBuffers)
{
    u8 bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = static_cast<u8>(i);
    EXPECT_EQ(kfmt("[%*ph]", 0, bytes), "[]");
    EXPECT_EQ(kfmt("%*ph", 4, bytes), "00 01 02 03");
    EXPECT_EQ(kfmt("%*phC", 3, bytes + 10), "0a:0b:0c");
    EXPECT_EQ(kfmt("%*phD", 2, bytes + 0x36), "36-37");
    EXPECT_EQ(kfmt("%*phN", 3, bytes + 0x3d), "3d3e3f");
    EXPECT_EQ(kfmt("%ph", bytes + 0x1f), "1f");
    EXPECT_EQ(kfmt("%*ph", 100, bytes).size(), 64u * 3 - 1);
}

TEST(PointerPrinters, Mac)
{
    const u8 mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
    EXPECT_EQ(kfmt("%pM", mac), "00:1a:2b:c3:d4:ef");
    EXPECT_EQ(kfmt("%pMR", mac), "ef:d4:c3:2b:1a:00");
    EXPECT_EQ(kfmt("%pMF", mac), "00-1a-2b-c3-d4-ef");
    EXPECT_EQ(kfmt("%pm", mac), "001a2bc3d4ef");
    EXPECT_EQ(kfmt("%pmR", mac), "efd4c32b1a00");
    EXPECT_EQ(kfmt("[%-18pM]", mac), "[00:1a:2b:c3:d4:ef ]");
}

TEST(PointerPrinters, Resources)
{
    struct {
        resource res;
        const char *fmt, *want;
    } cases[] = {
        {{0x10000000, 0x1fffffff, "", RES_TYPE_MEM | RES_MEM_64 | RES_PREFETCH, 0, {}, {}, {}}, "%pR",
         "[mem 0x10000000-0x1fffffff 64bit pref]"},
        {{0x1000, 0x10ff, "", RES_TYPE_IO, 0, {}, {}, {}}, "%pR", "[io  0x1000-0x10ff]"},
        {{5, 5, "", RES_TYPE_IRQ, 0, {}, {}, {}}, "%pR", "[irq 5]"},
        {{0, 0xfff, "", RES_TYPE_MEM | RES_UNSET, 0, {}, {}, {}}, "%pR", "[mem size 0x00001000]"},
        {{0x100, 0x1ff, "", RES_TYPE_IO, 0, {}, {}, {}}, "%pr", "[io  0x0100-0x01ff flags 0x100]"},
        // An unknown type is printed raw with the memory numbers.
        {{0x10, 0x10, "", 0, 0, {}, {}, {}}, "%pR", "[??? 0x00000010 flags 0x0]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kfmt(c.fmt, &c.res), c.want) << c.want;
}

struct Ip6Case {
    const char *text;
    const char *compressed;
};

TEST(PointerPrinters, Ipv4)
{
    const u8 a[4] = {192, 0, 2, 1};
    EXPECT_EQ(kfmt("%pI4", a), "192.0.2.1");
    EXPECT_EQ(kfmt("%pi4", a), "192.000.002.001");
    EXPECT_EQ(kfmt("%pI4h", a), "1.2.0.192");
    EXPECT_EQ(kfmt("%pI4l %pI4n %pI4b", a, a, a), "1.2.0.192 192.0.2.1 192.0.2.1");
    EXPECT_EQ(kfmt("[%12pI4]", a), "[   192.0.2.1]");
    EXPECT_EQ(kfmt("%pI5", a), "(%pI?)");
    EXPECT_EQ(kfmt("%pi", a), "(%pi?)");
}

TEST(PointerPrinters, Ipv6)
{
    for (const Ip6Case &c : std::initializer_list<Ip6Case>{
             {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
             {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
             {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
             {"::", "::"},
             {"1::", "1::"},
             {"::1", "::1"},
             {"fe80::200:5efe:c000:201", "fe80::200:5efe:192.0.2.1"},
             {"fe80::5efe:c000:201", "fe80::5efe:192.0.2.1"},
             {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"}}) {
        u8 addr[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.text, addr), 1) << c.text;
        EXPECT_EQ(kfmt("%pI6c", addr), c.compressed) << c.text;
    }
    u8 addr[16];
    inet_pton(AF_INET6, "2001:db8::1", addr);
    EXPECT_EQ(kfmt("%pI6", addr), "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(kfmt("%pi6", addr), "20010db8000000000000000000000001");
}

TEST(PointerPrinters, SocketAddresses)
{
    sockaddr_in6 sa6 = {};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(80);
    sa6.sin6_flowinfo = htonl(0xf0012345);
    sa6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "2001:db8::1", &sa6.sin6_addr);
    EXPECT_EQ(kfmt("%pISpc", &sa6), "[2001:db8::1]:80");
    EXPECT_EQ(kfmt("%pISc", &sa6), "2001:db8::1");
    EXPECT_EQ(kfmt("%pISpfsc", &sa6), "[2001:db8::1]:80/74565%3");
    EXPECT_EQ(kfmt("%piS", &sa6), "20010db8000000000000000000000001");

    sockaddr_in sa4 = {};
    sa4.sin_family = AF_INET;
    sa4.sin_port = htons(8080);
    inet_pton(AF_INET, "10.1.2.3", &sa4.sin_addr);
    EXPECT_EQ(kfmt("%pISp", &sa4), "10.1.2.3:8080");
    EXPECT_EQ(kfmt("%piSp", &sa4), "010.001.002.003:8080");
    EXPECT_EQ(kfmt("%pIS", &sa4), "10.1.2.3");

    sockaddr_in other = {};
    other.sin_family = 1;
    EXPECT_EQ(kfmt("%pIS", &other), "(einval)");

    // A wide conversion pads the port too, but never past the local buffer.
    const std::string wide = kfmt("%40pISpfsc", &sa6);
    EXPECT_LE(wide.size(), 80u);
    EXPECT_EQ(wide.substr(0, 14), "[2001:db8::1]:");
}

TEST(PointerPrinters, Uuid)
{
    u8 u[16];
    for (int i = 0; i < 16; i++)
        u[i] = static_cast<u8>(i);
    EXPECT_EQ(kfmt("%pU", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(kfmt("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(kfmt("%pUB", u), "00010203-0405-0607-0809-0A0B0C0D0E0F");
    EXPECT_EQ(kfmt("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_EQ(kfmt("%pUL", u), "03020100-0504-0706-0809-0A0B0C0D0E0F");
}

TEST(PointerPrinters, Addresses)
{
    const u64 phys = 0x40001000;
    EXPECT_EQ(kfmt("%pa", &phys), "0x0000000040001000");
    EXPECT_EQ(kfmt("%pap %pad", &phys, &phys), "0x0000000040001000 0x0000000040001000");
    const u64 features = 0x8000000000000001ULL;
    EXPECT_EQ(kfmt("%pNF", &features), "0x8000000000000001");
    EXPECT_EQ(kfmt("%pN", &features), "(%pN?)");
}

TEST(PointerPrinters, ErrorNames)
{
    install_key();
    int object;
    EXPECT_EQ(kfmt("%pe", P(-ENOENT)), "-ENOENT");
    EXPECT_EQ(kfmt("%pe", P(-EPROBE_DEFER)), "-EPROBE_DEFER");
    EXPECT_EQ(kfmt("%pe", P(-41)), "-41");
    EXPECT_EQ(kfmt("[%6pe]", P(-41)), "[   -41]");
    EXPECT_EQ(kfmt("%pe", &object), kfmt("%p", &object));
    EXPECT_EQ(kfmt("%pe", nullptr), "0000000000000000");
}

TEST(ErrName, Tables)
{
    EXPECT_STREQ(errname(-EINVAL), "-EINVAL");
    EXPECT_STREQ(errname(EINVAL), "EINVAL");
    EXPECT_STREQ(errname(-EHWPOISON), "-EHWPOISON");
    EXPECT_STREQ(errname(-ERECALLCONFLICT), "-ERECALLCONFLICT");
    EXPECT_STREQ(errname(-ENOTSUPP), "-ENOTSUPP");
    for (int n : {0, 41, 58, 134, 511, 520, 531, 100000, INT_MIN})
        EXPECT_EQ(errname(n), nullptr) << n;
}

TEST(PointerPrinters, Bitmaps)
{
    unsigned long map[2] = {0x0000000f000000f1UL, 0x1UL};
    EXPECT_EQ(kfmt("%*pb", 65, map), "1,0000000f,000000f1");
    EXPECT_EQ(kfmt("%*pbl", 65, map), "0,4-7,32-35,64");
    EXPECT_EQ(kfmt("%*pb", 12, map), "0f1");
    EXPECT_EQ(kfmt("%*pb", 36, map), "f,000000f1");
    EXPECT_EQ(kfmt("%*pbl", 6, map), "0,4-5");
    EXPECT_EQ(kfmt("[%*pb]", 0, map), "[]");
    unsigned long empty[1] = {0};
    EXPECT_EQ(kfmt("[%*pbl]", 64, empty), "[]");

    // Cut short: what fits is stored, the whole text is counted, and the
    // text after the conversion continues at the right place.
    char buf[5];
    EXPECT_EQ(kovra_libc::snprintf(buf, sizeof(buf), "%*pbl|", 65, map), 15);
    EXPECT_STREQ(buf, "0,4-");
    char fit[12];
    EXPECT_EQ(kovra_libc::snprintf(fit, sizeof(fit), "%*pb|x", 36, map), 12);
    EXPECT_STREQ(fit, "f,000000f1|");
}

TEST(PointerPrinters, EscapedBuffers)
{
    struct Case {
        const char *fmt;
        const char *bytes;
        int len;
        const char *out;
    };
    for (const Case &c : std::initializer_list<Case>{
             // No letter: everything but printable text, in the first class
             // that takes it.
             {"%*pE", "a\tb\\c\x01\x7f", 7, "a\\tb\\c\\001\\177"},
             {"%*pEap", "a\tb\x01", 4, "a\\tb\\001"},
             {"%*pEh", "\x01" "a", 2, "\\x01\\x61"},
             {"%*pEo", "A\n", 2, "\\101\\012"},
             {"%*pEs", "\n\x01", 2, "\\n\x01"},
             {"%*pEc", "\"\x1b", 2, "\\\"\\e"},
             {"%*pEn", "a\0", 2, "a\\0"},
             {"%*pEsn", "\0\t", 2, "\\0\\t"},
             {"[%*pE]", "abc", 0, "[]"},
             // The width counts bytes; it never pads.
             {"[%*pE]", "ab", 2, "[ab]"},
         }) {
        EXPECT_EQ(kfmt(c.fmt, c.len, c.bytes), c.out) << c.fmt;
    }
    // Without a width one byte is escaped.
    EXPECT_EQ(kfmt("%pE|", "\nX"), "\\n|");
    EXPECT_EQ(kfmt("%*pE", 3, nullptr), "(null)");

    // Cut short, the length still counts every escaped byte.
    char buf[5];
    EXPECT_EQ(kovra_libc::snprintf(buf, sizeof(buf), "%*pEo|", 2, "AB"), 9);
    EXPECT_STREQ(buf, "\\101");
}

TEST(PointerPrinters, Flags)
{
    const u32 gfp[] = {0xcc0, 0xcc1, 0x1000000};
    EXPECT_EQ(kfmt("%pGg", &gfp[0]), "GFP_KERNEL");
    EXPECT_EQ(kfmt("%pGg", &gfp[1]), "GFP_KERNEL|GFP_DMA");
    EXPECT_EQ(kfmt("%pGg", &gfp[2]), "0x1000000");
    const u64 vma[] = {0, 0x7, 0x2000000000ULL | 0x100000000ULL};
    EXPECT_EQ(kfmt("[%pGv]", &vma[0]), "[]");
    EXPECT_EQ(kfmt("%pGv", &vma[1]), "read|write|exec");
    EXPECT_EQ(kfmt("%pGv", &vma[2]), "uffd_minor|0x100000000");
    const unsigned long page = 0x400000000000200UL;
    EXPECT_EQ(kfmt("%pGp", &page), "0x400000000000200(slab|node=0|zone=1)");
    const unsigned long bare = 0;
    EXPECT_EQ(kfmt("%pGp", &bare), "0x0(node=0|zone=0)");
    EXPECT_EQ(kfmt("%pGx", &bare), "(%pG?)");
    EXPECT_EQ(kfmt("[%12pGg]", &gfp[0]), "[  GFP_KERNEL]");
}

TEST(PointerPrinters, FourCc)
{
    const u32 yuyv = 0x56595559;
    EXPECT_EQ(kfmt("%p4cc", &yuyv), "YUYV little-endian (0x56595559)");
    const u32 big = 0x80000000U | 0x0a595559;
    EXPECT_EQ(kfmt("%p4cc", &big), "YUY. big-endian (0x8a595559)");
    EXPECT_EQ(kfmt("%p4c", &yuyv), "(%p4?)");
}

TEST(PointerPrinters, NestedFormat)
{
    auto nested = [](const char *outer, const char *inner, ...) {
        va_list ap;
        va_start(ap, inner);
        va_format vaf = {inner, &ap};
        std::string s = kfmt(outer, &vaf);
        va_end(ap);
        return s;
    };
    EXPECT_EQ(nested("<%pV>", "%s=%d", "x", 5), "<x=5>");
    char buf[6];
    // A nested result cut by the buffer still counts in full.
    auto cut = [&](const char *inner, ...) {
        va_list ap;
        va_start(ap, inner);
        va_format vaf = {inner, &ap};
        const int n = kovra_libc::snprintf(buf, sizeof(buf), "ab%pV|cd", &vaf);
        va_end(ap);
        return n;
    };
    EXPECT_EQ(cut("%s", "12345"), 10);
    EXPECT_STREQ(buf, "ab123");
}

TEST(PointerPrinters, StringsAndQuestionForms)
{
    EXPECT_EQ(kfmt("%pks|%pus", "kern", "user"), "kern|user");
    EXPECT_EQ(kfmt("%pkx", "kern"), "(einval)");
    EXPECT_EQ(kfmt("%pu", "kern"), "(einval)");
    kovra_take_log();
    EXPECT_EQ(kfmt("%pA", P(0x1000)), "(%pA?)");
    EXPECT_EQ(kfmt("%pA", P(0x1000)), "(%pA?)");
    EXPECT_EQ(kovra_take_log(), "\0014Please remove %pA from non-Rust code\n");
    int object;
    for (const char *f : {"%pfw", "%ptR", "%pt"})
        EXPECT_EQ(kfmt(f, &object).substr(0, 4), std::string("(%p") + f[2]) << f;
}

// A root, /cpus and /cpus/cpu@0 with a handle, two compatible strings and
// the populated flag.
struct of_fixture {
    device_node root{}, cpus{}, cpu{};
    static constexpr char compat[] = "arm,cortex-a57\0arm,armv8";
    property compatible{"compatible", sizeof(compat), compat, nullptr, nullptr};

    of_fixture()
    {
        root.full_name = "";
        cpus.full_name = "cpus";
        cpus.parent = &root;
        cpu.full_name = "cpu@0";
        cpu.parent = &cpus;
        cpu.phandle = 5;
        cpu.properties = &compatible;
        cpu._flags = 1UL << OF_POPULATED;
    }
};

TEST(VsprintfPointer, DeviceTreeNodes)
{
    of_fixture t;
    const struct {
        const char *fmt;
        const device_node *node;
        const char *want;
    } cases[] = {
        {"%pOF", &t.cpu, "/cpus/cpu@0"},
        {"%pOFx", &t.cpu, "/cpus/cpu@0"}, // not a node letter: the full path
        {"%pOF", &t.root, "/"},
        {"%pOFn", &t.cpu, "cpu"},
        {"%pOFP", &t.cpu, "cpu@0"},
        {"%pOFP", &t.root, "/"},
        {"%pOFnp", &t.cpu, "cpu:5"},
        {"%pOFF", &t.cpu, "--P-"},
        {"%pOFc", &t.cpu, "arm,cortex-a57"},
        {"%pOFC", &t.cpu, "\"arm,cortex-a57\",\"arm,armv8\""},
        {"%pOFc", &t.cpus, ""},
        {"[%14pOF]", &t.cpu, "[   /cpus/cpu@0]"},
        {"[%-6pOFn]", &t.cpu, "[cpu   ]"},
        {"%.3pOFP", &t.cpu, "cpu"},
        {"%pOF", nullptr, "(null)"},
        {"%pO", &t.cpu, "(%pO?)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kfmt(c.fmt, c.node), c.want) << c.fmt;
}

} // namespace
