// The newc unpacker against archives made by the host's cpio at test time.

#include "initramfs_env.h"

#include <kovra/fs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string run_capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Builds a tree with the given shell commands in a fresh directory and
// archives it (names listed by find, so directories precede their files).
std::string make_archive(const std::string &setup, const std::string &format = "newc")
{
    char tmpl[] = "/tmp/kovra-cpio-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string cmd = "cd " + dir + " && (" + setup + ") && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H " +
                      format + " 2>/dev/null";
    std::string out = run_capture(cmd);
    run_capture("rm -rf " + dir);
    return out;
}

const char *unpack(std::string archive)
{
    model_reset();
    return unpack_to_rootfs(archive.data(), archive.size());
}

const model_node *node(const std::string &p)
{
    auto it = g_model.paths.find(p);
    return it == g_model.paths.end() ? nullptr : it->second.get();
}

TEST(Initramfs, UnpacksTree)
{
    std::string a = make_archive("mkdir -p bin etc/empty && printf 'hello\\n' > etc/motd && "
                                 "head -c 10000 /dev/urandom > bin/big && chmod 0750 bin/big && "
                                 "ln -s ../etc/motd bin/motd && touch -d @1000000 etc && : > zero");
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(unpack(a), nullptr);
    ASSERT_TRUE(node("/etc/motd"));
    EXPECT_EQ(node("/etc/motd")->data, "hello\n");
    EXPECT_TRUE(S_ISREG(node("/etc/motd")->mode));
    ASSERT_TRUE(node("/bin/big"));
    EXPECT_EQ(node("/bin/big")->data.size(), 10000u);
    EXPECT_EQ(node("/bin/big")->mode & 07777, 0750u);
    ASSERT_TRUE(node("/bin/motd"));
    EXPECT_TRUE(S_ISLNK(node("/bin/motd")->mode));
    EXPECT_EQ(node("/bin/motd")->data, "../etc/motd");
    EXPECT_TRUE(S_ISDIR(node("/etc/empty")->mode));
    ASSERT_TRUE(node("/zero"));
    EXPECT_EQ(node("/zero")->data, "");
    // Directory times are applied after the whole archive.
    EXPECT_EQ(node("/etc")->mtime, 1000000);
}

TEST(Initramfs, HardLinksShareData)
{
    std::string a = make_archive("printf data > a && ln a b && mkdir d && ln a d/c");
    ASSERT_EQ(unpack(a), nullptr);
    ASSERT_TRUE(node("/a") && node("/b") && node("/d/c"));
    EXPECT_EQ(g_model.paths["/a"], g_model.paths["/b"]);
    EXPECT_EQ(g_model.paths["/a"], g_model.paths["/d/c"]);
    EXPECT_EQ(node("/a")->data, "data");
}

TEST(Initramfs, ChecksummedArchive)
{
    std::string a = make_archive("printf 'checked contents' > f", "crc");
    ASSERT_EQ(unpack(a), nullptr);
    EXPECT_EQ(node("/f")->data, "checked contents");
    // Corrupt one body byte: the sum no longer matches.
    size_t pos = a.find("checked contents");
    ASSERT_NE(pos, std::string::npos);
    a[pos] ^= 1;
    EXPECT_STREQ(unpack(a), "bad data checksum");
}

TEST(Initramfs, MalformedArchivesFail)
{
    const std::string good = make_archive("printf 'some file body here' > file && mkdir dir");
    ASSERT_EQ(unpack(good), nullptr);
    struct Case {
        const char *what;
        std::string archive;
        const char *message;
    };
    std::string odc = make_archive("printf x > f", "odc");
    std::string bad_magic = good;
    bad_magic[5] = '9';
    std::string nul_name = good;
    // The first record's name area: make its last byte non-NUL.
    unsigned long namesize = std::stoul(good.substr(94, 8), nullptr, 16);
    nul_name[110 + namesize - 1] = 'X';
    std::string junk = good + "garbage";
    std::vector<Case> cases = {
        {"old binary format", odc, "incorrect cpio method used: use -H newc option"},
        {"bad magic", bad_magic, "no cpio magic"},
        {"name without NUL", nul_name, "malformed archive"},
        {"trailing junk", junk, "invalid magic at start of compressed archive"},
        {"misaligned record start", std::string("\0", 1) + good, "invalid magic at start of compressed archive"},
    };
    for (const Case &c : cases) {
        const char *msg = unpack(c.archive);
        ASSERT_NE(msg, nullptr) << c.what;
        EXPECT_STREQ(msg, c.message) << c.what;
    }
}

