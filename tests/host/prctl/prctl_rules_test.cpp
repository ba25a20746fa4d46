// Which arguments each process-control option refuses, the machine-check
// and I/O-flusher flag changes, the memory-layout checks and the
// store-bypass flags carried in the task's atomic word.
#include <gtest/gtest.h>

#include <kovra/errno.h>
#include <asm/spectre.h>

#include "../../../kernel/prctl_rules.h"

namespace {

struct ArgsCase {
    int option;
    unsigned long a2, a3, a4, a5;
    int want;
};

TEST(PrctlArgs, Table)
{
    for (const ArgsCase &c : std::initializer_list<ArgsCase>{
             {PR_SET_PDEATHSIG, 9, 1, 1, 1, 0}, // takes no zero rules
             {PR_MCE_KILL, 1, 1, 0, 0, 0},
             {PR_MCE_KILL, 1, 1, 1, 0, -EINVAL},
             {PR_MCE_KILL, 1, 1, 0, 1, -EINVAL},
             {PR_MCE_KILL_GET, 1, 0, 0, 0, -EINVAL},
             {PR_MCE_KILL_GET, 0, 0, 0, 0, 0},
             {PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0},
             {PR_SET_NO_NEW_PRIVS, 2, 0, 0, 0, -EINVAL},
             {PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0, -EINVAL},
             {PR_SET_NO_NEW_PRIVS, 1, 0, 0, 1, -EINVAL},
             {PR_GET_NO_NEW_PRIVS, 0, 0, 1, 0, -EINVAL},
             {PR_SET_THP_DISABLE, 1, 1, 0, 0, -EINVAL},
             {PR_GET_THP_DISABLE, 1, 0, 0, 0, -EINVAL},
             {PR_GET_SPECULATION_CTRL, 0, 0, 0, 0, 0},
             {PR_GET_SPECULATION_CTRL, 0, 1, 0, 0, -EINVAL},
             {PR_SET_SPECULATION_CTRL, 0, 4, 0, 0, 0},
             {PR_SET_SPECULATION_CTRL, 0, 4, 1, 0, -EINVAL},
             {PR_PAC_RESET_KEYS, 1, 0, 1, 0, -EINVAL},
             {PR_SET_TAGGED_ADDR_CTRL, 1, 1, 0, 0, -EINVAL},
             {PR_GET_TAGGED_ADDR_CTRL, 1, 0, 0, 0, -EINVAL},
             {PR_SET_IO_FLUSHER, 1, 0, 0, 1, -EINVAL},
             {PR_GET_IO_FLUSHER, 0, 1, 0, 0, -EINVAL},
             {PR_PAC_SET_ENABLED_KEYS, 1, 1, 0, 1, -EINVAL},
             {PR_PAC_GET_ENABLED_KEYS, 0, 0, 0, 1, -EINVAL},
             {PR_SET_MM, 1, 2, 3, 4, 0}, // checked by its sub-options
         }) {
        EXPECT_EQ(prctl_check_args(c.option, c.a2, c.a3, c.a4, c.a5), c.want) << c.option;
    }
}

TEST(PrctlArgs, UnknownOptions)
{
    for (int option = -2; option < 200; option++) {
        const bool gap = option < 1 || (option >= 5 && option <= 12) || (option >= 17 && option <= 20) ||
                         (option >= 23 && option <= 28) || (option >= 43 && option <= 49) || option == 59 ||
                         option > 61;
        EXPECT_EQ(prctl_check_args(option, 1, 0, 0, 0) == -EINVAL, gap || option == PR_MCE_KILL_GET ||
                                                                       option == PR_GET_NO_NEW_PRIVS ||
                                                                       option == PR_GET_THP_DISABLE ||
                                                                       option == PR_GET_TAGGED_ADDR_CTRL ||
                                                                       option == PR_GET_IO_FLUSHER ||
                                                                       option == PR_PAC_GET_ENABLED_KEYS)
            << option;
    }
}

struct MceCase {
    unsigned int before;
    unsigned long how, policy;
    int ret;
    unsigned int after;
    int get;
};

TEST(PrctlFlags, MachineCheckPolicy)
{
    constexpr unsigned int both = PF_MCE_PROCESS | PF_MCE_EARLY;
    for (const MceCase &c : std::initializer_list<MceCase>{
             {0, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, both, PR_MCE_KILL_EARLY},
             {both, PR_MCE_KILL_SET, PR_MCE_KILL_LATE, 0, PF_MCE_PROCESS, PR_MCE_KILL_LATE},
             {both, PR_MCE_KILL_SET, PR_MCE_KILL_DEFAULT, 0, 0, PR_MCE_KILL_DEFAULT},
             // An unknown policy fails but the process-wide choice stays set.
             {0, PR_MCE_KILL_SET, 3, -EINVAL, PF_MCE_PROCESS, PR_MCE_KILL_LATE},
             {both, PR_MCE_KILL_CLEAR, 0, 0, PF_MCE_EARLY, PR_MCE_KILL_DEFAULT},
             {both, PR_MCE_KILL_CLEAR, 1, -EINVAL, both, PR_MCE_KILL_EARLY},
             {0, 2, 0, -EINVAL, 0, PR_MCE_KILL_DEFAULT},
         }) {
        unsigned int flags = c.before | 0x4;
        EXPECT_EQ(prctl_mce_kill(&flags, c.how, c.policy), c.ret) << c.how << "," << c.policy;
        EXPECT_EQ(flags, c.after | 0x4) << c.how << "," << c.policy;
        EXPECT_EQ(prctl_mce_kill_get(flags), c.get) << c.how << "," << c.policy;
    }
}

TEST(PrctlFlags, IoFlusherSetsBothOrNone)
{
    unsigned int flags = PF_MEMALLOC_NOIO;
    EXPECT_EQ(prctl_io_flusher(&flags, 1), 0);
    EXPECT_EQ(flags, PF_IO_FLUSHER);
    EXPECT_EQ(prctl_io_flusher(&flags, 2), -EINVAL);
    EXPECT_EQ(flags, PF_IO_FLUSHER);
    EXPECT_EQ(prctl_io_flusher(&flags, 0), 0);
    EXPECT_EQ(flags, 0u);
}

constexpr mm_layout good = {0x400000, 0x500000, 0x600000, 0x700000, 0x800000, 0x900000,
                            0x7ff000000000, 0x7ff000001000, 0x7ff000002000, 0x7ff000002000,
                            0x7ff000003000};
constexpr mm_layout_limits limits = {0x1000, 1UL << 48, ~0UL};

TEST(PrctlLayout, Validation)
{
    struct Case {
        const char *what;
        void (*change)(mm_layout &);
        mm_layout_limits lim;
        int want;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"sound layout", [](mm_layout &) {}, limits, 0},
             {"empty code", [](mm_layout &m) { m.end_code = m.start_code; }, limits, -EINVAL},
             {"empty data", [](mm_layout &m) { m.end_data = m.start_data; }, limits, 0},
             {"data backwards", [](mm_layout &m) { m.end_data = m.start_data - 1; }, limits, -EINVAL},
             {"break below its start", [](mm_layout &m) { m.brk = m.start_brk - 1; }, limits, -EINVAL},
             {"arguments backwards", [](mm_layout &m) { m.arg_end = m.arg_start - 1; }, limits, -EINVAL},
             {"environment backwards", [](mm_layout &m) { m.env_end = m.env_start - 1; }, limits, -EINVAL},
             {"below the lowest mapping", [](mm_layout &m) { m.start_code = 0xfff; }, limits, -EINVAL},
             {"at the task size", [](mm_layout &m) { m.env_end = 1UL << 48; }, limits, -EINVAL},
             {"data within the limit", [](mm_layout &) {}, {0x1000, 1UL << 48, 0x200000}, 0},
             {"data over the limit", [](mm_layout &) {}, {0x1000, 1UL << 48, 0x1fffff}, -EINVAL},
         }) {
        mm_layout m = good;
        c.change(m);
        EXPECT_EQ(validate_prctl_map_addr(m, c.lim), c.want) << c.what;
    }
}

