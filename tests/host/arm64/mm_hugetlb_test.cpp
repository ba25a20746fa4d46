// Huge-page entries on user tables in host memory: contiguous groups
// written break-before-make, dirty and young merged across a group, and the
// size tables.

#include <kovra/mm.h>
#include <kovra/mm_types.h>
#include <asm/hugetlb.h>
#include <asm/pgtable.h>

#include "kernel_env.h"
#include "mm_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

host_tables *tables;
std::vector<std::string> events;

int table_alloc(unsigned long *entry)
{
    *entry = virt_to_phys(tables->alloc_table()) | USER_TABLE_DESC;
    return 0;
}

} // namespace

int __pud_alloc(mm_struct *, pgd_t *pgd, unsigned long) { return table_alloc(pgd); }
int __pmd_alloc(mm_struct *, pud_t *pud, unsigned long) { return table_alloc(pud); }
int __pte_alloc(mm_struct *, pmd_t *pmd) { return table_alloc(pmd); }
void flush_tlb_range(vm_area_struct *, unsigned long start, unsigned long end)
{
    events.push_back("flush " + std::to_string((end - start) >> 12));
}
int ptep_set_access_flags(vm_area_struct *, unsigned long, pte_t *ptep, pte_t entry, int)
{
    *ptep = entry;
    return 1;
}

namespace {

constexpr unsigned long UADDR = 0x400000000UL; // 16 GiB, 1 GiB aligned
constexpr pte_t PROT = PAGE_SHARED | PTE_RDONLY; // writable and clean: read-only in hardware

class MmHugetlb : public ::testing::Test {
protected:
    host_tables t;
    // The record ends in a flexible array: no plain member.
    mm_struct *mm = static_cast<mm_struct *>(calloc(1, sizeof(mm_struct) + 256));
    vm_area_struct vma{};
    ~MmHugetlb() override { free(mm); }
    void SetUp() override
    {
        tables = &t;
        mm->page_table_root = t.alloc_table();
        vma.vm_owner = mm;
        events.clear();
        kovra_take_log();
    }
};

TEST_F(MmHugetlb, SizeTables)
{
    struct size_case {
        unsigned long size;
        unsigned long last_mask;
        bool valid;
    };
    for (const size_case &c : std::initializer_list<size_case>{{1UL << 30, (1UL << 39) - (1UL << 30), true},
                                                               {32UL << 20, (1UL << 30) - (32UL << 20), true},
                                                               {2UL << 20, 0x3FE00000, true},
                                                               {64UL << 10, (2UL << 20) - (64UL << 10), true},
                                                               {4UL << 20, 0, false}}) {
        EXPECT_EQ(hugetlb_mask_last_page(c.size), c.last_mask) << c.size;
        EXPECT_EQ(arch_hugetlb_valid_size(c.size), c.valid) << c.size;
        EXPECT_EQ(arch_hugetlb_migration_supported(c.size), c.valid) << c.size;
    }
    EXPECT_NE(kovra_take_log().find("arch_hugetlb_migration_supported: unrecognized huge page size 0x400000\n"),
              std::string::npos);

    struct make_case {
        unsigned int shift;
        pte_t want;
    };
    const pte_t e = 0x40000000 | PROT;
    for (const make_case &c : std::initializer_list<make_case>{{16, e | PTE_CONT},
                                                               {25, (e & ~PTE_TABLE_BIT) | PTE_CONT},
                                                               {21, e & ~PTE_TABLE_BIT},
                                                               {30, e & ~PTE_TABLE_BIT},
                                                               {22, e & ~PTE_TABLE_BIT}})
        EXPECT_EQ(arch_make_huge_pte(e, c.shift, 0), c.want) << c.shift;
    EXPECT_NE(kovra_take_log().find("arch_make_huge_pte: unrecognized huge page size 0x400000\n"), std::string::npos);

    EXPECT_TRUE(pmd_huge(0x40000000 | PTE_VALID));
    EXPECT_FALSE(pmd_huge(0x40000000 | 3));
    EXPECT_FALSE(pud_huge(0));
}

TEST_F(MmHugetlb, AllocAndLookupBySize)
{
    pte_t *p1g = huge_pte_alloc(mm, &vma, UADDR, 1UL << 30);
    pte_t *p2m = huge_pte_alloc(mm, &vma, UADDR + (2UL << 20), 2UL << 20);
    pte_t *p64k = huge_pte_alloc(mm, &vma, UADDR + (4UL << 20) + 0x10000, 64UL << 10);
    ASSERT_TRUE(p1g && p2m && p64k);
    EXPECT_EQ(p2m, pmd_offset(p1g, UADDR + (2UL << 20)));
    EXPECT_EQ(kovra_take_log().find("WARNING"), std::string::npos);
    // 32 MiB pages must be 32 MiB aligned.
    EXPECT_TRUE(huge_pte_alloc(mm, &vma, UADDR + (2UL << 20), 32UL << 20));
    EXPECT_NE(kovra_take_log().find("WARNING"), std::string::npos);

    // Lookups: the 64 KiB entry at the group start, the 2 MiB entry, none
    // where an intermediate level is empty.
    EXPECT_EQ(huge_pte_offset(mm, UADDR + (4UL << 20) + 0x13000, 64UL << 10), p64k);
    EXPECT_EQ(huge_pte_offset(mm, UADDR + (2UL << 20), 2UL << 20), p2m);
    EXPECT_EQ(huge_pte_offset(mm, UADDR + (1UL << 39), 2UL << 20), nullptr);
    // An empty level-1 entry is returned for 1 GiB pages (a hole to fill).
    const unsigned long next_gb = UADDR + (1UL << 30);
    EXPECT_EQ(huge_pte_offset(mm, next_gb, 1UL << 30), pud_offset(pgd_offset(mm, next_gb), next_gb));
}

TEST_F(MmHugetlb, ContiguousGroupIsWrittenBreakBeforeMake)
{
    const unsigned long addr = UADDR + (4UL << 20);
    pte_t *ptep = huge_pte_alloc(mm, &vma, addr, CONT_PTE_SIZE);
    ASSERT_TRUE(ptep);
    const pte_t entry = arch_make_huge_pte(0x40100000 | PROT, 16, 0);
    set_huge_pte_at(mm, addr, ptep, entry, CONT_PTE_SIZE);
    EXPECT_EQ(events, (std::vector<std::string>{"flush 16"}));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ptep[i], entry + i * PAGE_SIZE) << i;

