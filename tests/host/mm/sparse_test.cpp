// Memory sections on host "physical" memory: boot registration of memblock
// ranges, subsection masks, hot-add into boot and new sections, removal, and
// failures of the descriptor backing. The virtual memory map is a stand-in:
// one host array of descriptors per section, created on first population.

#include "../../../mm/sparse.h"

#include <kovra/memblock.h>
#include <kovra/memory_hotplug.h>
#include <kovra/mm.h>
#include <kovra/slab.h>

#include "kernel_env.h"
#include "physmem_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

bool slab_is_available() { return false; }
[[gnu::weak]] void *kmalloc_node(size_t size, gfp_t flags, int) { return kmalloc(size, flags); }
[[noreturn]] void panic(const char *, ...) { std::abort(); }

namespace {

constexpr phys_addr_t SZ_1M = 1 << 20, SZ_2G = 2ULL << 30;
constexpr unsigned long SEC = PAGES_PER_SECTION, SUB = PAGES_PER_SUBSECTION;

std::map<unsigned long, page *> vmemmap_sections;
std::vector<std::pair<unsigned long, unsigned long>> populated, depopulated;
unsigned long fail_populate_at = ~0UL; // section number whose population fails

page *section_array(unsigned long nr)
{
    page *&p = vmemmap_sections[nr];
    if (!p)
        p = static_cast<page *>(std::aligned_alloc(64, SEC * sizeof(page)));
    return p;
}

unsigned long pfn_of(phys_addr_t addr) { return PHYS_PFN(addr); }

} // namespace

page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int, vmem_altmap *,
                                dev_pagemap *)
{
    if (pfn_to_section_nr(pfn) == fail_populate_at)
        return nullptr;
    populated.push_back({pfn, nr_pages});
    return section_array(pfn_to_section_nr(pfn)) + (pfn & ~PAGE_SECTION_MASK);
}

void depopulate_section_memmap(unsigned long pfn, unsigned long nr_pages, vmem_altmap *)
{
    depopulated.push_back({pfn, nr_pages});
}

// Removal clears poison marks of the descriptors from the offset on.
std::vector<std::pair<page *, unsigned long>> unpoisoned;
void clear_hwpoisoned_pages(page *memmap, unsigned long nr_pages)
{
    unpoisoned.push_back({memmap, nr_pages});
}

void free_map_bootmem(page *memmap)
{
    depopulated.push_back({~0UL, reinterpret_cast<unsigned long>(memmap)});
}

namespace {

class Sparse : public ::testing::Test {
protected:
    void boot(phys_addr_t base, phys_addr_t size)
    {
        ram_start = static_cast<char *>(kovra_physmem_setup(base, size));
        ram_end = ram_start + size;
        memblock_host_reset();
        memblock_add(base, size);
        memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
        mem_section = nullptr;
        __highest_present_section_nr = 0;
        sparse_init();
        unsigned long start, end;
        int i;
        for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, nullptr)
            subsection_map_init(start, end - start);
        populated.clear();
        kovra_take_log();
    }
    void TearDown() override
    {
        // Usage records of hot-added sections came from kmalloc, those of
        // boot sections from boot memory.
        for (unsigned long nr = 0; mem_section && nr <= __highest_present_section_nr; nr++) {
            struct mem_section *ms = __nr_to_section(nr);
            const char *u = ms ? reinterpret_cast<const char *>(ms->usage) : nullptr;
            if (u && (u < ram_start || u >= ram_end))
                kfree(u);
        }
        mem_section = nullptr;
        for (auto &[nr, p] : vmemmap_sections)
            std::free(p);
        vmemmap_sections.clear();
        populated.clear();
        depopulated.clear();
        unpoisoned.clear();
        fail_populate_at = ~0UL;
        memblock_host_reset();
        kovra_physmem_release();
    }
    const char *ram_start = nullptr, *ram_end = nullptr;
    static unsigned long subsections(unsigned long nr) { return __nr_to_section(nr)->usage->subsection_map[0]; }
};