TEST(Initramfs, TruncatedArchiveNeverSucceeds)
{
    const std::string good = make_archive("printf 'some file body here' > file && mkdir dir && printf x > z");
    size_t trailer = good.find("TRAILER!!!");
    ASSERT_NE(trailer, std::string::npos);
    // Record boundaries (a cut there leaves whole records: no error).
    std::vector<size_t> ends;
    for (size_t off = 0; off < trailer;) {
        unsigned long namesize = std::stoul(good.substr(off + 94, 8), nullptr, 16);
        unsigned long filesize = std::stoul(good.substr(off + 54, 8), nullptr, 16);
        off = (off + 110 + namesize + 3) / 4 * 4;
        off = (off + filesize + 3) / 4 * 4;
        ends.push_back(off);
    }
    // Every cut inside a record is an error, never a silent success.
    for (size_t cut = 1; cut + 110 < trailer; cut++) {
        // Only alignment padding missing after a whole record is no loss.
        bool boundary = false;
        for (size_t e : ends)
            boundary |= cut <= e && cut + 3 >= e && cut % 4 != 0;
        for (size_t e : ends)
            boundary |= cut == e;
        const char *msg = unpack(good.substr(0, cut));
        if (!boundary)
            EXPECT_NE(msg, nullptr) << "cut at " << cut;
    }
}

TEST(Initramfs, NulPaddingBetweenArchivesAndSecondSegment)
{
    std::string a = make_archive("printf one > one");
    std::string b = make_archive("printf two > two");
    std::string both = a + std::string(512, '\0') + b;
    ASSERT_EQ(unpack(both), nullptr);
    EXPECT_EQ(node("/one")->data, "one");
    EXPECT_EQ(node("/two")->data, "two");
}

TEST(Initramfs, CompressedSegment)
{
    std::string plain = make_archive("printf inside > packed");
    char tmpl[] = "/tmp/kovra-gz-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream(tmpl, std::ios::binary) << plain;
    }
    std::string gz = run_capture(std::string("gzip -c ") + tmpl);
    std::remove(tmpl);
    ASSERT_EQ(unpack(gz), nullptr);
    EXPECT_EQ(node("/packed")->data, "inside");
    EXPECT_STREQ(unpack(gz + "xyz"), "invalid magic at start of compressed archive");
}

TEST(Initramfs, WriteErrorIsReported)
{
    std::string a = make_archive("printf abc > f");
    model_reset();
    g_model.write_failures_after = 0;
    EXPECT_STREQ(unpack_to_rootfs(a.data(), a.size()), "write error");
}

// One hand-made newc record (the host cannot make every edge case).
std::string newc_record(const std::string &name, unsigned mode, const std::string &body)
{
    char hdr[111];
    snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u, 0u, 1u,
             0u, static_cast<unsigned>(body.size()), 0u, 0u, 0u, 0u, static_cast<unsigned>(name.size() + 1), 0u);
    std::string r(hdr, 110);
    r += name;
    r += '\0';
    while (r.size() % 4)
        r += '\0';
    r += body;
    while (r.size() % 4)
        r += '\0';
    return r;
}

TEST(Initramfs, SymlinkTargetLimit)
{
    // A 4096-byte target is taken; 4097 is skipped without error.
    std::string a = newc_record("ok", S_IFLNK | 0777, std::string(4096, 'a')) +
                    newc_record("long", S_IFLNK | 0777, std::string(4097, 'b')) +
                    newc_record("TRAILER!!!", 0, "");
    ASSERT_EQ(unpack(a), nullptr);
    ASSERT_TRUE(node("/ok"));
    EXPECT_EQ(node("/ok")->data.size(), 4096u);
    EXPECT_EQ(node("/long"), nullptr);
}

TEST(Initramfs, OverlongNameIsSkipped)
{
    std::string a = newc_record(std::string(4096, 'n'), S_IFREG | 0644, "x") + newc_record("after", S_IFREG | 0644, "y") +
                    newc_record("TRAILER!!!", 0, "");
    ASSERT_EQ(unpack(a), nullptr);
    EXPECT_EQ(node("/after")->data, "y");
    EXPECT_EQ(g_model.paths.size(), 2u);
}

} // namespace
