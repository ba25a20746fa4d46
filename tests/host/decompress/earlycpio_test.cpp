// find_cpio_data over archives written by the host's cpio.
#include "decompress_util.h"

#include <kovra/decompress/earlycpio.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

bytes make_archive(const temp_dir &dir, const std::string &tree, const std::string &list)
{
    EXPECT_TRUE(run("cd " + dir.file(tree) + " && printf '" + list + "' | cpio -o -H newc --quiet > " +
                    dir.file(tree + ".cpio")));
    return read_file(dir.file(tree + ".cpio"));
}

TEST(EarlyCpio, FindsFilesByPrefix)
{
    temp_dir dir;
    ASSERT_TRUE(run("mkdir -p " + dir.file("a/fw/dir.bin") + " " + dir.file("b/fw") +
                    " && printf one > " + dir.file("a/fw/one.bin") +
                    " && printf twotwo > " + dir.file("a/other") +
                    " && printf long > " + dir.file("a/fw/abcdefghijklmnopqr") +
                    " && printf three > " + dir.file("b/fw/three.bin")));
    bytes first = make_archive(dir, "a", "fw/dir.bin\\nfw/one.bin\\nother\\nfw/abcdefghijklmnopqr\\n");
    bytes second = make_archive(dir, "b", "fw/three.bin\\n");
    bytes image = first;
    image.insert(image.end(), 8, 0); // padding between archives
    image.insert(image.end(), second.begin(), second.end());

    struct found { std::string name, data; };
    std::vector<found> seen;
    long offset = 0;
    for (;;) {
        long next = 0;
        cpio_file_ref f = find_cpio_data("fw/", image.data() + offset, image.size() - size_t(offset), &next);
        if (!f.data)
            break;
        seen.push_back({f.name, std::string(static_cast<char *>(f.data), f.size)});
        offset += next;
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "one.bin");
    EXPECT_EQ(seen[0].data, "one");
    // 18 characters after the prefix: found, name cut to 17.
    EXPECT_EQ(seen[1].name, "abcdefghijklmnopq");
    EXPECT_EQ(seen[1].data, "long");
    EXPECT_EQ(seen[2].name, "three.bin");
    EXPECT_EQ(seen[2].data, "three");
}

TEST(EarlyCpio, MalformedArchivesFindNothing)
{
    temp_dir dir;
    ASSERT_TRUE(run("mkdir -p " + dir.file("a") + " && printf data > " + dir.file("a/f")));
    bytes good = make_archive(dir, "a", "f\\n");
    struct { const char *what; size_t at; const char *text; } cases[] = {
        {"bad magic", 0, "070707"},
        {"non-hex size", 54, "0000000g"},
        {"size past the end", 54, "7ffffff0"},
        {"name size past the end", 94, "ffffffff"},
    };
    for (auto &c : cases) {
        bytes bad = good;
        memcpy(bad.data() + c.at, c.text, strlen(c.text));
        long next = -1;
        cpio_file_ref f = find_cpio_data("f", bad.data(), bad.size(), &next);
        EXPECT_EQ(f.data, nullptr) << c.what;
        EXPECT_EQ(f.size, 0u) << c.what;
        EXPECT_STREQ(f.name, "") << c.what;
        EXPECT_EQ(next, -1) << c.what;
    }
    cpio_file_ref f = find_cpio_data("f", good.data(), good.size(), nullptr);
    ASSERT_NE(f.data, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(f.data), f.size), "data");
}

} // namespace