TEST_F(Sparse, BootRangesRegisterTheirSections)
{
    struct Case {
        phys_addr_t base, size;
        unsigned long first, last, first_map, last_map;
    };
    for (const Case &c : std::initializer_list<Case>{
             {SZ_2G, 128 * SZ_1M, 16, 16, ~0UL, ~0UL},
             {SZ_2G + 64 * SZ_1M, 128 * SZ_1M, 16, 17, ~0UL << 32, ~0UL >> 32},
             {SZ_2G + 2 * SZ_1M, 4 * SZ_1M, 16, 16, 0b110, 0b110}}) {
        SCOPED_TRACE(c.base);
        boot(c.base, c.size);
        EXPECT_FALSE(present_section_nr(c.first - 1));
        EXPECT_FALSE(present_section_nr(c.last + 1));
        EXPECT_EQ(__highest_present_section_nr, c.last);
        for (unsigned long nr = c.first; nr <= c.last; nr++) {
            const struct mem_section *ms = __nr_to_section(nr);
            EXPECT_TRUE(present_section(ms) && valid_section(ms));
            EXPECT_TRUE(early_section(ms) && online_section(ms));
            // The record leads to this section's own descriptors.
            EXPECT_EQ(__section_mem_map_addr(ms) + section_nr_to_pfn(nr) + 5, section_array(nr) + 5);
            EXPECT_EQ(sparse_decode_mem_map(ms->section_mem_map, nr), section_array(nr));
        }
        EXPECT_EQ(subsections(c.first), c.first_map);
        EXPECT_EQ(subsections(c.last), c.last_map);
        // Boot sections have complete descriptors, holes included.
        EXPECT_TRUE(sparse_pfn_valid(section_nr_to_pfn(c.first)));
        EXPECT_FALSE(sparse_pfn_valid(section_nr_to_pfn(c.last + 1)));
        TearDown();
    }
}

TEST_F(Sparse, ImpossibleFrames)
{
    boot(SZ_2G, 128 * SZ_1M);
    EXPECT_FALSE(present_section_nr(NR_MEM_SECTIONS));
    EXPECT_FALSE(sparse_pfn_valid(NR_MEM_SECTIONS << PFN_SECTION_SHIFT));
    EXPECT_FALSE(sparse_pfn_valid(1UL << 52));
    EXPECT_FALSE(sparse_pfn_valid(~0UL));
    EXPECT_EQ(mem_section_usage_size(), 56u);
    EXPECT_EQ(__section_nr(__nr_to_section(16)), 16u);
}

TEST(SparseMask, SubsectionMaskSet)
{
    struct Case {
        unsigned long pfn, nr, map;
    };
    for (const Case &c : std::initializer_list<Case>{{0, SUB, 1},
                                                     {SUB - 1, 2, 0b11},
                                                     {SEC * 3, SEC, ~0UL},
                                                     {SEC - SUB, SUB, 1UL << 63},
                                                     {SEC + 5 * SUB, 1, 1UL << 5}}) {
        unsigned long map = 0;
        subsection_mask_set(&map, c.pfn, c.nr);
        EXPECT_EQ(map, c.map) << c.pfn << "+" << c.nr;
    }
}