TEST(PrctlLayout, OneFieldAtATime)
{
    unsigned long mm_layout::*const order[] = {
        &mm_layout::start_code, &mm_layout::end_code,  &mm_layout::start_data, &mm_layout::end_data,
        &mm_layout::start_stack, &mm_layout::start_brk, &mm_layout::brk,       &mm_layout::arg_start,
        &mm_layout::arg_end,     &mm_layout::env_start, &mm_layout::env_end};
    for (unsigned long sub = 1; sub <= 11; sub++) {
        mm_layout m = {};
        EXPECT_EQ(mm_layout_set_field(&m, sub, 0x1234), 0);
        EXPECT_EQ(m.*order[sub - 1], 0x1234u) << sub;
    }
    mm_layout m = good;
    EXPECT_EQ(mm_layout_set_field(&m, 0, 1), -EINVAL);
    EXPECT_EQ(mm_layout_set_field(&m, PR_SET_MM_AUXV, 1), -EINVAL);
    EXPECT_EQ(memcmp(&m, &good, sizeof(m)), 0);
    for (unsigned long sub = 1; sub <= 11; sub++)
        EXPECT_EQ(mm_layout_needs_vma(sub), sub == 5 || sub >= 8) << sub;
}

TEST(PrctlSpec, FlagsRoundTrip)
{
    spec_ssb_task all = {};
    all.disable = all.force_disable = all.noexec = true;
    const unsigned long mine = spec_ssb_to_flags(&all, 0);
    EXPECT_EQ(__builtin_popcountl(mine), 3);
    const unsigned long other = ~mine;
    for (unsigned int bits = 0; bits < 8; bits++) {
        spec_ssb_task t = {};
        t.disable = bits & 1;
        t.force_disable = bits & 2;
        t.noexec = bits & 4;
        const unsigned long word = spec_ssb_to_flags(&t, ~0UL);
        EXPECT_EQ(word & other, other) << bits;
        spec_ssb_task back = {};
        spec_ssb_from_flags(&back, word, true);
        EXPECT_EQ(back.disable, t.disable) << bits;
        EXPECT_EQ(back.force_disable, t.force_disable) << bits;
        EXPECT_EQ(back.noexec, t.noexec) << bits;
        EXPECT_TRUE(back.tif_ssbd);
    }
}

} // namespace
