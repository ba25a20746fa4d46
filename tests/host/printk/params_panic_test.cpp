// Parameter tables applied by parse_args, the standard types, and the
// panic and warning reports.

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../../kernel/printk/internal.h"
#include "printk_env.h"
#include <kovra/console.h>
#include <kovra/err.h>
#include <kovra/moduleparam.h>
#include <kovra/panic.h>
#include <kovra/bug.h>
#include <kovra/printk.h>

namespace {

// The log text written since construction, one line per record.
struct LogSince {
    u64 start = prb_next_seq(printk_rb());
    std::string text()
    {
        std::string all;
        for (u64 seq = start;; seq++) {
            printk_info info;
            char buf[1024];
            prb_record r;
            prb_rec_init_rd(&r, &info, buf, sizeof(buf));
            if (!prb_read_valid(printk_rb(), seq, &r))
                break;
            seq = info.seq;
            all.append(buf, info.text_len).append("\n");
        }
        return all;
    }
};

int p_int, foo_bar, level_param;
bool p_bool, enable_only;
char *p_charp;
char p_str[8];
unsigned int arr[3], arr_num;
const param_string_desc str_desc = {sizeof(p_str), p_str};
const param_array_desc arr_desc = {3, sizeof(unsigned int), &arr_num, &param_ops_uint, arr};

const kernel_param params[] = {
    {"p_int", nullptr, &param_ops_int, 0644, -1, 0, &p_int},
    {"p_bool", nullptr, &param_ops_bool, 0644, -1, 0, &p_bool},
    {"p_charp", nullptr, &param_ops_charp, 0644, -1, 0, &p_charp},
    {"p_str", nullptr, &param_ops_string, 0644, -1, 0, const_cast<param_string_desc *>(&str_desc)},
    {"foo_bar", nullptr, &param_ops_int, 0644, -1, 0, &foo_bar},
    {"lvl", nullptr, &param_ops_int, 0644, 3, 0, &level_param},
    {"arr", nullptr, &param_array_ops, 0644, -1, 0, const_cast<param_array_desc *>(&arr_desc)},
    {"on_once", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, &enable_only},
};

std::vector<std::string> unknowns;
int collect_unknown(char *param, char *val, const char *, void *)
{
    unknowns.push_back(std::string(param) + (val ? "=" + std::string(val) : ""));
    return 0;
}

char *parse(std::string &buf, s16 min, s16 max, parse_unknown_fn unknown)
{
    return parse_args("test", buf.data(), params, ARRAY_SIZE(params), min, max, nullptr, unknown);
}

TEST(ParseArgs, NamesTypesAndErrors)
{
    struct Case {
        const char *line;
        long result;       // 0, an error number, or 1 for "rest of line"
        const char *message; // expected in the log, or ""
    };
    for (const Case &c : std::initializer_list<Case>{
             {"foo-bar=5", 0, ""},
             {"p_int", -EINVAL, "test: `' invalid for parameter `p_int'"},
             {"p_int=12x", -EINVAL, "test: `12x' invalid for parameter `p_int'"},
             {"nothere=1", -ENOENT, "test: Unknown parameter `nothere'"},
             {"p_str=toolongvalue", -ENOSPC,
              "p_str: string doesn't fit in 7 chars."},
             {"arr=1,2,3,4", -EINVAL, "arr: can only take 3 arguments"},
             {"lvl=9", 0, ""},
             {"p_int=1 -- p_int=2", 1, ""},
         }) {
        p_int = 0;
        level_param = 0;
        LogSince log;
        std::string line = c.line;
        char *r = parse(line, -1, -1, nullptr);
        if (c.result == 1) {
            ASSERT_FALSE(IS_ERR_OR_NULL(r)) << c.line;
            EXPECT_STREQ(r, "p_int=2");
            EXPECT_EQ(p_int, 1);
        } else if (c.result) {
            EXPECT_EQ(PTR_ERR(r), c.result) << c.line;
        } else {
            EXPECT_EQ(r, nullptr) << c.line;
        }
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.line << "\n" << log.text();
    }
    EXPECT_EQ(foo_bar, 5);
    EXPECT_EQ(level_param, 0); // outside the window: ignored silently
    EXPECT_EQ(arr_num, 3u);
}

TEST(ParseArgs, ValuesAndLevels)
{
    unknowns.clear();
    std::string line = "  p_bool lvl=7 --=x \"quoted word\" p_charp=\"a b\" arr=5,6 other";
    EXPECT_EQ(parse(line, -1, 3, collect_unknown), nullptr);
    EXPECT_TRUE(p_bool);
    EXPECT_EQ(level_param, 7);
    EXPECT_STREQ(p_charp, "a b");
    EXPECT_EQ(arr_num, 2u);
    EXPECT_EQ(arr[1], 6u);
    EXPECT_EQ(unknowns, (std::vector<std::string>{"--=x", "quoted word", "other"}));

    char out[4096];
    EXPECT_EQ(param_array_ops.get(out, &params[6]), 4);
    EXPECT_STREQ(out, "5,6\n");
    EXPECT_EQ(param_ops_bool.get(out, &params[1]), 2);
    EXPECT_STREQ(out, "Y\n");
}

TEST(ParseArgs, CharpLimitAndEnableOnly)
{
    std::string ok = "p_charp=" + std::string(1024, 'c');
    EXPECT_EQ(parse(ok, -1, -1, nullptr), nullptr);
    EXPECT_EQ(strlen(p_charp), 1024u);
    std::string big = "p_charp=" + std::string(1025, 'c');
    EXPECT_EQ(PTR_ERR(parse(big, -1, -1, nullptr)), -ENOSPC);

    enable_only = false;
    EXPECT_EQ(param_set_bool_enable_only("1", &params[7]), 0);
    EXPECT_TRUE(enable_only);
    EXPECT_EQ(param_set_bool_enable_only("0", &params[7]), -EROFS);
    EXPECT_EQ(param_set_bool_enable_only("1", &params[7]), 0);
}

TEST(ParseArgs, BuiltInTableIsCollected)
{
    bool found = false;
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
        found |= parameq(kp->name, "printk.time");
    EXPECT_TRUE(found);
    EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
    EXPECT_FALSE(parameq("foo", "foobar"));
}

// Panics end the process: each runs in a child with the log on stderr.
console stderr_console = {
    .name = "err",
    .write = [](console *, const char *s, unsigned n) { (void)!write(2, s, n); },
};

void attach_stderr()
{
    add_preferred_console("err", 0, nullptr);
    register_console(&stderr_console);
}

long exit_on_blink(int)
{
    _exit(0);
}

TEST(PanicDeathTest, ReasonAndEndMarker)
{
    EXPECT_EXIT(
        {
            attach_stderr();
            panic_timeout = 0;
            panic_blink = exit_on_blink;
            panic("boom %d\n", 7);
        },
        ::testing::ExitedWithCode(0),
        "Kernel panic - not syncing: boom 7\n(.|\n)*---\\[ end Kernel panic - not syncing: boom 7 \\]---\n");
}

TEST(PanicDeathTest, RestartAtOnce)
{
    EXPECT_EXIT(
        {
            attach_stderr();
            panic_timeout = -1;
            panic("quick");
        },
        ::testing::ExitedWithCode(0), "not syncing: quick\n\\[machine restart\\]");
}

TEST(PanicDeathTest, WarnLimit)
{
    EXPECT_EXIT(
        {
            attach_stderr();
            warn_limit = 3;
            panic_blink = exit_on_blink;
            for (int i = 0; i < 3; i++)
                __warn("f.c", 10, nullptr, TAINT_WARN, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(0),
        "WARNING: CPU: 0 PID: [0-9]+ at f.c:10(.|\n)*Kernel panic - not syncing: kernel: "
        "system warned too often \\(kernel.warn_limit is 3\\)");
}

TEST(PanicDeathTest, TaintText)
{
    EXPECT_EXIT(
        {
            if (strcmp(print_tainted(), "Not tainted") != 0)
                _exit(1);
            add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
            _exit(strcmp(print_tainted(), "Tainted:         W         ") == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PanicDeathTest, PanicOnTaint)
{
    EXPECT_EXIT(
        {
            attach_stderr();
            panic_blink = exit_on_blink;
            panic_on_taint = 1UL << TAINT_WARN;
            __warn(nullptr, 0, nullptr, TAINT_WARN, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(0), "Kernel panic - not syncing: panic_on_taint set ...");
}

} // namespace