    // One sub-page dirtied by the hardware, another made young: the group reads
    // as both.
    ptep[5] &= ~PTE_RDONLY;
    ptep[9] |= PTE_AF;
    const pte_t got = huge_ptep_get(ptep);
    EXPECT_TRUE(pte_dirty(got));
    EXPECT_TRUE(pte_young(got));
    EXPECT_EQ(got & PTE_ADDR_MASK, 0x40100000u);

    // Write protection keeps the dirtiness in software.
    events.clear();
    huge_ptep_set_wrprotect(mm, addr, ptep);
    EXPECT_EQ(events, (std::vector<std::string>{"flush 16"}));
    for (int i = 0; i < 16; i++) {
        EXPECT_FALSE(pte_write(ptep[i])) << i;
        EXPECT_TRUE(ptep[i] & PTE_RDONLY) << i;
        EXPECT_TRUE(ptep[i] & PTE_DIRTY) << i;
        EXPECT_EQ(ptep[i] & PTE_ADDR_MASK, 0x40100000u + i * PAGE_SIZE);
    }

    // Clearing hands back the merged state and leaves nothing behind.
    const pte_t old = huge_ptep_get_and_clear(mm, addr, ptep);
    EXPECT_TRUE(pte_dirty(old) && pte_young(old));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ptep[i], 0u);
}

TEST_F(MmHugetlb, AccessFlagsChangeOnlyWhenNeeded)
{
    const unsigned long addr = UADDR + (32UL << 20);
    pte_t *pmdp = huge_pte_alloc(mm, &vma, addr, CONT_PMD_SIZE);
    ASSERT_TRUE(pmdp);
    const pte_t entry = pte_mkyoung(arch_make_huge_pte(0x42000000 | PROT, 25, 0));
    set_huge_pte_at(mm, addr, pmdp, entry, CONT_PMD_SIZE);
    EXPECT_EQ(pmdp[15] & PTE_ADDR_MASK, 0x42000000u + 15 * PMD_SIZE);
    events.clear();
    EXPECT_EQ(huge_ptep_set_access_flags(&vma, addr, pmdp, entry, 0), 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(huge_ptep_set_access_flags(&vma, addr, pmdp, pte_mkdirty(entry), 1), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"flush 8192"}));
    for (int i = 0; i < 16; i++)
        EXPECT_TRUE(pte_dirty(pmdp[i])) << i;
}

TEST_F(MmHugetlb, SwapEntriesFillTheWholeSize)
{
    const unsigned long addr = UADDR + (4UL << 20);
    pte_t *ptep = huge_pte_alloc(mm, &vma, addr, CONT_PTE_SIZE);
    const pte_t swp = 0x1234UL << 12; // neither valid nor no-access
    set_huge_pte_at(mm, addr, ptep, swp, CONT_PTE_SIZE);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ptep[i], swp);
    EXPECT_TRUE(events.empty());
    huge_pte_clear(mm, addr, ptep, CONT_PTE_SIZE);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ptep[i], 0u);
}

} // namespace