TEST_F(Sparse, HotAddIntoBootSectionReusesItsDescriptors)
{
    boot(SZ_2G, 64 * SZ_1M);
    const unsigned long pfn = pfn_of(SZ_2G + 64 * SZ_1M);
    ASSERT_EQ(subsections(16), ~0UL >> 32);
    EXPECT_EQ(sparse_add_section(0, pfn, SUB, nullptr, nullptr), 0);
    EXPECT_TRUE(populated.empty());
    EXPECT_EQ(subsections(16), (~0UL >> 32) | (1UL << 32));
    EXPECT_EQ(__section_mem_map_addr(__nr_to_section(16)) + pfn, section_array(16) + (pfn % SEC));
    EXPECT_TRUE(early_section(__nr_to_section(16)));

    EXPECT_EQ(sparse_add_section(0, pfn, SUB, nullptr, nullptr), -EEXIST);
    EXPECT_EQ(sparse_add_section(0, pfn_of(SZ_2G), SUB, nullptr, nullptr), -EEXIST);
    EXPECT_EQ(sparse_add_section(0, pfn + SUB, 0, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(subsections(16), (~0UL >> 32) | (1UL << 32));
}

TEST_F(Sparse, HotAddAndRemoveNewSections)
{
    boot(SZ_2G, 128 * SZ_1M);
    const unsigned long s20 = section_nr_to_pfn(20), s21 = section_nr_to_pfn(21);

    ASSERT_EQ(sparse_add_section(0, s20, SEC, nullptr, nullptr), 0);
    ASSERT_EQ(sparse_add_section(0, s21, SUB, nullptr, nullptr), 0);
    EXPECT_EQ(populated, (std::vector<std::pair<unsigned long, unsigned long>>{{s20, SEC}, {s21, SUB}}));
    struct mem_section *ms20 = __nr_to_section(20), *ms21 = __nr_to_section(21);
    EXPECT_TRUE(present_section(ms20) && valid_section(ms20));
    EXPECT_FALSE(early_section(ms20) || online_section(ms20));
    EXPECT_FALSE(present_section_nr(19));
    EXPECT_EQ(__highest_present_section_nr, 21u);
    EXPECT_TRUE(sparse_pfn_valid(s20 + SEC - 1));
    EXPECT_TRUE(sparse_pfn_valid(s21 + SUB - 1));
    EXPECT_FALSE(sparse_pfn_valid(s21 + SUB));
    EXPECT_EQ(__section_mem_map_addr(ms21) + s21, section_array(21));

    online_mem_sections(s20, s20 + SEC);
    EXPECT_TRUE(online_section(ms20));
    offline_mem_sections(s20, s20 + SEC);
    EXPECT_FALSE(online_section(ms20));

    // The last subsection of a hot-added section takes the record with it.
    sparse_remove_section(ms21, s21, SUB, 0, nullptr);
    EXPECT_EQ(unpoisoned.back(), std::make_pair(section_array(21), SUB));
    EXPECT_EQ(ms21->section_mem_map, 0UL);
    EXPECT_EQ(ms21->usage, nullptr);
    EXPECT_FALSE(sparse_pfn_valid(s21));

    // Half a section: the other half stays.
    sparse_remove_section(ms20, s20 + SEC / 2, SEC / 2, 8, nullptr);
    EXPECT_EQ(unpoisoned.back(), std::make_pair(section_array(20) + SEC / 2 + 8, SEC / 2 - 8));
    EXPECT_TRUE(sparse_pfn_valid(s20) && !sparse_pfn_valid(s20 + SEC / 2));
    kovra_take_log();
    sparse_remove_section(ms20, s20 + SEC / 2, SUB, 0, nullptr);
    EXPECT_NE(kovra_take_log().find("section already deactivated"), std::string::npos);
    EXPECT_TRUE(sparse_pfn_valid(s20));
    sparse_remove_section(ms20, s20, SEC / 2, 0, nullptr);
    EXPECT_EQ(ms20->section_mem_map, 0UL);
    EXPECT_EQ(depopulated, (std::vector<std::pair<unsigned long, unsigned long>>{
                               {s21, SUB}, {s20 + SEC / 2, SEC / 2}, {s20, SEC / 2}}));

    // The range can come back.
    EXPECT_EQ(sparse_add_section(0, s21, SEC, nullptr, nullptr), 0);
    EXPECT_TRUE(sparse_pfn_valid(s21 + SEC - 1));
}

TEST_F(Sparse, EmptyingABootSectionFreesItsWholeBacking)
{
    boot(SZ_2G, 128 * SZ_1M);
    struct mem_section *ms = __nr_to_section(16);
    sparse_remove_section(ms, pfn_of(SZ_2G), SEC / 2, 0, nullptr);
    EXPECT_TRUE(depopulated.empty());
    EXPECT_TRUE(valid_section(ms));
    sparse_remove_section(ms, pfn_of(SZ_2G) + SEC / 2, SEC / 2, 0, nullptr);
    ASSERT_EQ(depopulated.size(), 1u);
    EXPECT_EQ(depopulated[0].second, reinterpret_cast<unsigned long>(section_array(16)));
    EXPECT_EQ(ms->section_mem_map, 0UL);
}

TEST_F(Sparse, FailedBackingLeavesNothing)
{
    boot(SZ_2G, 128 * SZ_1M);
    fail_populate_at = 20;
    EXPECT_EQ(sparse_add_section(0, section_nr_to_pfn(20), SEC, nullptr, nullptr), -ENOMEM);
    const struct mem_section *ms = __nr_to_section(20);
    EXPECT_EQ(ms->section_mem_map, 0UL);
    EXPECT_EQ(ms->usage, nullptr);
    fail_populate_at = ~0UL;
    EXPECT_EQ(sparse_add_section(0, section_nr_to_pfn(20), SEC, nullptr, nullptr), 0);
}

TEST_F(Sparse, BootSectionsWithoutBackingAreDropped)
{
    fail_populate_at = 17;
    boot(SZ_2G, 384 * SZ_1M);
    EXPECT_TRUE(valid_section(__nr_to_section(16)));
    EXPECT_FALSE(present_section_nr(17));
    EXPECT_FALSE(present_section_nr(18));
    EXPECT_FALSE(sparse_pfn_valid(section_nr_to_pfn(17)));
}

} // namespace
