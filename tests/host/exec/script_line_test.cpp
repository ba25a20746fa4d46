// Parsing of "#!" lines.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <kovra/binfmts.h>
#include <kovra/errno.h>

namespace {

struct Parsed {
    int rc;
    std::string name, arg;
};

Parsed parse(const std::string &text)
{
    char buf[BINPRM_BUF_SIZE] = {};
    std::memcpy(buf, text.data(), std::min(text.size(), sizeof(buf)));
    script_line line{};
    Parsed out{parse_script_line(buf, &line), "", ""};
    if (out.rc)
        return out;
    // Terminate as the loader does: the line end, then the separator.
    buf[line.end] = '\0';
    if (line.arg) {
        buf[line.name_end] = '\0';
        out.arg = buf + line.arg;
    }
    buf[line.name_end] = '\0';
    out.name = buf + line.name;
    return out;
}

TEST(ScriptLine, Cases)
{
    struct Case {
        const char *what;
        std::string text;
        int rc;
        const char *name, *arg;
    };
    const Case cases[] = {
        {"plain interpreter", "#!/bin/sh\necho hi\n", 0, "/bin/sh", ""},
        {"argument", "#!/bin/sh -e\n", 0, "/bin/sh", "-e"},
        {"two words stay one argument", "#!/usr/bin/env python3 -u\n", 0, "/usr/bin/env", "python3 -u"},
        {"blanks around the argument", "#! \t/bin/sh \t  -x  \t \n", 0, "/bin/sh", "-x"},
        {"trailing blanks only", "#!/bin/sh   \n", 0, "/bin/sh", ""},
        {"only the marker and blanks", "#!  \t \n", -ENOEXEC, nullptr, nullptr},
        {"only the marker", "#!\n", -ENOEXEC, nullptr, nullptr},
        {"not a script", "#/bin/sh\n", -ENOEXEC, nullptr, nullptr},
        {"ELF header", "\x7f" "ELF", -ENOEXEC, nullptr, nullptr},
        {"empty file", "", -ENOEXEC, nullptr, nullptr},
        {"no newline, short line", "#!/bin/sh", 0, "/bin/sh", ""},
        {"no newline, blanks to the end", "#!" + std::string(254, ' '), -ENOEXEC, nullptr, nullptr},
        // The path runs to the end of the buffer: it may have been cut.
        {"no newline, path fills buffer", "#!/" + std::string(253, 'a'), -ENOEXEC, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, c.rc) << c.what;
        if (c.rc == 0 && p.rc == 0) {
            EXPECT_EQ(p.name, c.name) << c.what;
            EXPECT_EQ(p.arg, c.arg) << c.what;
        }
    }
}

TEST(ScriptLine, LongLineWithoutNewlineCutsArgumentAt254)
{
    // Path ends early; the argument runs to the end of the buffer and is cut
    // where the loader writes the line end (offset 255), keeping 254 bytes.
    const std::string text = "#!/bin/sh " + std::string(300, 'x');
    const Parsed p = parse(text);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.name, "/bin/sh");
    EXPECT_EQ(p.arg.size(), 255u - 10u);
}

TEST(ScriptLine, NulEndsThePathWithoutArgument)
{
    const std::string text = std::string("#!/bin/sh\0-x\n", 13);
    const Parsed p = parse(text);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.name, "/bin/sh");
    EXPECT_EQ(p.arg, "");
}

} // namespace
