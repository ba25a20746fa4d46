// Permission changes of vmalloc allocations and of linear-map pages, on a
// kernel table in host memory.

#include <kovra/errno.h>
#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <kovra/vmalloc.h>
#include <asm/pgtable-hwdef.h>
#include <asm/set_memory.h>

#include "kernel_env.h"
#include "mm_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

std::map<unsigned long, vm_struct *> areas;
int alias_purges;
std::vector<std::pair<unsigned long, unsigned long>> tlb_flushes;

} // namespace

vm_struct *find_vm_area(const void *addr)
{
    const auto a = reinterpret_cast<unsigned long>(addr);
    auto it = areas.upper_bound(a);
    if (it == areas.begin())
        return nullptr;
    --it;
    return a < it->first + it->second->size ? it->second : nullptr;
}

void vm_unmap_aliases()
{
    alias_purges++;
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    tlb_flushes.push_back({start, end});
}

namespace {

constexpr unsigned long AREA = VMALLOC_START + 0x10000;
constexpr phys_addr_t PA = 0x40010000;

// Three pages allocated by vmalloc (with a guard page), mapped at AREA, and
// their linear-map aliases mapped page by page.
class MmPageattr : public ::testing::Test {
protected:
    host_tables t;
    std::vector<struct page> pages_storage = std::vector<struct page>(2048);
    struct page *pages[3];
    vm_struct area{};

    void SetUp() override
    {
        mem_map = pages_storage.data();
        memmap_start_pfn = 0x40000;
        for (int i = 0; i < 3; i++) {
            pages[i] = pfn_to_page(PHYS_PFN(PA) + 2 * i);
            t.map_page(AREA + i * PAGE_SIZE, PA + 2 * i * PAGE_SIZE, PROT_NORMAL);
            t.map_page(linear(i), PA + 2 * i * PAGE_SIZE, PROT_NORMAL);
        }
        area.addr = reinterpret_cast<void *>(AREA);
        area.size = 4 * PAGE_SIZE;
        area.flags = VM_ALLOC;
        area.pages = pages;
        area.nr_pages = 3;
        areas[AREA] = &area;
        init_mm.page_table_root = t.pgd;
        rodata_full = true;
        alias_purges = 0;
        tlb_flushes.clear();
        kovra_take_log();
    }
    void TearDown() override
    {
        areas.clear();
        init_mm.page_table_root = nullptr;
        mem_map = nullptr;
        rodata_full = true;
    }
    unsigned long linear(int i) const { return reinterpret_cast<unsigned long>(page_address(pages[i])); }
    u64 area_pte(int i) { return *t.pte(AREA + i * PAGE_SIZE); }
    u64 alias_pte(int i) { return *t.pte(linear(i)); }
};

struct attr_case {
    const char *what;
    int (*fn)(unsigned long, int);
    u64 set, clear; // on the area's entries
    bool aliases;   // the linear aliases follow
};

TEST_F(MmPageattr, ChangesWholeAllocations)
{
    for (bool full : {true, false}) {
        for (const attr_case &c : std::initializer_list<attr_case>{
                 {"ro", set_memory_ro, PTE_RDONLY, PTE_DBM, true},
                 {"rw", set_memory_rw, PTE_DBM, PTE_RDONLY, true},
                 {"nx", set_memory_nx, PTE_PXN, 0, false},
                 {"x", set_memory_x, 0, PTE_PXN, false}}) {
            SetUp();
            rodata_full = full;
            for (int i = 0; i < 3; i++)
                *t.pte(AREA + i * PAGE_SIZE) ^= c.clear | c.set; // start from the opposite
            const u64 before = alias_pte(1);
            ASSERT_EQ(c.fn(AREA, 3), 0) << c.what;
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(area_pte(i) & (c.set | c.clear), c.set) << c.what << i;
                if (c.aliases && full)
                    EXPECT_EQ(alias_pte(i) & (c.set | c.clear), c.set) << c.what << i;
            }
            if (!c.aliases || !full)
                EXPECT_EQ(alias_pte(1), before) << c.what;
            EXPECT_EQ(alias_purges, 1);
            EXPECT_EQ(tlb_flushes.back(), std::make_pair(AREA, AREA + 3 * PAGE_SIZE));
            TearDown();
        }
    }
}

