// The page-table dumper on tables built in host memory: line merging and
// sizes, marker headers, hole reporting and the W^X check.

#include <kovra/mm_types.h>
#include <kovra/seq_buf.h>
#include <asm/pgtable-hwdef.h>
#include <asm/ptdump.h>

#include "kernel_env.h"
#include "mm_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const addr_marker test_markers[] = {
    {0xffff000000000000UL, "Start"}, {0xffff000080000000UL, "Second"}, {~0UL, nullptr}};

struct dump {
    char buf[16384];
    seq_buf s;
    ptdump_state st{};
    dump()
    {
        seq_buf_init(&s, buf, sizeof(buf));
        st.seq = &s;
        st.marker = test_markers;
        st.level = -1;
        st.note_page = note_page;
    }
    std::string text() const { return std::string(buf, seq_buf_used(&s)); }
};

constexpr u64 KERNEL_RW = PROT_NORMAL;
constexpr unsigned long BASE = 0xffff000000000000UL;

TEST(MmPtdump, RunsMergeAndSizesUseTheLargestExactUnit)
{
    dump d;
    note_page(&d.st, BASE, 4, 0x40000000 | KERNEL_RW);
    note_page(&d.st, BASE + 0x1000, 4, 0x40001000 | KERNEL_RW);
    note_page(&d.st, BASE + 0x2000, 4, 0);
    note_page(&d.st, BASE + 0x200000, 3, 0x40200000 | (KERNEL_RW & ~PTE_TABLE_BIT));
    note_page(&d.st, BASE + 0x400000, 3, 0);
    note_page(&d.st, BASE + 0x40000000, 2, (KERNEL_RW & ~PTE_TABLE_BIT) | PTE_RDONLY);
    note_page(&d.st, BASE + 0x80000000, 2, 0);
    note_page(&d.st, BASE + 0x80000000 + (1UL << 30) + (1UL << 20), 2, 0);
    note_page(&d.st, 0, -1, 0);
    EXPECT_EQ(d.text(),
              "---[ Start ]---\n"
              "0xffff000000000000-0xffff000000002000           8K PTE       RW NX SHD AF            UXN    MEM/NORMAL\n"
              "0xffff000000002000-0xffff000000200000        2040K PTE\n"
              "0xffff000000200000-0xffff000000400000           2M PMD       RW NX SHD AF        BLK UXN    MEM/NORMAL\n"
              "0xffff000000400000-0xffff000040000000        1020M PMD\n"
              "0xffff000040000000-0xffff000080000000           1G PUD       ro NX SHD AF        BLK UXN    MEM/NORMAL\n"
              "---[ Second ]---\n"
              "0xffff000080000000-0x0000000000000000      262142G PUD\n");
}

TEST(MmPtdump, AttributeNames)
{
    struct name_case {
        u64 entry;
        const char *text;
    };
    for (const name_case &c : std::initializer_list<name_case>{
             {PTE_VALID | PTE_TABLE_BIT | PTE_ATTRINDX(MT_DEVICE_nGnRnE),
              "       RW x                           DEVICE/nGnRnE"},
             {PTE_TABLE_BIT | PTE_USER | PTE_NG | PTE_CONT | (1UL << 50) | PTE_ATTRINDX(MT_NORMAL_NC),
              " F USR RW x         NG CON         GP MEM/NORMAL-NC"}}) {
        dump d;
        note_page(&d.st, BASE, 4, c.entry);
        note_page(&d.st, 0, -1, 0);
        const std::string t = d.text();
        const size_t at = t.find("PTE");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(t.substr(at + 3, t.size() - at - 4), c.text);
    }
}

// A kernel table in host memory: pgd -> pud -> pmd -> pte.
class MmPtdumpWalk : public ::testing::Test {
protected:
    host_tables t;
};

TEST_F(MmPtdumpWalk, HolesAreReportedAtTheLevelFound)
{
    t.map_page(BASE + 0x3000, 0x40000000, KERNEL_RW);
    std::vector<std::pair<int, unsigned long>> seen;
    static std::vector<std::pair<int, unsigned long>> *sink;
    sink = &seen;
    ptdump_state st{};
    const ptdump_range ranges[] = {{BASE, 0}, {0, 0}};
    st.range = ranges;
    st.note_page = [](ptdump_state *, unsigned long addr, int level, u64 val) {
        if (level != 4 || val)
            sink->push_back({level, addr});
    };
    ptdump_walk_pgd(&st, nullptr, t.pgd);
    // The mapped page, one hole per empty entry of each upper table, the
    // empty top-level entries, then the flush.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(4, BASE + 0x3000));
    EXPECT_EQ(seen[1], std::make_pair(3, BASE + 0x200000));
    EXPECT_EQ(seen[512], std::make_pair(2, BASE + (1UL << 30)));
    EXPECT_EQ(seen[1023], std::make_pair(0, BASE + (1UL << 39)));
    EXPECT_EQ(seen.size(), 1u + 3 * 511u + 1u);
    EXPECT_EQ(seen.back(), std::make_pair(-1, 0UL));

    // A range whose first pair is empty only flushes.
    seen.clear();
    const ptdump_range none[] = {{0, 0}};
    st.range = none;
    ptdump_walk_pgd(&st, nullptr, t.pgd);
    EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned long>>{{-1, 0}}));
}

TEST_F(MmPtdumpWalk, WxCheck)
{
    init_mm.page_table_root = t.pgd;
    t.map_page(BASE, 0x40000000, PROT_KERNEL_ROX);
    t.map_page(BASE + 0x1000, 0x40001000, KERNEL_RW);
    kovra_take_log();
    EXPECT_TRUE(ptdump_check_wx());
    EXPECT_NE(kovra_take_log().find("Checked W+X mappings: passed, no W+X pages found\n"), std::string::npos);

    // Two separate writable and executable runs of 2 and 1 pages, and one
    // page executable at EL0: one warning each kind, every page counted.
    t.map_page(BASE + 0x2000, 0x40002000, KERNEL_RW & ~PTE_PXN);
    t.map_page(BASE + 0x3000, 0x40003000, KERNEL_RW & ~PTE_PXN);
    t.map_page(BASE + 0x5000, 0x40005000, KERNEL_RW & ~PTE_PXN);
    t.map_page(BASE + 0x7000, 0x40007000, PROT_KERNEL_ROX & ~PTE_UXN);
    EXPECT_FALSE(ptdump_check_wx());
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("Checked W+X mappings: FAILED, 3 W+X pages found, 1 non-UXN pages found\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Found insecure W+X mapping"), log.rfind("Found insecure W+X mapping"));
    EXPECT_NE(log.find("arm64/mm: Found insecure W+X mapping at address "), std::string::npos);
    EXPECT_NE(log.find("arm64/mm: Found non-UXN mapping at address "), std::string::npos);
    init_mm.page_table_root = nullptr;
}

} // namespace