TEST_F(MmPageattr, OnlyInsideOneAllocatedArea)
{
    struct range_case {
        unsigned long addr;
        int pages;
        unsigned long flags;
        int err;
    };
    for (const range_case &c : std::initializer_list<range_case>{
             {linear(0), 1, VM_ALLOC, -EINVAL},       // the linear map is no area
             {AREA, 5, VM_ALLOC, -EINVAL},            // past the area's end
             {AREA + PAGE_SIZE, 3, VM_ALLOC, 0},      // up to the guard page
             {AREA, 1, VM_MAP, -EINVAL},              // not an allocation
             {AREA, 0, VM_ALLOC, 0}}) {
        area.flags = c.flags;
        const u64 before = area_pte(0);
        EXPECT_EQ(set_memory_ro(c.addr, c.pages), c.err) << std::hex << c.addr << " " << c.pages;
        if (c.err || !c.pages)
            EXPECT_EQ(area_pte(0), before);
    }
    // The guard page's empty entry stays empty.
    EXPECT_EQ(area_pte(3), 0u);
    EXPECT_EQ(set_memory_valid(AREA, 4, 1), 0);
    EXPECT_EQ(area_pte(3), 0u);
}

TEST_F(MmPageattr, UnalignedAddressWarnsAndRoundsDown)
{
    EXPECT_EQ(set_memory_ro(AREA + 0x123, 1), 0);
    EXPECT_TRUE(area_pte(0) & PTE_RDONLY);
    EXPECT_FALSE(area_pte(1) & PTE_RDONLY);
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);
}

TEST_F(MmPageattr, DirectMapPages)
{
    EXPECT_TRUE(kernel_page_present(pages[0]));
    EXPECT_EQ(set_direct_map_invalid_noflush(pages[0]), 0);
    EXPECT_FALSE(kernel_page_present(pages[0]));
    EXPECT_TRUE(kernel_page_present(pages[1]));
    *t.pte(linear(0)) |= PTE_RDONLY;
    EXPECT_EQ(set_direct_map_default_noflush(pages[0]), 0);
    EXPECT_EQ(alias_pte(0) & (PTE_VALID | PTE_DBM | PTE_RDONLY), PTE_VALID | PTE_DBM);
    EXPECT_TRUE(tlb_flushes.empty());

    // Without full protection nothing changes.
    rodata_full = false;
    EXPECT_FALSE(can_set_direct_map());
    EXPECT_EQ(set_direct_map_invalid_noflush(pages[0]), 0);
    EXPECT_TRUE(kernel_page_present(pages[0]));
}

TEST_F(MmPageattr, PresenceThroughBlocksAndHoles)
{
    // A 2 MiB block maps the page; an empty upper level means absent.
    // (3 MiB away from the mapped pages: another 2 MiB slot.)
    struct page *blocked = pfn_to_page(memmap_start_pfn + 768);
    const unsigned long va = reinterpret_cast<unsigned long>(page_address(blocked));
    EXPECT_FALSE(kernel_page_present(blocked));
    t.map_block(va & ~(PMD_SIZE - 1), 0x40200000, PROT_NORMAL, 2);
    EXPECT_TRUE(kernel_page_present(blocked));
}

TEST_F(MmPageattr, ValidityOfAnyRange)
{
    EXPECT_EQ(set_memory_valid(linear(2), 1, 0), 0);
    EXPECT_FALSE(alias_pte(2) & PTE_VALID);
    EXPECT_EQ(set_memory_valid(linear(2), 1, 1), 0);
    EXPECT_TRUE(alias_pte(2) & PTE_VALID);
}

} // namespace
